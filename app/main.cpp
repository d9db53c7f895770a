// The flow of the program and the part timer, on the frame "main" (flow.h).
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "app/console.h"
#include "app/failure.h"
#include "app/flow.h"
#include "app/scrap.h"
#include "base/call_frame.h"
#include "base/error.h"
#include "document/reader.h"
#include "fetch/tls_library.h"
#include "fetch/web_client.h"

namespace {
// The flow's variables live for the whole run.
std::unique_ptr<fetch::WebClient> client;
std::string url;
fetch::PageText html;
document::Document node;  // the tree; its root is node.root
app::Entry entry;
void printEntryBeforeMatching();

void runFlow(const std::optional<std::string>& givenUrl, app::FlowObserver& observer) {
  SCRAP_FRAME("main");
  SCRAP_LINE();
  fetch::TlsContext* context = fetch::defaultTlsContext();
  SCRAP_LINE();
  client = fetch::makeWebClient(std::string(fetch::kProductToken), fetch::kRedirectLimit, context,
                                std::nullopt, fetch::kNoWaitLimit, fetch::newHeaderTable());
  if (!givenUrl) app::printLine({"URL:"});
  SCRAP_LINE();
  url = givenUrl ? *givenUrl : app::readInputLine(0);
  if (!givenUrl) app::printLine({"given url is: ", url});
  std::exception_ptr pending;
  observer.reached(app::FlowObserver::Mark::fetchStarts);
  try {  // whatever happens in here, the client is closed after
    SCRAP_LINE();
    html = fetch::fetchPage(*client, url);
    SCRAP_LINE();
    observer.reached(app::FlowObserver::Mark::fetched);
    node = document::parseDocument(html.view());
    observer.reached(app::FlowObserver::Mark::parsed);
    printEntryBeforeMatching();
    SCRAP_LINE();
    app::Entry result = app::getEntryFromHtml(entry, node.root);
    app::printText(result);
    observer.reached(app::FlowObserver::Mark::matched);
  } catch (const std::bad_alloc&) {
    throw;  // out of memory stops at once, without the clean-up
  } catch (...) {
    pending = std::current_exception();
  }
  // Not a destructor: the close may raise, and its error replaces the pending one.
  entry = app::Entry{};
  node = document::Document{};
  SCRAP_LINE();
  fetch::closeWebClient(*client);
  if (pending) std::rethrow_exception(pending);
}

// Gives the entry its one descriptor and prints it, then the separator. It
// runs on the flow's frame: a failure here shows the line of the parse, where
// the flow stands until the matcher starts.
void printEntryBeforeMatching() {
  entry.desc.push_back(app::builtinDescriptor());
  app::printText(entry);
  app::printLine({"###########"});
}

}  // namespace

namespace app {

void runProgram(const std::optional<std::string>& givenUrl, FlowObserver& observer) {
  installFailureHandlers();
  try {
    fetch::loadTlsLibrary();
    fetch::initTlsLibrary();
    runFlow(givenUrl, observer);
  } catch (const base::ErrorRecord& error) {
    reportUnhandled(error);
  } catch (const std::bad_alloc&) {
    stopOutOfMemory();
  }
}

}  // namespace app
