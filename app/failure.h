// How a run ends when something goes wrong: the unhandled-error report, the
// fatal-signal reports and the out-of-memory stop.
#pragma once

#include <string>

#include "base/error.h"

namespace app {

// Signal handlers (on an alternate stack, so a stack overflow still reports),
// SIGPIPE ignored, and the out-of-memory stop.
void installFailureHandlers();

// The report text: trace lines outermost first, then the error line.
std::string formatUnhandledReport(const base::ErrorRecord& error);
// Writes the report to standard error in one write and exits with status 1.
[[noreturn]] void reportUnhandled(const base::ErrorRecord& error);

}  // namespace app
