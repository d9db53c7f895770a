#include "app/failure.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <new>
#include <string>
#include <vector>

namespace {

TEST(UnhandledReport, TraceLinesThenTheErrorLine) {
  struct Case {
    const char* what;
    base::ErrorRecord error;
    std::string report;
  };
  // Built by a call, not in place: g++ 12 at -O3 takes the in-place form
  // for a read of an uninitialised string.
  auto record = [](std::string kind, std::string message, std::vector<base::TraceEntry> trace) {
    return base::ErrorRecord{std::move(kind), std::move(message), std::move(trace)};
  };
  // The file part is padded to 25 columns: "main.cpp(12)" has 12 characters and gets 13 blanks,
  // while the long name with "(7)" has 30 and gets one. Trace entries come before the error line
  // in the order given.
  const Case cases[] = {
      Case{"an empty message leaves its two blanks",
           record("ValueError", "", {{"main", 12, "main.cpp"}}),
           "main.cpp(12)             main\n"
           "Error: unhandled exception:  [ValueError]\n"},
      Case{"a line of 0 is left out, and a long file part gets one blank",
           record("KeyError", "key not found: x",
                  {{"main", 0, "main.cpp"}, {"lookup", 7, "a_long_source_file_name.cpp"}}),
           "main.cpp                 main\n"
           "a_long_source_file_name.cpp(7) lookup\n"
           "Error: unhandled exception: key not found: x [KeyError]\n"},
      Case{"no trace", record("EOFError", "EOF reached", {}),
           "Error: unhandled exception: EOF reached [EOFError]\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app::formatUnhandledReport(c.error), c.report) << c.what;
  }
}

// What escapes a noexcept function reaches std::terminate; each still ends
// with its designed report, never the runtime's own message.
void escape(const std::function<void()>& body) noexcept {
  body();
}

// A program that qemu runs and that dies by a signal gets one more line on
// standard error, the emulator's own, after the program's report.
#ifdef SCRAP_TESTS_EMULATED
constexpr const char* kEmulatorSignalLine = "qemu: uncaught target signal [0-9]+ [^\n]*\n";
#else
constexpr const char* kEmulatorSignalLine = "";
#endif

TEST(FailureHandlersDeathTest, AnEscapedExceptionEndsWithItsReport) {
  EXPECT_EXIT(
      {
        app::installFailureHandlers();
        escape([] { throw std::bad_alloc(); });
      },
      testing::ExitedWithCode(1), "^out of memory\n$");
  EXPECT_EXIT(
      {
        app::installFailureHandlers();
        escape([] { base::raise(base::kind::ValueError, "lost"); });
      },
      testing::ExitedWithCode(1), "^Error: unhandled exception: lost \\[ValueError\\]\n$");
  EXPECT_EXIT(
      {
        app::installFailureHandlers();
        escape([] { throw 42; });
      },
      testing::KilledBySignal(SIGABRT),
      std::string("SIGABRT: Abnormal termination\\.\n") + kEmulatorSignalLine + "$");
}

TEST(FailureHandlersDeathTest, OperatorNewStopsWithTheOutOfMemoryLine) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's allocator reports a failed allocation itself";
#endif
  EXPECT_EXIT(
      {
        app::installFailureHandlers();
        std::vector<char> huge;
        huge.reserve(std::size_t{1} << 62);
      },
      testing::ExitedWithCode(1), "^out of memory\n$");
}

}  // namespace
