// The program's one flow, from the TLS start-up to the failure report. The
// program runs it, and so does the part timer, which times its parts.
#pragma once

#include <optional>
#include <string>

namespace app {

// Told as the flow passes the ends of the parts a timer measures: receiving
// the page, parsing it, and the matcher with its trace. The program's
// observer does nothing.
class FlowObserver {
 public:
  enum class Mark { fetchStarts, fetched, parsed, matched };
  virtual ~FlowObserver() = default;
  virtual void reached(Mark) {}
};

// Installs the failure handlers, loads the TLS library and runs the flow;
// an error ends the run with its report. Without a given URL the flow asks
// for one on the console; with one it prints neither the prompt nor the
// echoed URL.
void runProgram(const std::optional<std::string>& givenUrl, FlowObserver& observer);

}  // namespace app
