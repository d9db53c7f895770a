// How attribute entries store a byte string compactly: a 32-bit length, and
// the address in a word whose top byte carries a small tag (the entry's
// slot); and the length check that nodes share. Internal to the document
// library.
#pragma once

#include <cstdint>
#include <limits>
#include <source_location>
#include <string_view>

#include "addresses.h"
#include "base/error.h"

namespace document {

// Linux keeps user-space addresses of both 64-bit targets below bit 56: on
// x86-64 below bit 47 (56 with five-level page tables), on aarch64 below bit
// 48 (52 with the large address space). That leaves the top byte of a word
// for a tag with no test of the target; the constructor still checks each
// address, so a target that breaks the rule stops the run rather than
// misreading a string.
class TaggedAddress {
 public:
  static constexpr int kTagShift = 56;
  static_assert(sizeof(const char*) == sizeof(std::uint64_t) &&
                    sizeof(std::uintptr_t) == sizeof(std::uint64_t),
                "the tag needs a 64-bit address word");

  TaggedAddress(const char* address, std::uint8_t tag) : word_(wordOf(address) | tagBits(tag)) {}
  const char* address() const { return objectAt<const char>(word_ & kAddressMask); }
  std::uint8_t tag() const { return static_cast<std::uint8_t>(word_ >> kTagShift); }
  void setTag(std::uint8_t tag) { word_ = (word_ & kAddressMask) | tagBits(tag); }

 private:
  static constexpr std::uint64_t kAddressMask = (std::uint64_t{1} << kTagShift) - 1;
  static std::uint64_t wordOf(const char* address) {
    const auto word = addressOf(address);
    SCRAP_ASSERT(word <= kAddressMask, "address out of range");
    return word;
  }
  static std::uint64_t tagBits(std::uint8_t tag) { return std::uint64_t{tag} << kTagShift; }

  std::uint64_t word_;
};

// The length of a stored byte string; a longer one stops the run with a
// RangeDefect raised at the caller's line.
inline std::uint32_t lengthOf(std::string_view bytes,
                              std::source_location where = std::source_location::current()) {
  return static_cast<std::uint32_t>(base::checkedRange(static_cast<std::int64_t>(bytes.size()), 0,
                                                       std::numeric_limits<std::uint32_t>::max(),
                                                       where));
}

}  // namespace document
