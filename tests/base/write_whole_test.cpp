#include "base/write_whole.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

namespace {

void onAlarm(int) {}

// Writes far more than a pipe holds while a reader drains it slowly and the
// writer is interrupted again and again: both short writes and EINTR happen.
TEST(WriteWhole, RetriesShortAndInterruptedWrites) {
  struct sigaction action {};
  action.sa_handler = onAlarm;  // no SA_RESTART: a blocked write is interrupted
  sigemptyset(&action.sa_mask);
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &saved), 0);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::string bytes;
  for (int i = 0; bytes.size() < (1 << 20); ++i) bytes += std::to_string(i) + ",";

  std::atomic<bool> done = false;
  pthread_t writer = ::pthread_self();
  std::thread interrupter([&] {
    while (!done) {
      ::pthread_kill(writer, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::string received;
  std::thread reader([&] {
    char chunk[1000];
    for (ssize_t n; (n = ::read(ends[0], chunk, sizeof chunk)) != 0;) {
      if (n > 0) received.append(chunk, static_cast<std::size_t>(n));
    }
  });
  errno = 1234;
  base::writeWhole(ends[1], bytes);
  EXPECT_EQ(errno, 1234);
  done = true;
  interrupter.join();
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);
  ::sigaction(SIGUSR1, &saved, nullptr);
  EXPECT_EQ(received.size(), bytes.size());
  EXPECT_TRUE(received == bytes);
}

TEST(WriteWhole, GivesUpSilentlyOnAClosedReader) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  ::signal(SIGPIPE, SIG_IGN);
  base::writeWhole(ends[1], "lost\n");  // EPIPE: returns instead of looping
  ::close(ends[1]);
}

}  // namespace
