#include "app/flow.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/scripted_peer.h"

namespace {

using testing_support::ScriptedPeer;

// The marks of one run, one a line, as the part timer is told them.
class MarkLog final : public app::FlowObserver {
 public:
  explicit MarkLog(std::FILE* file) : file_(file) {}
  void reached(Mark mark) override {
    static const char* const kNames[] = {"fetchStarts", "fetched", "parsed", "matched"};
    std::fprintf(file_, "%s\n", kNames[static_cast<int>(mark)]);
    std::fflush(file_);
  }

 private:
  std::FILE* file_;
};

struct ChildRun {
  int status;
  std::string out;
  std::string err;
  std::string marks;
};

std::string contentsOf(std::FILE* file) {
  std::string text;
  std::rewind(file);
  for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(file);
  return text;
}

// The threads of this process, as the kernel lists them.
std::size_t threadsRunning() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

// The threads of a test process before any peer serves: the emulator of a
// cross build runs one of its own beside the program's.
#ifdef SCRAP_TESTS_EMULATED
constexpr std::size_t kThreadsAlone = 2;
#else
constexpr std::size_t kThreadsAlone = 1;
#endif

// The flow on url in a child, as the part timer runs it: a failure report
// ends the process. The fork must happen while this is the only thread: the
// child inherits every lock held at that moment, and one another thread held
// (the sanitizer allocator's, say) is never released in it. So the peer, if
// any, starts serving only once the child exists.
ChildRun runFlowOn(const std::string& url, ScriptedPeer* peer = nullptr) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  std::FILE* marks = std::tmpfile();
  const std::size_t threads = threadsRunning();
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(::fileno(out), STDOUT_FILENO);
    ::dup2(::fileno(err), STDERR_FILENO);
    MarkLog log(marks);
    app::runProgram(url, log);
    ::_exit(0);
  }
  EXPECT_EQ(threads, kThreadsAlone) << "forked while other threads ran";
  if (peer) peer->start();
  int status = 0;
  ::waitpid(child, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, contentsOf(out), contentsOf(err),
          contentsOf(marks)};
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

TEST(Flow, AGivenUrlSkipsTheDialogueAndTheObserverSeesEveryPart) {
  const std::string page =
      R"(<div></div><div class="css-1d60yla ehesakb4"><a href="u">go</a></div>)";
  ScriptedPeer peer(
      {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page},
      AF_INET, ScriptedPeer::Ending::orderly, ScriptedPeer::Start::onStart);
  ChildRun run = runFlowOn("http://127.0.0.1:" + std::to_string(peer.port()) + "/", &peer);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.marks, "fetchStarts\nfetched\nparsed\nmatched\n");
  std::vector<std::string> lines = linesOf(run.out);
  ASSERT_GE(lines.size(), 3u) << run.out;
  EXPECT_EQ(lines[0].rfind("(desc: @[(name: \"\", html_tag: \"a\"", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "###########");
  EXPECT_NE(lines.back().find("content: @[\"u\"]"), std::string::npos) << run.out;
}

// The number of the line that marks the flow's line before the fetch: the
// last SCRAP_LINE() above the call, read from the flow's source as built.
int fetchLineOfTheFlow() {
  std::ifstream source(SCRAP_SOURCE_DIR "/app/main.cpp");
  int number = 0;
  int marked = 0;
  for (std::string line; std::getline(source, line);) {
    ++number;
    if (line.find("SCRAP_LINE();") != std::string::npos) marked = number;
    if (line.find("fetch::fetchPage(") != std::string::npos) return marked;
  }
  return 0;
}

// A failed fetch shows the flow's line for the fetch first.
TEST(Flow, AFailedFetchEndsTheRunWithTheFlowsLineForTheFetch) {
  const int line = fetchLineOfTheFlow();
  ASSERT_GT(line, 0) << "no fetch in the flow's source";
  ChildRun run =
      runFlowOn("http://127.0.0.1:" + std::to_string(testing_support::refusedPort()) + "/");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.marks, "fetchStarts\n");
  char expected[64];
  std::snprintf(expected, sizeof expected, "main.cpp(%d)", line);
  EXPECT_EQ(run.err.substr(0, run.err.find('\n')),
            std::string(expected) + std::string(25 - std::strlen(expected), ' ') + "main")
      << run.err;
}

}  // namespace
