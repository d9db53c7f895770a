// The page's way through the program after the fetch: parse, print the tree,
// run the built-in descriptor over it. Nothing here may raise. Rendering a
// tree twice, and parsing the same page twice, must give the same bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "app/scrap.h"
#include "check.h"
#include "document/reader.h"
#include "document/render.h"

namespace {

// Every element starts at a less-than sign, so this bounds the nesting depth.
// The reader spends a few frames per level; 400 levels stay well inside the
// call-depth limit, whose report ends the process and would stop fuzzing.
// Deeper pages are the end-to-end tests' business.
constexpr int kMostTags = 400;

std::string_view shallowPrefix(std::string_view input) {
  int tags = 0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '<' && ++tags > kMostTags) return input.substr(0, i);
  }
  return input;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The matcher prints its trace; keep it off the fuzzer's console.
  int sink = ::open("/dev/null", O_WRONLY);
  if (sink >= 0) {
    ::dup2(sink, 1);
    ::close(sink);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The page as its own allocation, so reads past its end are caught.
  std::string page(shallowPrefix(std::string_view(reinterpret_cast<const char*>(data), size)));
  try {
    document::Document doc = document::parseDocument(page);
    std::string once = document::renderNode(doc.root);
    fuzz::require(document::renderNode(doc.root) == once, "rendering twice differs");
    {
      document::Document again = document::parseDocument(page);
      fuzz::require(document::renderNode(again.root) == once, "parsing twice differs");
    }
    app::Entry entry;
    entry.desc.push_back(app::builtinDescriptor());
    app::Entry result = app::getEntryFromHtml(entry, doc.root);
    fuzz::require(app::toText(result) == app::toText(entry), "returned entry differs");
  } catch (const base::ErrorRecord& error) {
    fuzz::unexpected(error);
  }
  return 0;
}
