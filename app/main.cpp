// The program: asks for a URL, fetches and parses the page, applies the
// built-in descriptor and prints the trace and the result.
#include "app/console.h"
#include "app/failure.h"
#include "app/scrap.h"
#include "base/call_frame.h"
#include "base/error.h"

namespace {

// The flow's variables live for the whole run.
std::string url;
app::Entry entry;

void runFlow() {
  SCRAP_FRAME("main");
  app::printLine({"URL:"});
  SCRAP_LINE();
  url = app::readInputLine(0);
  app::printLine({"given url is: ", url});
  entry.desc.push_back(app::builtinDescriptor());
  app::printLine({app::toText(entry)});
  app::printLine({"###########"});
}

}  // namespace

int main() {
  app::installFailureHandlers();
  try {
    runFlow();
  } catch (const base::ErrorRecord& error) {
    app::reportUnhandled(error);
  }
  return 0;
}
