// The program: asks for a URL, fetches and parses the page, applies the
// built-in descriptor and prints the trace and the result.
#include <memory>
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

// Releases the records and the tree, as the end of the guarded block does.
void releasePage() {
  entry = app::Entry{};
  node = document::Document{};
}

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
  try {
    SCRAP_LINE();
    html = fetch::fetchPage(*client, url);
    SCRAP_LINE();
    node = document::parseDocument(html.view());
    entry.desc.push_back(app::builtinDescriptor());
    app::printLine({app::toText(entry)});
    app::printLine({"###########"});
    SCRAP_LINE();
    app::Entry result = app::getEntryFromHtml(entry, node.root);
    app::printLine({app::toText(result)});
  } catch (...) {
    releasePage();
    SCRAP_LINE();
    fetch::closeWebClient(*client);
    throw;
  }
  releasePage();
  SCRAP_LINE();
  fetch::closeWebClient(*client);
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
  }
  return 0;
}
