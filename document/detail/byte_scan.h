// The tokenizer's block scan: where the first of a few stop bytes lies in a
// run. Sixteen bytes at a time with SSE2, which every x86-64 processor has;
// elsewhere eight at a time in a plain 64-bit word, and byte by byte where
// the word trick does not apply. Internal to the document library.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace document::scan {

// The first byte in [p, end) that is one of Stops, or end; one byte at a time.
template <char... Stops>
inline const char* findAnyBytewise(const char* p, const char* end) {
  while (p < end && ((*p != Stops) && ...)) ++p;
  return p;
}

inline constexpr std::size_t kWordBytes = sizeof(std::uint64_t);
inline constexpr std::uint64_t kEveryByteOne = 0x0101010101010101;
inline constexpr std::uint64_t kEveryByteHigh = 0x8080808080808080;

// The high bit of every zero byte of word, and perhaps of bytes above a zero
// one: a borrow only moves up. The lowest flag is therefore always a true
// zero byte, which is all a search for the first one needs.
constexpr std::uint64_t zeroBytes(std::uint64_t word) {
  return (word - kEveryByteOne) & ~word & kEveryByteHigh;
}

template <char Stop>
constexpr std::uint64_t stopBytes(std::uint64_t word) {
  return zeroBytes(word ^ (kEveryByteOne * static_cast<unsigned char>(Stop)));
}

// The word loop of the portable path: the first stop in [p, end), or else the
// place from which fewer than a word remain. The first byte in memory is the
// word's lowest only on a little-endian machine; others have no word loop
// and get p back.
template <char... Stops>
inline const char* findAnyInWords(const char* p, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= static_cast<std::ptrdiff_t>(kWordBytes)) {
      std::uint64_t word;
      std::memcpy(&word, p, kWordBytes);
      const std::uint64_t hits = (stopBytes<Stops>(word) | ...);
      if (hits != 0) return p + std::countr_zero(hits) / 8;
      p += kWordBytes;
    }
  }
  return p;
}

// As findAnyBytewise, eight bytes a round in a plain word: the portable path.
template <char... Stops>
inline const char* findAnyWordwise(const char* p, const char* end) {
  return findAnyBytewise<Stops...>(findAnyInWords<Stops...>(p, end), end);
}

#ifdef __SSE2__
// SSE2 registers compare this many bytes at once.
inline constexpr std::ptrdiff_t kSse2Bytes = 16;

// The input's last bytes, fewer than a block: out of line, so that the block
// loop, where nearly every scan ends, saves no registers for the word loop.
template <char... Stops>
[[gnu::noinline]] const char* findAnyInTail(const char* p, const char* end) {
  return findAnyWordwise<Stops...>(p, end);
}

// The stops among the block at p, one bit a byte.
template <char... Stops>
inline unsigned stopsInBlock(const char* p) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i hits = _mm_setzero_si128();
  ((hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(Stops)))), ...);
  return static_cast<unsigned>(_mm_movemask_epi8(hits));
}

template <char... Stops>
inline const char* findAnySse2(const char* p, const char* end) {
  const char* const start = p;
  // The loop of findAnyInBlocks below, written out so that a stop found in
  // it returns at once: built on that function, every scan paid one test more.
  while (end - p >= kSse2Bytes) {
    const unsigned mask = stopsInBlock<Stops...>(p);
    if (mask != 0) return p + std::countr_zero(mask);
    p += kSse2Bytes;
  }
  if (p == end || end - start < kSse2Bytes) return findAnyInTail<Stops...>(p, end);
  // A run of more than a block ends with the block that ends at end: the
  // bytes it shares with the blocks before hold no stop, so its first stop
  // is the run's, and the short tail needs no loop of its own.
  const char* last = end - kSse2Bytes;
  if (const unsigned mask = stopsInBlock<Stops...>(last)) return last + std::countr_zero(mask);
  return end;
}
#endif

// The bytes a round of the block part below takes.
#ifdef __SSE2__
inline constexpr std::ptrdiff_t kBlockBytes = kSse2Bytes;
#else
inline constexpr std::ptrdiff_t kBlockBytes = kWordBytes;
#endif

// The block part of findAny alone: the first stop in [p, end), or else the
// place from which fewer than kBlockBytes bytes remain, where findAny then
// finishes the scan. For a caller that finishes out of line: the block loop
// then keeps nothing across a call.
template <char... Stops>
inline const char* findAnyInBlocks(const char* p, const char* end) {
#ifdef __SSE2__
  while (end - p >= kSse2Bytes) {
    const unsigned mask = stopsInBlock<Stops...>(p);
    if (mask != 0) return p + std::countr_zero(mask);
    p += kSse2Bytes;
  }
  return p;
#else
  if constexpr (std::endian::native == std::endian::little) return findAnyInWords<Stops...>(p, end);
  while (end - p >= kBlockBytes && ((*p != Stops) && ...)) ++p;
  return p;
#endif
}

// Whether n bytes at a and at b are the same. Names of up to 8 bytes, which
// most tags are, take two loads from each side, which may overlap.
[[gnu::always_inline]] inline bool sameBytes(const char* a, const char* b, std::size_t n) {
  auto differ = [a, b]<typename Word>(Word, std::size_t at) {
    Word x;
    Word y;
    std::memcpy(&x, a + at, sizeof x);
    std::memcpy(&y, b + at, sizeof y);
    return x ^ y;
  };
  if (n >= 4 && n <= 8) return (differ(std::uint32_t{}, 0) | differ(std::uint32_t{}, n - 4)) == 0;
  if (n >= 2 && n < 4) return (differ(std::uint16_t{}, 0) | differ(std::uint16_t{}, n - 2)) == 0;
  if (n == 1) return a[0] == b[0];
  return n == 0 || std::memcmp(a, b, n) == 0;
}

// The scan the build uses, chosen when it is compiled.
template <char... Stops>
inline const char* findAny(const char* p, const char* end) {
#ifdef __SSE2__
  return findAnySse2<Stops...>(p, end);
#else
  return findAnyWordwise<Stops...>(p, end);
#endif
}

}  // namespace document::scan
