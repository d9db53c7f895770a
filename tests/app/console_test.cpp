#include "app/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/failures.h"
#include "base/error.h"
#include "support/raised.h"

namespace {

TEST(ReadInputLine, AnUnreadableDescriptorIsAnIoErrorWithItsNumber) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  struct Case {
    const char* what;
    std::function<int()> open;
    // The errno that read(2) gives: a directory opens but cannot be read, and the write end of a
    // pipe is not open for reading.
    int number;
  };
  const Case cases[] = {
      {"a directory", [] { return ::open("/", O_RDONLY | O_DIRECTORY); }, EISDIR},
      {"a write-only pipe end", [&] { return ::dup(pipeEnds[1]); }, EBADF},
  };
  for (const Case& c : cases) {
    int fd = c.open();
    ASSERT_GE(fd, 0) << c.what;
    base::ErrorRecord error = testing_support::raised([fd] { app::readInputLine(fd); });
    ::close(fd);
    EXPECT_EQ(error.kind, base::kind::IOError) << c.what;
    EXPECT_EQ(error.message, base::messageOf(app::failure::readError,
                                             {std::to_string(c.number), std::strerror(c.number)}))
        << c.what;
    ASSERT_FALSE(error.trace.empty());
    EXPECT_STREQ(error.trace.back().routine, "readInputLine");
  }
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
}

TEST(ReadInputLine, EndOfInputBeforeAnyByteIsEof) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  ::close(pipeEnds[1]);
  base::ErrorRecord error = testing_support::raised([&] { app::readInputLine(pipeEnds[0]); });
  ::close(pipeEnds[0]);
  EXPECT_EQ(error.kind, app::failure::endOfInput.kind);
  EXPECT_EQ(error.message, base::messageOf(app::failure::endOfInput));
}

// Standard output pointed at a pipe in packet mode for its lifetime: every
// read then returns exactly what one write(2) wrote.
class PacketStdout {
 public:
  PacketStdout() {
    EXPECT_EQ(::pipe2(ends_, O_DIRECT), 0);
    // Keeps the real output reachable while descriptor 1 is the pipe.
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(ends_[1], STDOUT_FILENO);
  }
  ~PacketStdout() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(ends_[0]);
    ::close(ends_[1]);
  }
  // Descriptor 1 and ends_[1] both refer to the write end. Both must be let go before reading, or
  // the last read would block instead of returning 0.
  std::vector<std::string> writes() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(ends_[1]);
    // Gives the destructor an open descriptor to close in place of the one just closed.
    ends_[1] = ::dup(saved_);
    std::vector<std::string> packets;
    // A packet holds at most PIPE_BUF bytes, so a read into this buffer cuts none short.
    char packet[PIPE_BUF];
    for (ssize_t n; (n = ::read(ends_[0], packet, sizeof packet)) > 0;)
      packets.emplace_back(packet, n);
    return packets;
  }

 private:
  int ends_[2];
  int saved_;
};

TEST(PrintLine, EachLineIsOneWrite) {
  PacketStdout out;
  app::printLine({"c: ", "", "{:}", "i3: ", "0"});
  app::printLine({""});
  app::ConsoleLine line;
  line << "descriptor " << std::int64_t{-12} << " content: ";
  line.bytes() += "(desc)";
  line.print();
  app::printLine({"after"});
  EXPECT_EQ(out.writes(),
            (std::vector<std::string>{"c: {:}i3: 0\n", "\n", "descriptor -12 content: (desc)\n",
                                      "after\n"}));
}

// A buffer kept between lines holds the last line's bytes as room: none of
// them shows in a shorter line after it, whichever way each is built.
TEST(PrintLine, KeptRoomNeverShowsInTheNextLine) {
  PacketStdout out;
  {
    app::ConsoleLine line;
    line << std::string(1000, 'x') << std::int64_t{7};
    line.print();
  }
  {
    app::ConsoleLine line;
    line << "a";
    // A string append may move the bytes; the line goes on after them.
    line.bytes().reserve(100000);
    line.bytes() += "b";
    line << "c" << std::int64_t{-1};
    line.print();
  }
  {
    app::ConsoleLine line;
    line.print();
  }
  EXPECT_EQ(out.writes(),
            (std::vector<std::string>{std::string(1000, 'x') + "7\n", "abc-1\n", "\n"}));
}

// Two lines that share their middle: the first printed from its heading's
// start, the second after cutting the tail and writing its own heading.
TEST(PrintLine, ALineSharesItsBufferWithTheNext) {
  PacketStdout out;
  app::ConsoleLine line;
  base::StringWriter& bytes = line.out();
  bytes.put("LONG:SHORT:middle");
  const std::size_t middleEnd = bytes.size();
  bytes.put(" tail");
  line.printFrom(std::string_view("LONG:").size());
  bytes.truncate(middleEnd);
  bytes.overwrite(0, "long:");
  line.printFrom(0);
  EXPECT_EQ(out.writes(), (std::vector<std::string>{"SHORT:middle tail\n", "long:SHORT:middle\n"}));
}

// A line written while another is being built must not take its bytes.
TEST(PrintLine, ALineWrittenWhileAnotherIsOpenLeavesItWhole) {
  PacketStdout out;
  {
    app::ConsoleLine outer;
    outer << "outer ";
    app::printLine({"inner"});
    {
      app::ConsoleLine nested;
      nested << "nested";
      nested.print();
    }
    outer << "rest";
    outer.print();
  }
  app::printLine({"next"});
  EXPECT_EQ(out.writes(),
            (std::vector<std::string>{"inner\n", "nested\n", "outer rest\n", "next\n"}));
}

// Lines nested past the buffers that are kept between lines still print whole.
void printNested(int depth) {
  app::ConsoleLine line;
  line << "depth " << std::int64_t{depth};
  if (depth < 6) printNested(depth + 1);
  line.print();
}

TEST(PrintLine, LinesNestedDeeplyEachPrintWhole) {
  PacketStdout out;
  printNested(1);
  app::printLine({"next"});
  EXPECT_EQ(out.writes(),
            (std::vector<std::string>{"depth 6\n", "depth 5\n", "depth 4\n", "depth 3\n",
                                      "depth 2\n", "depth 1\n", "next\n"}));
}

}  // namespace
