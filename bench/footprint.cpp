// Where a parsed page's memory goes: for each page file, the bytes the tree
// holds per node kind, in attribute tables and in copied text, as shares of
// the page's size, beside what the arena obtained and what the kernel counted
// as newly touched during the parse.
//
//   footprint FILE...
//
// One line per file on standard output, after a header line. "touched" is the
// growth of the resident set over the parse (the page is read and touched
// before), so it includes memory obtained but only partly used, such as a
// huge page zeroed whole.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "document/attribute_table.h"
#include "document/detail/node_layout.h"
#include "document/detail/table_in_arena.h"
#include "document/reader.h"
#include "document/tree.h"

namespace {

using document::Node;
using document::NodeKind;

struct Footprint {
  long elements = 0;
  long rawLists = 0;
  long leaves = 0;
  long tables = 0;
  long entries = 0;
  std::size_t elementBytes = 0;
  std::size_t leafBytes = 0;
  std::size_t tableBytes = 0;
  std::size_t copiedNames = 0;
  std::size_t copiedText = 0;
  std::size_t copiedValues = 0;
};

class Walker {
 public:
  explicit Walker(std::string_view page) : page_(page) {}

  // Iterative: hostile pages nest a hundred thousand deep.
  Footprint walk(const Node* root) {
    Footprint f;
    std::vector<const Node*> pending{root};
    while (!pending.empty()) {
      const Node* node = pending.back();
      pending.pop_back();
      if (node->kind() != NodeKind::Element) {
        ++f.leaves;
        f.leafBytes += document::nodeBytes(document::dataOf(node));
        f.copiedText += copied(node->text());
        continue;
      }
      ++f.elements;
      f.copiedNames += copied(node->tagName());
      const auto* data = document::dataOf(node);
      f.elementBytes += document::nodeBytes(data);
      // A raw list holds no table until something asks for it; the walk must not.
      if (data->has(document::NodeData::kRawAttributes)) {
        ++f.rawLists;
      } else if (const document::AttributeTable* table = document::attributesOf(node)) {
        ++f.tables;
        f.tableBytes += document::tableBytes(table);
        for (document::AttributeEntry e : document::entries(table)) {
          ++f.entries;
          f.copiedValues += copied(e.value);
        }
      }
      for (const Node* child : document::children(node)) pending.push_back(child);
    }
    return f;
  }

 private:
  // Bytes stored outside the page: copies in the arena, or static table rows
  // of the named references (which cost nothing per node; counted anyway, as
  // they are rare beside copies).
  std::size_t copied(std::string_view bytes) const {
    std::uint32_t offset;
    if (bytes.empty() || document::pageOffset(page_, bytes, offset)) return 0;
    return bytes.size();
  }

  std::string_view page_;
};

std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

bool readFile(const char* path, std::string& page) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  page.assign(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(page.data(), static_cast<std::streamsize>(page.size()));
  return static_cast<bool>(in);
}

const char* name(const char* path) {
  std::string_view p(path);
  const std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? path : path + slash + 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: footprint FILE...\n", stderr);
    return 2;
  }
  std::printf("%-16s %8s %8s %8s %9s %9s %9s %8s %8s %8s %8s %8s %8s %8s\n", "page", "MB",
              "touched", "arena", "elements", "raw", "tables", "elem", "leaves", "tables",
              "entries", "names", "text", "values");
  for (int i = 1; i < argc; ++i) {
    std::string page;
    if (!readFile(argv[i], page)) {
      std::perror(argv[i]);
      return 2;
    }
    const std::size_t before = residentBytes();
    const document::Document doc = document::parseDocument(page);
    const std::size_t touched = residentBytes() - before;
    const std::size_t reserved = doc.bytesReserved();
    const Footprint f = Walker(page).walk(doc.root);
    const double size = page.empty() ? 1.0 : static_cast<double>(page.size());
    auto share = [&](std::size_t bytes) { return static_cast<double>(bytes) / size; };
    std::printf("%-16s %8.2f %8.3f %8.3f %9ld %9ld %9ld %8.3f %8.3f %8.3f %8ld %8.3f %8.3f %8.3f\n",
                name(argv[i]), size / 1e6, share(touched), share(reserved), f.elements, f.rawLists,
                f.tables, share(f.elementBytes), share(f.leafBytes), share(f.tableBytes), f.entries,
                share(f.copiedNames), share(f.copiedText), share(f.copiedValues));
    std::fflush(stdout);
  }
  std::puts(
      "\nCounts, and shares of the page's bytes. touched: resident set growth over the parse;\n"
      "arena: what the tree's arena obtained less untouched tails; raw: attribute lists whose\n"
      "table is built on first use; elem, leaves: element and text, comment and CDATA nodes;\n"
      "tables: attribute tables built, with their entries and slots; names, text, values: tag\n"
      "names, node text and attribute values stored outside the page.");
  return 0;
}
