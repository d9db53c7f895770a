// What the fuzz targets share: a broken invariant or an error no input may
// raise stops the run with a crash that libFuzzer records with its input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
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

// Whether error is the catalogue entry raised with no detail.
inline bool raisedExactly(const base::ErrorRecord& error, const base::Failure& entry) {
  return error.kind == entry.kind && error.message == base::messageOf(entry);
}

// Whether error is the catalogue entry raised with some one detail, which
// the fuzzer cannot know. The entry is filled with a NUL, which no catalogue
// text holds, so the bytes around it are what the raise puts around a detail.
inline bool raisedAs(const base::ErrorRecord& error, const base::Failure& entry) {
  if (error.kind != entry.kind) return false;
  std::string shape = base::messageOf(entry, std::string_view("", 1));
  std::string_view before = std::string_view(shape).substr(0, shape.find('\0'));
  std::string_view after = std::string_view(shape).substr(before.size() + 1);
  std::string_view message = error.message;
  return message.size() >= before.size() + after.size() && message.starts_with(before) &&
         message.ends_with(after);
}

}  // namespace fuzz
