// Times the parts of one run of the program on one URL, in one process:
// receiving the page (fetchPage), parsing it (parseDocument), and the
// matcher with its trace (the rest: the descriptor, getEntryFromHtml and the
// final entry). The steps and their order are main's, so standard output is
// the program's without its prompt and the echoed URL; the caller sends it
// to a file.
//
//   part_timer URL
//
// Prints "receive_seconds", "parse_seconds" and "match_seconds" on standard
// error, each as soon as its part ends, so a run the call-depth limit stops
// still gives the parts before. Errors end the run with the program's report.
#include <chrono>
#include <cstdio>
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

// Globals like main's, so memory is held and released at the same points.
std::unique_ptr<fetch::WebClient> client;
fetch::PageText html;
document::Document node;
app::Entry entry;

class PartClock {
 public:
  // Writes the time since the last mark (or since construction) under name.
  void mark(const char* name) {
    const auto now = std::chrono::steady_clock::now();
    std::fprintf(stderr, "%s %.6f\n", name, std::chrono::duration<double>(now - last_).count());
    std::fflush(stderr);
    last_ = now;
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

void runFlow(const std::string& url) {
  // The same frame as main's flow, so the call-depth limit falls at the same place.
  SCRAP_FRAME("main");
  SCRAP_LINE();
  fetch::TlsContext* context = fetch::defaultTlsContext();
  SCRAP_LINE();
  client = fetch::makeWebClient(std::string(fetch::kProductToken), fetch::kRedirectLimit, context,
                                std::nullopt, fetch::kNoWaitLimit, fetch::newHeaderTable());
  std::exception_ptr pending;
  try {
    PartClock clock;
    SCRAP_LINE();
    html = fetch::fetchPage(*client, url);
    clock.mark("receive_seconds");
    SCRAP_LINE();
    node = document::parseDocument(html.view());
    clock.mark("parse_seconds");
    entry.desc.push_back(app::builtinDescriptor());
    app::printText(entry);
    app::printLine({"###########"});
    SCRAP_LINE();
    app::Entry result = app::getEntryFromHtml(entry, node.root);
    app::printText(result);
    clock.mark("match_seconds");
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    pending = std::current_exception();
  }
  entry = app::Entry{};
  node = document::Document{};
  SCRAP_LINE();
  fetch::closeWebClient(*client);
  if (pending) std::rethrow_exception(pending);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: part_timer URL\n", stderr);
    return 2;
  }
  app::installFailureHandlers();
  fetch::loadTlsLibrary();
  try {
    fetch::initTlsLibrary();
    runFlow(argv[1]);
  } catch (const base::ErrorRecord& error) {
    app::reportUnhandled(error);
  } catch (const std::bad_alloc&) {
    app::stopOutOfMemory();
  }
  return 0;
}
