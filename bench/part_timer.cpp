// Times the parts of one run of the program on one URL, in one process:
// receiving the page (fetchPage), parsing it (parseDocument), and the
// matcher with its trace (the rest: the descriptor, getEntryFromHtml and the
// final entry). It runs the program's own flow, so standard output is the
// program's without its prompt and the echoed URL; the caller sends it to a
// file.
//
//   part_timer URL
//
// Prints "receive_seconds", "parse_seconds" and "match_seconds" on standard
// error, each as soon as its part ends, so a run the call-depth limit stops
// still gives the parts before. Errors end the run with the program's report.
#include <chrono>
#include <cstdio>
#include <string>

#include "app/flow.h"

namespace {

class PartClock final : public app::FlowObserver {
 public:
  void reached(Mark mark) override {
    switch (mark) {
      case Mark::fetchStarts:
        last_ = std::chrono::steady_clock::now();
        break;
      case Mark::fetched:
        lap("receive_seconds");
        break;
      case Mark::parsed:
        lap("parse_seconds");
        break;
      case Mark::matched:
        lap("match_seconds");
        break;
    }
  }

 private:
  // Writes the time since the last mark under name.
  void lap(const char* name) {
    const auto now = std::chrono::steady_clock::now();
    std::fprintf(stderr, "%s %.6f\n", name, std::chrono::duration<double>(now - last_).count());
    std::fflush(stderr);
    last_ = now;
  }

  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: part_timer URL\n", stderr);
    return 2;
  }
  PartClock clock;
  app::runProgram(std::string(argv[1]), clock);
  return 0;
}
