// ASCII byte helpers. Pages and protocol text are byte strings that are never
// transcoded, so case folding and digit values only ever touch ASCII letters.
#pragma once

#include <string>
#include <string_view>

namespace base {

constexpr char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

constexpr bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Space, tab, CR, LF, vertical tab and form feed: what protocol text trims.
constexpr bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

inline std::string lowerAscii(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = lowerAscii(c);
  return result;
}

// The value of a hexadecimal digit, or -1 for any other byte.
constexpr int hexDigitValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of a decimal digit, or -1 for any other byte.
constexpr int decimalDigitValue(char c) {
  return isDigit(c) ? c - '0' : -1;
}

}  // namespace base
