// What the fuzz targets share: a broken invariant or an error no input may
// raise stops the run with a crash that libFuzzer records with its input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/error.h"

namespace fuzz {

[[noreturn]] inline void broken(std::string_view what) {
  std::fprintf(stderr, "broken invariant: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void require(bool holds, std::string_view what) {
  if (!holds) broken(what);
}

[[noreturn]] inline void unexpected(const base::ErrorRecord& error) {
  std::fprintf(stderr, "broken invariant: unexpected error: %s [%s]\n", error.message.c_str(),
               error.kind.c_str());
  std::abort();
}

}  // namespace fuzz
