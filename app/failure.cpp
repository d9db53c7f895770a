#include "failure.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <new>

#include "base/call_frame.h"
#include "base/write_whole.h"

namespace app {

namespace {

const char* signalMessage(int number) {
  switch (number) {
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

void onFatalSignal(int number) {
  base::writeStackListing(2, signalMessage(number));
  ::signal(number, SIG_DFL);
  ::raise(number);
}

// Reached when an exception leaves a noexcept function or a destructor, or
// nothing catches it: still the designed ending, never the runtime's own
// message.
[[noreturn]] void onTerminate() {
  if (std::exception_ptr pending = std::current_exception()) {
    try {
      std::rethrow_exception(pending);
    } catch (const std::bad_alloc&) {
      stopOutOfMemory();
    } catch (const base::ErrorRecord& error) {
      reportUnhandled(error);
    } catch (...) {
    }
  }
  // Anything else is a fault of the program: the SIGABRT report tells it.
  std::abort();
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
  for (int number : {SIGINT, SIGSEGV, SIGABRT, SIGFPE, SIGILL})
    ::sigaction(number, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // operator new calls this instead of throwing, so a failed allocation stops
  // the run at once wherever it happens, also inside a destructor.
  std::set_new_handler(stopOutOfMemory);
  std::set_terminate(onTerminate);
}

void stopOutOfMemory() noexcept {
  base::writeWhole(2, "out of memory\n");
  ::_exit(1);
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
  base::writeWhole(2, text);
  std::exit(1);
}

}  // namespace app
