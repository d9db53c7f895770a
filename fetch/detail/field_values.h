// The text of a field value as the reply reader takes it apart: blanks trimmed
// and comma lists split, the same way for every field.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/ascii.h"

namespace fetch {

inline std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && base::isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && base::isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The items of a comma-separated header value, blanks trimmed, in order.
template <typename Visit>
void forEachListItem(std::string_view list, Visit&& visit) {
  for (;;) {
    std::size_t comma = list.find(',');
    visit(trimBlanks(list.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

inline bool listHolds(std::string_view list, std::string_view token) {
  bool found = false;
  forEachListItem(
      list, [&](std::string_view item) { found = found || base::equalsIgnoringCase(item, token); });
  return found;
}

}  // namespace fetch
