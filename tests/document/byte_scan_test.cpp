#include "document/detail/byte_scan.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>

namespace document::scan {
namespace {

using Scan = const char* (*)(const char*, const char*);

// The block part, then findAny from where it stopped, as the text scan
// uses them.
const char* blocksThenRest(const char* p, const char* end) {
  const char* stop = findAnyInBlocks<'<', '&', '\r'>(p, end);
  return end - stop < kBlockBytes ? findAny<'<', '&', '\r'>(stop, end) : stop;
}

struct Variant {
  const char* name;
  Scan scan;
};

// The stops of the text scan; every variant must agree with the byte loop.
const Variant kVariants[] = {
    {"wordwise", findAnyWordwise<'<', '&', '\r'>},
#ifdef __SSE2__
    {"sse2", findAnySse2<'<', '&', '\r'>},
#endif
    {"chosen", findAny<'<', '&', '\r'>},
    {"blocks, then the rest", blocksThenRest},
};

// Bytes next to the stops and at the edges of a byte, where a borrow or a
// sign would mislead a word trick.
constexpr unsigned char kFillers[] = {'a',     0x00,    0x01,       0x7F,     0x80,     0xFF,
                                      '<' - 1, '<' + 1, '&' ^ 0x80, '\r' - 1, '\r' + 1, '<' ^ 0x01};

// Each run in its own allocation of exactly its size, so that a read past
// the end shows under the address sanitizer.
std::unique_ptr<char[]> copyOf(const std::string& bytes) {
  auto copy = std::make_unique<char[]>(bytes.size());
  bytes.copy(copy.get(), bytes.size());
  return copy;
}

TEST(ByteScan, EveryVariantFindsTheFirstStopAtEveryPlace) {
  for (const Variant& variant : kVariants) {
    for (unsigned char filler : kFillers) {
      for (std::size_t length = 0; length <= 40; ++length) {
        // No stop at all, then the first stop at each place, with a second
        // one after it.
        for (std::size_t first = 0; first <= length; ++first) {
          std::string bytes(length, static_cast<char>(filler));
          if (first < length) bytes[first] = "<&\r"[first % 3];
          if (first + 3 < length) bytes[first + 3] = '<';
          auto run = copyOf(bytes);
          const char* end = run.get() + length;
          const char* want = findAnyBytewise<'<', '&', '\r'>(run.get(), end);
          ASSERT_EQ(variant.scan(run.get(), end), want)
              << variant.name << " filler " << int{filler} << " length " << length << " stop at "
              << first;
        }
      }
    }
  }
}

TEST(ByteScan, StartsAnywhereInARun) {
  const std::string bytes = std::string(37, 'x') + "&" + std::string(20, '\xFF') + "<";
  auto run = copyOf(bytes);
  const char* end = run.get() + bytes.size();
  for (const Variant& variant : kVariants) {
    for (std::size_t from = 0; from <= bytes.size(); ++from) {
      const char* want = findAnyBytewise<'<', '&', '\r'>(run.get() + from, end);
      ASSERT_EQ(variant.scan(run.get() + from, end), want) << variant.name << " from " << from;
    }
  }
}

}  // namespace
}  // namespace document::scan
