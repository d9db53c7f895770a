#include "app/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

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

}  // namespace
