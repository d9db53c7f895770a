// Typed errors. Raising captures the trace of active routines; errors travel as
// C++ exceptions and are caught only at the end of the flow (and in tests).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// The error kinds, named once.
namespace kind {
inline constexpr std::string_view EOFError = "EOFError";
inline constexpr std::string_view IOError = "IOError";
inline constexpr std::string_view OSError = "OSError";
inline constexpr std::string_view KeyError = "KeyError";
inline constexpr std::string_view ValueError = "ValueError";
inline constexpr std::string_view ProtocolError = "ProtocolError";
inline constexpr std::string_view HttpRequestError = "HttpRequestError";
inline constexpr std::string_view SslError = "SslError";
inline constexpr std::string_view LibraryError = "LibraryError";
inline constexpr std::string_view IndexDefect = "IndexDefect";
inline constexpr std::string_view OverflowDefect = "OverflowDefect";
inline constexpr std::string_view RangeDefect = "RangeDefect";
inline constexpr std::string_view AssertionDefect = "AssertionDefect";
}  // namespace kind

struct TraceEntry {
  const char* routine;
  int line;
  const char* file;
};

struct ErrorRecord {
  std::string kind;
  std::string message;
  std::vector<TraceEntry> trace;  // outermost first, raising routine last
};

// Raises an ErrorRecord. The raising routine's frame gets the line of the call.
[[noreturn]] void raise(std::string_view kind, std::string message,
                        std::source_location where = std::source_location::current());

// One entry of a subsystem's failure catalogue: the kind it raises and its
// text. A detail given at the raise replaces the first "$1" of the text, or
// is appended when the text has none. Each subsystem lists its entries in one
// header, so tests and fuzzers name an entry instead of copying its words.
struct Failure {
  std::string_view kind;
  std::string_view text;
};

// The message that raise(failure, detail) carries.
std::string messageOf(const Failure& failure, std::string_view detail = {});

[[noreturn]] void raise(const Failure& failure, std::string_view detail = {},
                        std::source_location where = std::source_location::current());

// The same with a detail for each "$1", "$2", ... of the text, in order.
std::string messageOf(const Failure& failure, std::initializer_list<std::string_view> details);

[[noreturn]] void raise(const Failure& failure, std::initializer_list<std::string_view> details,
                        std::source_location where = std::source_location::current());

// The guarded operations' failures. Their numbers are computed at the raise.
namespace failure {
inline constexpr Failure emptyContainer{kind::IndexDefect,
                                        "index out of bounds, the container is empty"};
inline constexpr Failure indexOutside{kind::IndexDefect, "index $1 not in 0 .. $2"};
inline constexpr Failure valueOutside{kind::RangeDefect, "value out of range: $1 notin $2 .. $3"};
}  // namespace failure

[[noreturn]] void raiseIndexDefect(std::int64_t index, std::int64_t length,
                                   std::source_location where = std::source_location::current());
[[noreturn]] void raiseRangeDefect(std::int64_t value, std::int64_t lowest, std::int64_t highest,
                                   std::source_location where = std::source_location::current());
// condition is the failed check as written; note is appended after it.
[[noreturn]] void raiseAssertionDefect(
    std::string_view condition, std::string_view note = {},
    std::source_location where = std::source_location::current());

// Narrowing conversion with a range check.
inline std::int64_t checkedRange(std::int64_t value, std::int64_t lowest, std::int64_t highest,
                                 std::source_location where = std::source_location::current()) {
  if (value < lowest || value > highest) raiseRangeDefect(value, lowest, highest, where);
  return value;
}

// Decimal text of an integer, as every message writes numbers.
std::string decimal(std::int64_t value);

}  // namespace base

// Checks a condition that correct code always meets; the defect names it.
#define SCRAP_ASSERT(cond, note)                            \
  do {                                                      \
    if (!(cond)) ::base::raiseAssertionDefect(#cond, note); \
  } while (0)
