// The chain of active routines. Every non-trivial routine registers a frame for
// its lifetime with SCRAP_FRAME; traces, the stack listing and the call-depth
// limit all read this chain.
#pragma once

#include <atomic>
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

// Innermost active frame, or null before the main flow starts. A signal
// handler may call it: the frame it returns is whole, and so is its chain.
CallFrame* topFrame() noexcept;

// Writes one trace line: file, "(line)" when line > 0, blanks to column 25
// (at least one), the routine and a line feed. Returns the bytes written.
std::size_t formatTraceLine(char* buf, std::size_t cap, const char* file, int line,
                            const char* routine) noexcept;

// Writes the live chain as the stack listing (heading, capped at 128 lines)
// into buf without allocating, so a signal handler can use it. Only frames
// that hold together are listed: from the innermost down, each one shallower
// than the one before, as far as depth 0. Returns the number of bytes written
// (the text is cut short at cap).
std::size_t formatStackListing(char* buf, std::size_t cap) noexcept;

// Writes the stack listing followed by message to fd in one write, without
// allocating: the fatal-signal and call-depth reports.
void writeStackListing(int fd, std::string_view message) noexcept;

// The build-time limit of nested routines (a CMake cache setting).
inline constexpr int kCallDepthLimit = SCRAP_CALL_DEPTH_LIMIT;

namespace detail {
// A signal handler may read the chain between any two instructions of the
// one thread. The top is therefore stored only after the frame it names is
// whole, and the compiler is kept from moving stores across that point: a
// signal fence costs no instruction, unlike an atomic read-modify-write or a
// lock, and one thread needs no more.
extern std::atomic<CallFrame*> gTop;
[[noreturn]] void callDepthStop() noexcept;
}  // namespace detail

// Scope guard that links a frame in front of the chain and unlinks it on every
// way out, including when an error propagates.
class FrameGuard {
 public:
  FrameGuard(const char* routine, const char* file, int line) noexcept {
    CallFrame* caller = detail::gTop.load(std::memory_order_relaxed);
    frame_ = {routine, file, line, caller ? caller->depth + 1 : 0, caller};
    std::atomic_signal_fence(std::memory_order_release);
    detail::gTop.store(&frame_, std::memory_order_relaxed);
    if (reachesLimit(frame_.depth)) detail::callDepthStop();
  }
  // For a routine entered directly from caller's, whose frame is the
  // innermost: the new frame's place is known without reading the chain.
  FrameGuard(FrameGuard& caller, const char* routine, const char* file, int line) noexcept {
    frame_ = {routine, file, line, caller.frame_.depth + 1, &caller.frame_};
    std::atomic_signal_fence(std::memory_order_release);
    detail::gTop.store(&frame_, std::memory_order_relaxed);
    if (reachesLimit(frame_.depth)) detail::callDepthStop();
  }
  ~FrameGuard() {
    detail::gTop.store(frame_.caller, std::memory_order_relaxed);
    // The frame leaves the chain before its memory is used for anything else.
    std::atomic_signal_fence(std::memory_order_release);
  }
  FrameGuard(const FrameGuard&) = delete;
  FrameGuard& operator=(const FrameGuard&) = delete;

  void at(int line) noexcept { frame_.line = line; }
  // Whether a frame entered from this routine would be the one that stops
  // the program at the call-depth limit.
  bool nextReachesLimit() const noexcept { return reachesLimit(frame_.depth + 1); }
  // The frames below this one.
  int depth() const noexcept { return frame_.depth; }

 private:
  static bool reachesLimit(int depth) noexcept { return depth >= kCallDepthLimit; }

  CallFrame frame_;
};

}  // namespace base

// Registers the enclosing routine; its current line starts at the guard.
#define SCRAP_FRAME(name) ::base::FrameGuard scrapFrame_(name, __FILE_NAME__, __LINE__)
// As SCRAP_FRAME, for a routine that only the routine of the frame guarded by
// caller calls, and directly.
#define SCRAP_FRAME_INSIDE(caller, name) \
  ::base::FrameGuard scrapFrame_(caller, name, __FILE_NAME__, __LINE__)
// Marks the line the routine is executing, before a call that may raise or recurse.
#define SCRAP_LINE() scrapFrame_.at(__LINE__)
// Whether the next routine entered would stop at the call-depth limit.
#define SCRAP_NEXT_FRAME_REACHES_LIMIT() scrapFrame_.nextReachesLimit()
// The frames below the enclosing routine's.
#define SCRAP_FRAME_DEPTH() scrapFrame_.depth()
