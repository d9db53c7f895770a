// The program: asks for a URL, fetches and parses the page, applies the
// built-in descriptor and prints the trace and the result.
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "app/console.h"
#include "app/failure.h"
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

void runFlow() {
  SCRAP_FRAME("main");
  SCRAP_LINE();
  fetch::TlsContext* context = fetch::defaultTlsContext();
  SCRAP_LINE();
  client = fetch::makeWebClient(std::string(fetch::kProductToken), fetch::kRedirectLimit, context,
                                std::nullopt, fetch::kNoWaitLimit, fetch::newHeaderTable());
  app::printLine({"URL:"});
  SCRAP_LINE();
  url = app::readInputLine(0);
  app::printLine({"given url is: ", url});
  std::exception_ptr pending;
  // Steps 5 to 11: whatever happens in them, the client is closed after.
  try {
    SCRAP_LINE();
    html = fetch::fetchPage(*client, url);
    SCRAP_LINE();
    node = document::parseDocument(html.view());
    entry.desc.push_back(app::builtinDescriptor());
    app::printText(entry);
    app::printLine({"###########"});
    SCRAP_LINE();
    app::Entry result = app::getEntryFromHtml(entry, node.root);
    app::printText(result);
  } catch (const std::bad_alloc&) {
    throw;  // out of memory stops at once, without the clean-up
  } catch (...) {
    pending = std::current_exception();
  }
  // Not a destructor: the close may raise, and that error must replace the
  // pending one, which a destructor cannot do.
  entry = app::Entry{};
  node = document::Document{};
  SCRAP_LINE();
  fetch::closeWebClient(*client);
  if (pending) std::rethrow_exception(pending);
}

}  // namespace

int main() {
  app::installFailureHandlers();
  fetch::loadTlsLibrary();
  try {
    fetch::initTlsLibrary();
    runFlow();
  } catch (const base::ErrorRecord& error) {
    app::reportUnhandled(error);
  } catch (const std::bad_alloc&) {
    app::stopOutOfMemory();
  }
  return 0;
}
