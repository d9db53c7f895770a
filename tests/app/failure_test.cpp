#include "app/failure.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(UnhandledReport, TraceLinesThenTheErrorLine) {
  struct Case {
    const char* what;
    base::ErrorRecord error;
    std::string report;
  };
  for (const Case& c : {
           Case{"an empty message leaves its two blanks",
                {"ValueError", "", {{"main", 12, "main.cpp"}}},
                "main.cpp(12)             main\n"
                "Error: unhandled exception:  [ValueError]\n"},
           Case{"a line of 0 is left out, and a long file part gets one blank",
                {"KeyError",
                 "key not found: x",
                 {{"main", 0, "main.cpp"}, {"lookup", 7, "a_long_source_file_name.cpp"}}},
                "main.cpp                 main\n"
                "a_long_source_file_name.cpp(7) lookup\n"
                "Error: unhandled exception: key not found: x [KeyError]\n"},
           Case{"no trace",
                {"EOFError", "EOF reached", {}},
                "Error: unhandled exception: EOF reached [EOFError]\n"},
       }) {
    EXPECT_EQ(app::formatUnhandledReport(c.error), c.report) << c.what;
  }
}

}  // namespace
