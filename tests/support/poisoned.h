// Whether AddressSanitizer would report an access to a byte, for the tests of
// our own allocators; always false in a build without it.
#pragma once

#include "base/poison.h"

#ifdef SCRAP_POISONING
#include <sanitizer/asan_interface.h>
#endif

namespace testing_support {

inline bool poisoned(const void* at) {
#ifdef SCRAP_POISONING
  return __asan_address_is_poisoned(at) != 0;
#else
  (void)at;
  return false;
#endif
}

}  // namespace testing_support
