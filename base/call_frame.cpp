#include "call_frame.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "write_whole.h"

namespace base {

namespace detail {
std::atomic<CallFrame*> gTop = nullptr;
static_assert(std::atomic<CallFrame*>::is_always_lock_free, "signal handlers read the top");
}  // namespace detail

CallFrame* topFrame() noexcept {
  CallFrame* top = detail::gTop.load(std::memory_order_relaxed);
  // Pairs with the fence before each store of the top: what it names is whole.
  std::atomic_signal_fence(std::memory_order_acquire);
  return top;
}

namespace {

// The listing shows at most this many frames: the outermost and the innermost
// ones are the useful ends of a runaway recursion.
constexpr int kListingCap = 128;
constexpr int kListingHead = 31;
constexpr int kListingTail = 96;

struct Writer {
  char* buf;
  std::size_t cap;
  std::size_t len = 0;
  void put(const char* s, std::size_t n) {
    if (n > cap - len) n = cap - len;
    std::memcpy(buf + len, s, n);
    len += n;
  }
  void put(const char* s) { put(s, std::strlen(s)); }
  void putNumber(long v) {
    char digits[24];
    int n = 0;
    bool negative = v < 0;
    unsigned long u =
        negative ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
      digits[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (negative) put("-", 1);
    while (n > 0) put(&digits[--n], 1);
  }
};

// Trace lines pad the file part to this many columns.
constexpr std::size_t kTraceColumn = 25;

void putTraceLine(Writer& w, const char* file, int line, const char* routine) {
  std::size_t start = w.len;
  w.put(file);
  if (line > 0) {
    w.put("(");
    w.putNumber(line);
    w.put(")");
  }
  do w.put(" ", 1);
  while (w.len - start < kTraceColumn && w.len < w.cap);
  w.put(routine);
  w.put("\n");
}

// Frames indexed by depth, so the chain can be listed outermost first without
// allocating. One more than the limit: the entering routine is listed too.
const CallFrame* gByDepth[kCallDepthLimit + 1];

// Puts the chain below top into gByDepth and returns how many frames hold
// together, the shallowest at lowest. A chain is read from its innermost
// frame, each next one a depth shallower, down to depth 0; a frame out of
// that order (memory that is no frame, after a fault elsewhere) ends the
// reading, and only what was read before it is listed.
int indexChain(const CallFrame* top, int& lowest) {
  if (top == nullptr || top->depth < 0 || top->depth > kCallDepthLimit) return 0;
  int depth = top->depth;
  lowest = depth;
  for (const CallFrame* f = top->caller; f != nullptr && lowest > 0 && f->depth == lowest - 1;
       f = f->caller) {
    --lowest;
  }
  int n = depth - lowest + 1;
  const CallFrame* f = top;
  for (int i = depth; i >= lowest; --i, f = f->caller) gByDepth[i] = f;
  return n;
}

}  // namespace

std::size_t formatTraceLine(char* buf, std::size_t cap, const char* file, int line,
                            const char* routine) noexcept {
  Writer w{buf, cap};
  putTraceLine(w, file, line, routine);
  return w.len;
}

std::size_t formatStackListing(char* buf, std::size_t cap) noexcept {
  Writer w{buf, cap};
  int lowest = 0;
  int total = indexChain(topFrame(), lowest);
  if (total == 0) {
    w.put("No stack traceback available\n");
    return w.len;
  }
  w.put("Traceback (most recent call last)\n");
  for (int i = 0; i < total; ++i) {
    if (total > kListingCap && i == kListingHead) {
      w.put("(");
      w.putNumber(total - (kListingCap - 1));
      w.put(" calls omitted) ...\n");
      i = total - kListingTail;
    }
    const CallFrame* f = gByDepth[lowest + i];
    putTraceLine(w, f->file, f->line, f->routine);
  }
  return w.len;
}

void writeStackListing(int fd, std::string_view message) noexcept {
  // One static buffer for the fatal-signal and call-depth reports: no heap and
  // no deep stack, both of which may be what ran out. Signals stay blocked
  // while it is in use, so a second report cannot overwrite the first.
  static char text[64 * 1024];
  sigset_t all, saved;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, &saved);
  Writer w{text, sizeof text};
  w.len = formatStackListing(text, sizeof text);
  w.put(message.data(), message.size());
  writeWhole(fd, text, w.len);
  ::sigprocmask(SIG_SETMASK, &saved, nullptr);
}

namespace detail {

#define SCRAP_STR2(x) #x
#define SCRAP_STR(x) SCRAP_STR2(x)

void callDepthStop() noexcept {
  writeStackListing(2, "Error: call depth limit reached in a debug build (" SCRAP_STR(
                           SCRAP_CALL_DEPTH_LIMIT) " function calls). You can change it with "
                           "-DSCRAP_CALL_DEPTH_LIMIT=<int> but really try to avoid deep "
                           "recursions instead.\n");
  ::_exit(1);
}

}  // namespace detail

}  // namespace base
