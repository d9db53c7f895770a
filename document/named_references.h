// The named character references a page may use in text, such as nbsp or
// eacute, each standing for one code point. Names are compared byte for byte
// (quot and QUOT are separate rows).
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

namespace document {

struct NamedReference {
  std::string_view name;  // without ampersand and semicolon
  std::uint32_t codePoint;
  std::string_view utf8;  // the code point's bytes, ready to append
};

// Sorted by name in byte order.
extern const std::span<const NamedReference> kNamedReferences;

// The row for name, or null when the table lacks it. Binary search.
inline const NamedReference* findNamedReference(std::string_view name) {
  auto row =
      std::lower_bound(kNamedReferences.begin(), kNamedReferences.end(), name,
                       [](const NamedReference& r, std::string_view n) { return r.name < n; });
  if (row == kNamedReferences.end() || row->name != name) return nullptr;
  return &*row;
}

}  // namespace document
