#include "base/call_frame.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "support/raised.h"

namespace {

std::string listing() {
  // The buffer is shared between calls, so the text is copied out by the length the formatter
  // returns.
  static char buf[64 * 1024];
  return std::string(buf, base::formatStackListing(buf, sizeof buf));
}

// Registers `frames` nested frames and returns the listing seen at the innermost.
std::string listingAtDepth(int frames) {
  SCRAP_FRAME("listingAtDepth");
  if (frames > 1) {
    // Moves this frame's line to the recursive call; without it the frame would still be listed at
    // its guard.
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

// This holds only while the test body registers no frame of its own.
TEST(StackListing, EmptyChainHasNoTraceback) {
  EXPECT_EQ(listing(), "No stack traceback available\n");
}

TEST(StackListing, ListsEveryFrameUpToTheCap) {
  struct Case {
    int frames;
    std::size_t lines;  // heading included
    std::string omitted;
  };
  // As deep as the build's limit allows, below it.
  const int deep = std::min(1000, base::kCallDepthLimit);
  // Keeps the deepest case apart from the one with 129 frames, and stops before a chain that a low
  // limit would not allow.
  ASSERT_GT(deep, 129);
  // Up to 128 frames are listed in full. Beyond that the listing stays at 129 lines: the heading,
  // 31 frames, the omission line and 96 frames. That shows 127 frames, so 129 frames leave 2
  // omitted.
  for (const Case& c :
       {Case{1, 2, ""}, Case{128, 129, ""}, Case{129, 129, "(2 calls omitted) ..."},
        Case{deep, 129, "(" + std::to_string(deep - 127) + " calls omitted) ..."}}) {
    std::vector<std::string> got = lines(listingAtDepth(c.frames));
    ASSERT_EQ(got.size(), c.lines) << c.frames;
    EXPECT_EQ(got[0], "Traceback (most recent call last)");
    if (!c.omitted.empty()) {
      // Index 0 is the heading and 1 to 31 are the outermost frames, which puts the omission line
      // at 32.
      EXPECT_EQ(got[32], c.omitted) << c.frames;
    }
    // The outermost frame is at its recursive call, the innermost at its guard.
    EXPECT_EQ(got[1].rfind("call_frame_test.cpp(", 0), 0u) << got[1];
    // With a single frame the first and last entries are the same line.
    if (c.frames > 1) {
      EXPECT_NE(got[1], got.back());
    }
  }
}

// Makes frames the chain as written, for listings of chains that do not
// hold together; the real chain comes back when it goes.
class HandMadeChain {
 public:
  explicit HandMadeChain(std::vector<int> depths) : frames_(depths.size()) {
    for (std::size_t i = 0; i < depths.size(); ++i) {
      frames_[i] = {names_[i % 3], "made.cpp", static_cast<int>(i + 1), depths[i],
                    i + 1 < depths.size() ? &frames_[i + 1] : nullptr};
    }
    saved_ = base::detail::gTop.exchange(frames_.empty() ? nullptr : frames_.data());
  }
  ~HandMadeChain() { base::detail::gTop.store(saved_); }

 private:
  const char* names_[3] = {"inner", "middle", "outer"};
  std::vector<base::CallFrame> frames_;  // innermost first
  base::CallFrame* saved_;
};

TEST(StackListing, ListsOnlyAsFarAsTheDepthsHoldTogether) {
  struct Case {
    std::vector<int> depths;  // innermost first
    std::string listing;
  };
  const std::string heading = "Traceback (most recent call last)\n";
  const std::string inner = "made.cpp(1)              inner\n";
  const std::string middle = "made.cpp(2)              middle\n";
  const std::string outer = "made.cpp(3)              outer\n";
  for (const Case& c : {
           Case{{2, 1, 0}, heading + outer + middle + inner},
           // A frame out of order ends the chain where it stands.
           Case{{2, 0, 0}, heading + inner},
           Case{{2, 1, 7}, heading + middle + inner},
           Case{{5, 4, -1}, heading + middle + inner},
           // The outermost frame read need not be at depth 0.
           Case{{8, 7}, heading + middle + inner},
           // A depth outside the array leaves nothing to list.
           Case{{-1, 0}, "No stack traceback available\n"},
           Case{{base::kCallDepthLimit + 1, base::kCallDepthLimit},
                "No stack traceback available\n"},
           Case{{1 << 30}, "No stack traceback available\n"},
       }) {
    std::string got;
    {
      HandMadeChain chain(c.depths);
      got = listing();
    }
    EXPECT_EQ(got, c.listing) << testing::PrintToString(c.depths);
  }
}

// The probe: a thread signals the test thread again and again while two
// routines enter and leave frames in memory filled with junk first. The
// handler looks at the chain as the fatal-signal report would, and counts
// the tops it finds not yet written.
namespace probe {

constexpr char kFile[] = "probe.cpp";
constexpr char kFirst[] = "first";
constexpr char kSecond[] = "second";
constexpr unsigned char kJunk = 0xa5;
constexpr long kSignals = 1'000'000;

const base::CallFrame* gOuter = nullptr;
std::atomic<const void*> gFirstSlot{nullptr};
std::atomic<long> gHandled{0};
std::atomic<long> gHalfBuilt{0};
static_assert(std::atomic<long>::is_always_lock_free &&
              std::atomic<const void*>::is_always_lock_free);

bool whole(const base::CallFrame* f, const char* routine, int line, const base::CallFrame* caller) {
  return f->routine == routine && f->file == kFile && f->line == line && f->caller == caller &&
         f->depth == caller->depth + 1;
}

void onSignal(int) {
  const base::CallFrame* top = base::topFrame();
  const auto* first = static_cast<const base::CallFrame*>(gFirstSlot.load());
  bool ok = top == gOuter || (top == first && whole(top, kFirst, 1, gOuter)) ||
            (first != nullptr && whole(first, kFirst, 1, gOuter) && whole(top, kSecond, 2, first));
  if (!ok) gHalfBuilt.fetch_add(1, std::memory_order_relaxed);
  gHandled.fetch_add(1, std::memory_order_release);
}

// Enters a frame in a slot full of junk, so a top stored before the frame's
// fields names junk; the junk itself is kept by the empty asm, which the
// compiler must assume reads it.
template <typename Inside>
[[gnu::noinline]] void inJunkFrame(const char* routine, int line, Inside inside) {
  alignas(base::FrameGuard) unsigned char slot[sizeof(base::FrameGuard)];
  std::memset(slot, kJunk, sizeof slot);
  asm volatile("" : : "r"(slot) : "memory");
  if (routine == kFirst) gFirstSlot.store(slot);
  auto* guard = new (slot) base::FrameGuard(routine, kFile, line);
  inside();
  guard->~FrameGuard();
}

[[gnu::noinline]] void second() {
  inJunkFrame(kSecond, 2, [] {});
}

[[gnu::noinline]] void first() {
  inJunkFrame(kFirst, 1, [] { second(); });
}

}  // namespace probe

TEST(SignalProbe, NeverSeesAHalfBuiltFrame) {
  SCRAP_FRAME("NeverSeesAHalfBuiltFrame");
  probe::gOuter = base::topFrame();
  struct sigaction action {};
  action.sa_handler = probe::onSignal;
  sigemptyset(&action.sa_mask);
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &saved), 0);
  std::atomic<bool> done{false};
  pthread_t target = pthread_self();
  // One signal at a time, each sent once the last was handled, so none is
  // lost to one already pending.
  std::thread sender([&] {
    for (long sent = 0; sent < probe::kSignals; ++sent) {
      pthread_kill(target, SIGUSR1);
      while (probe::gHandled.load(std::memory_order_acquire) <= sent) {
      }
    }
    done.store(true);
  });
  while (!done.load(std::memory_order_relaxed)) probe::first();
  sender.join();
  ::sigaction(SIGUSR1, &saved, nullptr);
  EXPECT_EQ(probe::gHandled.load(), probe::kSignals);
  EXPECT_EQ(probe::gHalfBuilt.load(), 0);
}

TEST(TraceLine, PadsTheFilePartToTwentyFiveColumns) {
  struct Case {
    const char* file;
    int line;
    std::string expected;
  };
  // A line of 0 is left out. The 25 columns include the separating blank, so a file part of 24
  // characters gets exactly one. "twenty_char_name.cpp(1234)" has 26, is already past the column,
  // and still gets one.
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

// The listing at the innermost of three frames, the last two entered inside
// their callers' when inside is set; without the file parts, whose lines differ.
std::string innermost(base::FrameGuard& caller, bool inside) {
  if (!inside) {
    SCRAP_FRAME("innermost");
    return listing();
  }
  SCRAP_FRAME_INSIDE(caller, "innermost");
  return listing();
}

std::string middle(base::FrameGuard& caller, bool inside) {
  if (!inside) {
    SCRAP_FRAME("middle");
    return innermost(scrapFrame_, false);
  }
  SCRAP_FRAME_INSIDE(caller, "middle");
  return innermost(scrapFrame_, true);
}

std::vector<std::string> routinesListed(bool inside) {
  SCRAP_FRAME("outer");
  std::vector<std::string> routines;
  for (const std::string& line : lines(middle(scrapFrame_, inside)))
    routines.push_back(line.substr(line.find_last_of(' ') + 1));
  return routines;
}

TEST(StackListing, AFrameEnteredInsideItsCallersIsListedAsAnyOther) {
  const std::vector<std::string> expected = {"last)", "outer", "middle", "innermost"};
  EXPECT_EQ(routinesListed(false), expected);
  EXPECT_EQ(routinesListed(true), expected);
  EXPECT_EQ(listing(), "No stack traceback available\n");
}

void recurseForever(int n) {
  SCRAP_FRAME("recurseForever");
  SCRAP_LINE();
  // The argument starts at 0 and grows, so the condition holds at each call and the depth limit is
  // what ends the recursion.
  if (n >= 0) recurseForever(n + 1);
}

TEST(CallDepthLimitDeathTest, StopsWithTheListingAndTheSetting) {
  // The chain holds the limit's frames and the one that was entering.
  const int total = base::kCallDepthLimit + 1;
  ASSERT_GT(total, 128) << "the listing below assumes an omission line";
  const std::string limit = std::to_string(base::kCallDepthLimit);
  // The pattern counts 31 lines before the omission and 96 after it, so the number omitted is the
  // total less 127. The closing message names the limit itself, one less than the total.
  EXPECT_EXIT(recurseForever(0), testing::ExitedWithCode(1),
              "^Traceback \\(most recent call last\\)\n(.*\n){31}\\(" +
                  std::to_string(total - 127) +
                  " calls omitted\\) \\.\\.\\.\n(.*\n){96}Error: call depth limit reached in "
                  "a debug build \\(" +
                  limit +
                  " function calls\\)\\. You can change it with -DSCRAP_CALL_DEPTH_LIMIT=<int> "
                  "but really try to avoid deep recursions instead\\.\n$");
}

TEST(Raise, CapturesTheTraceOutermostFirstWithTheRaisingLine) {
  auto inner = [] {
    SCRAP_FRAME("inner");
    base::raise(base::kind::KeyError, "key not found: x");
  };
  SCRAP_FRAME("outer");
  // The next line computes the expected number as the line above itself, so the two must stay
  // together. The call to inner() further down does not move the stamp.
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

// A helper without a frame of its own raises at its caller's line, so the
// trace points into the routine it names.
[[noreturn]] void raiseFromHelper(std::source_location where = std::source_location::current()) {
  // A default argument is evaluated where the call is written, so this location is the caller's;
  // passing it on keeps base::raise from using its own default.
  base::raise(base::kind::ValueError, "from a helper", where);
}

TEST(Raise, AHelperGivenTheCallersLocationStampsTheCallersLine) {
  SCRAP_FRAME("caller");
  int callLine = 0;
  base::ErrorRecord error = testing_support::raised([&] {
    // The expected line is the one directly below, so nothing may come between this and the call.
    // The lambda registers no frame, which leaves "caller" as the innermost.
    callLine = __LINE__ + 1;
    raiseFromHelper();
  });
  ASSERT_FALSE(error.trace.empty());
  EXPECT_STREQ(error.trace.back().routine, "caller");
  EXPECT_EQ(error.trace.back().line, callLine);
}

TEST(GuardedOperations, CarryTheirMessages) {
  struct Case {
    std::function<void()> body;
    std::string_view kind;
    std::string fromCatalogue;
    std::string words;  // once here, to check the catalogue's own texts
  };
  using namespace base::failure;
  // The second argument of raiseIndexDefect is the length, and the message shows the last valid
  // index: 2 with length 2 gives "0 .. 1". A length of 0 has no valid index, hence its separate
  // message.
  const Case cases[] = {
      {[] { base::raiseIndexDefect(0, 0); }, base::kind::IndexDefect,
       base::messageOf(emptyContainer), "index out of bounds, the container is empty"},
      {[] { base::raiseIndexDefect(2, 2); }, base::kind::IndexDefect,
       base::messageOf(indexOutside, {"2", "1"}), "index 2 not in 0 .. 1"},
      {[] { base::raiseIndexDefect(-1, 3); }, base::kind::IndexDefect,
       base::messageOf(indexOutside, {"-1", "2"}), "index -1 not in 0 .. 2"},
      {[] { base::checkedRange(-12, 0, 599); }, base::kind::RangeDefect,
       base::messageOf(valueOutside, {"-12", "0", "599"}),
       "value out of range: -12 notin 0 .. 599"},
  };
  for (const Case& c : cases) {
    base::ErrorRecord error = testing_support::raised(c.body);
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.message, c.fromCatalogue);
    EXPECT_EQ(error.message, c.words);
  }
  // Both bounds are inclusive, and a value inside them is handed back unchanged.
  EXPECT_EQ(base::checkedRange(599, 0, 599), 599);
  base::ErrorRecord assertion =
      testing_support::raised([] { SCRAP_ASSERT(1 + 1 == 3, "arithmetic"); });
  EXPECT_EQ(assertion.kind, base::kind::AssertionDefect);
  // An assertion message starts with the bare file name and line, followed by the condition's
  // source text in backquotes and the given words.
  EXPECT_EQ(assertion.message.rfind("call_frame_test.cpp(", 0), 0u) << assertion.message;
  EXPECT_NE(assertion.message.find("`1 + 1 == 3` arithmetic"), std::string::npos);
}

TEST(MessageOf, PutsEachDetailAtItsMark) {
  const base::Failure plain{base::kind::ValueError, "no mark: "};
  const base::Failure one{base::kind::ValueError, "a $1 b"};
  const base::Failure three{base::kind::ValueError, "$1 and $2 and $3"};
  struct Case {
    std::string got, expected;
  };
  // A text without marks gets its detail appended. Where there are marks, surplus details are
  // dropped, an empty detail still replaces its mark, and a mark with no detail stays: three marks
  // with only "a" give "a and $2 and $3".
  for (const Case& c : {
           Case{base::messageOf(plain), "no mark: "},
           Case{base::messageOf(plain, "x"), "no mark: x"},
           Case{base::messageOf(one, "$2"), "a $2 b"},  // a detail is never read for marks
           Case{base::messageOf(one, {"x", "extra"}), "a x b"},
           Case{base::messageOf(three, {"", "b", "c"}), " and b and c"},
           Case{base::messageOf(three, {"a"}), "a and $2 and $3"},
       }) {
    EXPECT_EQ(c.got, c.expected);
  }
}

}  // namespace
