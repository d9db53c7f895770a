#include "base/call_frame.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"

namespace {

std::string listing() {
  static char buf[64 * 1024];
  return std::string(buf, base::formatStackListing(buf, sizeof buf));
}

// Registers `frames` nested frames and returns the listing seen at the innermost.
std::string listingAtDepth(int frames) {
  SCRAP_FRAME("listingAtDepth");
  if (frames > 1) {
    SCRAP_LINE();
    return listingAtDepth(frames - 1);
  }
  return listing();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(StackListing, EmptyChainHasNoTraceback) {
  EXPECT_EQ(listing(), "No stack traceback available\n");
}

TEST(StackListing, ListsEveryFrameUpToTheCap) {
  struct Case {
    int frames;
    std::size_t lines;  // heading included
    std::string omitted;
  };
  for (const Case& c : {Case{1, 2, ""}, Case{128, 129, ""}, Case{129, 129, "(2 calls omitted) ..."},
                        Case{1000, 129, "(873 calls omitted) ..."}}) {
    std::vector<std::string> got = lines(listingAtDepth(c.frames));
    ASSERT_EQ(got.size(), c.lines) << c.frames;
    EXPECT_EQ(got[0], "Traceback (most recent call last)");
    if (!c.omitted.empty()) {
      EXPECT_EQ(got[32], c.omitted) << c.frames;
    }
    // The outermost frame is at its recursive call, the innermost at its guard.
    EXPECT_EQ(got[1].rfind("call_frame_test.cpp(", 0), 0u) << got[1];
    if (c.frames > 1) {
      EXPECT_NE(got[1], got.back());
    }
  }
}

TEST(TraceLine, PadsTheFilePartToTwentyFiveColumns) {
  struct Case {
    const char* file;
    int line;
    std::string expected;
  };
  for (const Case& c : {
           Case{"a.cpp", 0, "a.cpp                    run\n"},
           Case{"a.cpp", 7, "a.cpp(7)                 run\n"},
           Case{"twenty_char_name.cpp", 1234, "twenty_char_name.cpp(1234) run\n"},
           Case{"exactly_24_chars_xx.cpp", 0, "exactly_24_chars_xx.cpp  run\n"},
           Case{"exactly_25_chars_xxx.cpp", 0, "exactly_25_chars_xxx.cpp run\n"},
       }) {
    char buf[256];
    EXPECT_EQ(std::string(buf, base::formatTraceLine(buf, sizeof buf, c.file, c.line, "run")),
              c.expected);
  }
}

void recurseForever(int n) {
  SCRAP_FRAME("recurseForever");
  SCRAP_LINE();
  if (n >= 0) recurseForever(n + 1);
}

TEST(CallDepthLimitDeathTest, StopsWithTheListingAndTheSetting) {
  EXPECT_EXIT(recurseForever(0), testing::ExitedWithCode(1),
              "Traceback \\(most recent call last\\)\n(.*\n){31}\\(1874 calls omitted\\) "
              "\\.\\.\\.\n(.*\n){96}Error: call depth limit reached in a debug build \\(2000 "
              "function calls\\)\\. You can change it with -DSCRAP_CALL_DEPTH_LIMIT=<int> but "
              "really try to avoid deep recursions instead\\.\n$");
}

TEST(Raise, CapturesTheTraceOutermostFirstWithTheRaisingLine) {
  auto inner = [] {
    SCRAP_FRAME("inner");
    base::raise(base::kind::KeyError, "key not found: x");
  };
  SCRAP_FRAME("outer");
  SCRAP_LINE();
  int outerLine = __LINE__ - 1;
  try {
    inner();
    FAIL();
  } catch (const base::ErrorRecord& e) {
    EXPECT_EQ(e.kind, "KeyError");
    EXPECT_EQ(e.message, "key not found: x");
    ASSERT_EQ(e.trace.size(), 2u);
    EXPECT_STREQ(e.trace[0].routine, "outer");
    EXPECT_EQ(e.trace[0].line, outerLine);
    EXPECT_STREQ(e.trace[1].routine, "inner");
    EXPECT_STREQ(e.trace[1].file, "call_frame_test.cpp");
    EXPECT_GT(e.trace[1].line, 0);
  }
}

TEST(GuardedOperations, CarryTheirMessages) {
  auto message = [](auto&& f) {
    try {
      f();
    } catch (const base::ErrorRecord& e) {
      return e.kind + ": " + e.message;
    }
    return std::string("no error");
  };
  EXPECT_EQ(message([] { base::checkIndex(0, 0); }),
            "IndexDefect: index out of bounds, the container is empty");
  EXPECT_EQ(message([] { base::checkIndex(2, 2); }), "IndexDefect: index 2 not in 0 .. 1");
  EXPECT_EQ(message([] { base::checkIndex(-1, 3); }), "IndexDefect: index -1 not in 0 .. 2");
  EXPECT_EQ(message([] { base::checkedAdd(INT64_MAX, 1); }), "OverflowDefect: over- or underflow");
  EXPECT_EQ(message([] { base::checkedRange(-12, 0, 599); }),
            "RangeDefect: value out of range: -12 notin 0 .. 599");
  EXPECT_EQ(message([] {
              SCRAP_ASSERT(1 + 1 == 3, "arithmetic");
            }).rfind("AssertionDefect: call_frame_test.cpp(", 0),
            0u);
}

}  // namespace
