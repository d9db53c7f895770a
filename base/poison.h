// Marks memory that one of our own allocators holds but has not handed out,
// so that AddressSanitizer reports every access to it as it does for the heap.
// Without the sanitizer both calls are empty and compile away.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define SCRAP_POISONING 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SCRAP_POISONING 1
#endif
#endif

#ifdef SCRAP_POISONING
#include <sanitizer/asan_interface.h>
#endif

namespace base {

// The sanitizer tracks memory in granules of this many bytes, and can mark
// only a granule's tail unusable: an allocation that starts inside a granule
// leaves the bytes before it (the previous allocation's end) unguarded.
inline constexpr std::size_t kPoisonGranule = 8;

#ifdef SCRAP_POISONING
inline constexpr bool kPoisoning = true;
inline void poison(const void* at, std::size_t size) {
  ASAN_POISON_MEMORY_REGION(at, size);
}
inline void unpoison(const void* at, std::size_t size) {
  ASAN_UNPOISON_MEMORY_REGION(at, size);
}
#else
inline constexpr bool kPoisoning = false;
inline void poison(const void*, std::size_t) {}
inline void unpoison(const void*, std::size_t) {}
#endif

}  // namespace base
