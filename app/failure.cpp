#include "failure.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/call_frame.h"

namespace app {

namespace {

void writeAll(const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(2, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // standard error closed: nothing more can be said
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

const char* signalMessage(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT: Interrupted by Ctrl-C.\n";
    case SIGSEGV:
      return "SIGSEGV: Illegal storage access. (Attempt to read from nil?)\n";
    case SIGABRT:
      return "SIGABRT: Abnormal termination.\n";
    case SIGFPE:
      return "SIGFPE: Arithmetic error.\n";
    case SIGILL:
      return "SIGILL: Illegal operation.\n";
  }
  return "";
}

// The listing is at most 128 trace lines plus two; this holds it with room to
// spare, and static storage keeps the handler off the heap.
char gSignalText[64 * 1024];

void onFatalSignal(int signal) {
  std::size_t n = base::formatStackListing(gSignalText, sizeof gSignalText);
  const char* message = signalMessage(signal);
  std::size_t m = std::strlen(message);
  if (m > sizeof gSignalText - n) m = sizeof gSignalText - n;
  std::memcpy(gSignalText + n, message, m);
  writeAll(gSignalText, n + m);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void onOutOfMemory() {
  static const char message[] = "out of memory\n";
  writeAll(message, sizeof message - 1);
  ::_exit(1);
}

// Big enough for the handler's own frames even when the main stack is gone.
alignas(16) char gAlternateStack[256 * 1024];

}  // namespace

void installFailureHandlers() {
  stack_t stack{};
  stack.ss_sp = gAlternateStack;
  stack.ss_size = sizeof gAlternateStack;
  ::sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_handler = onFatalSignal;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGSEGV, SIGABRT, SIGFPE, SIGILL})
    ::sigaction(signal, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  std::set_new_handler(onOutOfMemory);
}

std::string formatUnhandledReport(const base::ErrorRecord& error) {
  std::string text;
  char line[4096];
  for (const base::TraceEntry& entry : error.trace) {
    text.append(line,
                base::formatTraceLine(line, sizeof line, entry.file, entry.line, entry.routine));
  }
  text += "Error: unhandled exception: ";
  text += error.message;
  text += " [";
  text += error.kind;
  text += "]\n";
  return text;
}

void reportUnhandled(const base::ErrorRecord& error) {
  std::string text = formatUnhandledReport(error);
  writeAll(text.data(), text.size());
  std::exit(1);
}

}  // namespace app
