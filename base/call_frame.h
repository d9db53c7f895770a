// The chain of active routines. Every non-trivial routine registers a frame for
// its lifetime with SCRAP_FRAME; traces, the stack listing and the call-depth
// limit all read this chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base {

struct CallFrame {
  const char* routine;
  const char* file;
  int line;
  int depth;  // frames below this one; the main flow has 0
  CallFrame* caller;
};

// Innermost active frame, or null before the main flow starts.
CallFrame* topFrame() noexcept;

// Writes one trace line: file, "(line)" when line > 0, blanks to column 25
// (at least one), the routine and a line feed. Returns the bytes written.
std::size_t formatTraceLine(char* buf, std::size_t cap, const char* file, int line,
                            const char* routine) noexcept;

// Writes the live chain as the stack listing (heading, capped at 128 lines)
// into buf without allocating, so a signal handler can use it. Returns the
// number of bytes written (the text is cut short at cap).
std::size_t formatStackListing(char* buf, std::size_t cap) noexcept;

// Writes the stack listing followed by message to fd in one write, without
// allocating: the fatal-signal and call-depth reports.
void writeStackListing(int fd, std::string_view message) noexcept;

// The build-time limit of nested routines (a CMake cache setting).
inline constexpr int kCallDepthLimit = SCRAP_CALL_DEPTH_LIMIT;

namespace detail {
extern CallFrame* gTop;
[[noreturn]] void callDepthStop() noexcept;
}  // namespace detail

// Scope guard that links a frame in front of the chain and unlinks it on every
// way out, including when an error propagates.
class FrameGuard {
 public:
  FrameGuard(const char* routine, const char* file, int line) noexcept {
    CallFrame* caller = detail::gTop;
    frame_ = {routine, file, line, caller ? caller->depth + 1 : 0, caller};
    detail::gTop = &frame_;
    if (frame_.depth >= kCallDepthLimit) detail::callDepthStop();
  }
  ~FrameGuard() { detail::gTop = frame_.caller; }
  FrameGuard(const FrameGuard&) = delete;
  FrameGuard& operator=(const FrameGuard&) = delete;

  void at(int line) noexcept { frame_.line = line; }

 private:
  CallFrame frame_;
};

}  // namespace base

// Registers the enclosing routine; its current line starts at the guard.
#define SCRAP_FRAME(name) ::base::FrameGuard scrapFrame_(name, __FILE_NAME__, __LINE__)
// Marks the line the routine is executing, before a call that may raise or recurse.
#define SCRAP_LINE() scrapFrame_.at(__LINE__)
