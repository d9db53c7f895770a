// How a run ends when something goes wrong: the unhandled-error report, the
// fatal-signal reports and the out-of-memory stop.
#pragma once

#include <string>

#include "base/error.h"

namespace app {

// Signal handlers (on an alternate stack, so a stack overflow still reports),
// SIGPIPE ignored, the out-of-memory stop for operator new, and a terminate
// handler that ends every escaped exception with its designed report.
void installFailureHandlers();

// The report text: trace lines outermost first, then the error line.
std::string formatUnhandledReport(const base::ErrorRecord& error);
// Writes the report to standard error in one write and exits with status 1.
[[noreturn]] void reportUnhandled(const base::ErrorRecord& error);

// Writes "out of memory" to standard error and exits with status 1, without
// a listing and without the flow's clean-up: both would need memory.
[[noreturn]] void stopOutOfMemory() noexcept;

}  // namespace app
