// Queries and rendering over a page-sized tree: a few hundred thousand nodes,
// elements with one to three attributes, text between them.
#include <benchmark/benchmark.h>

#include <string>

#include "document/attribute_table.h"
#include "document/render.h"
#include "document/tree.h"

namespace {

using document::Document;
using document::Node;

// PageBuilder does the counting as it makes nodes, not the document. root points at a node that
// doc made, so it is good only as long as this Page lives.
struct Page {
  Document doc;
  Node* root = nullptr;
  std::int64_t nodes = 0;
  std::int64_t elements = 0;
};

// Refers to a Page it does not own, which must outlive it. element and text return detached nodes;
// the caller appends them.
class PageBuilder {
 public:
  explicit PageBuilder(Page& page) : page_(page) {}

  Node* element(std::string_view tag,
                std::initializer_list<std::pair<const char*, std::string>> attributes) {
    Node* e = page_.doc.makeElement(tag);
    ++page_.nodes;
    ++page_.elements;
    if (attributes.size() > 0) {
      document::AttributeTable* table = page_.doc.newAttributeTable();
      document::setAttributes(e, table);
      for (const auto& [key, value] : attributes) {
        // Values go through keep because the strings in the list end with the call. Keys are
        // passed as given, and every caller here uses literals.
        document::assign(page_.doc, table, key, page_.doc.keep(value));
      }
    }
    return e;
  }
  Node* text(std::string_view t) {
    ++page_.nodes;
    return page_.doc.makeText(t);
  }

  // One block of a listing page: a card with a link, a paragraph and a
  // comment, nested inside a few wrappers.
  void card(Node* parent, int n) {
    std::string id = std::to_string(n);
    Node* wrap = element("div", {{"class", "css-1d60yla ehesakb4"}, {"data-i", id}});
    Node* link = element(
        "a", {{"href", std::string("/item/").append(id)}, {"class", "link"}, {"title", "Item"}});
    document::appendChild(link, text("Item title & more"));
    Node* para = element("p", {{"class", "summary"}});
    document::appendChild(para, text("A short summary of the item, "));
    Node* em = element("em", {});
    document::appendChild(em, text("with emphasis"));
    document::appendChild(para, em);
    document::appendChild(para, text(" and a tail."));
    Node* meta = element("span", {{"id", std::string("m").append(id)}});
    document::appendChild(meta, text("42"));
    document::appendChild(wrap, text("\n  "));
    document::appendChild(wrap, link);
    document::appendChild(wrap, para);
    document::appendChild(wrap, meta);
    document::appendChild(wrap, page_.doc.makeComment("card end"));
    // The comment is made on the document directly, so it is counted by hand. A card adds 12
    // nodes, 5 of them elements.
    ++page_.nodes;
    document::appendChild(parent, wrap);
  }

 private:
  Page& page_;
};

constexpr int kCards = 25000;  // about 14 nodes each
constexpr int kCardsPerSection = 50;

void buildPage(Page& p) {
  PageBuilder b(p);
  Node* html = b.element("html", {});
  Node* body = b.element("body", {{"class", "page"}});
  document::appendChild(html, body);
  Node* section = nullptr;
  for (int i = 0; i < kCards; ++i) {
    // Holds for i = 0 too, so section is set before the first card. 25000 / 50 gives 500 sections,
    // with ids s0, s50 and so on up to s24950.
    if (i % kCardsPerSection == 0) {
      section = b.element("section", {{"id", std::string("s").append(std::to_string(i))}});
      Node* inner = b.element("div", {{"class", "grid"}});
      document::appendChild(section, inner);
      document::appendChild(body, section);
      // Cards belong in the inner grid div, so from here on the variable points to that.
      section = inner;
    }
    b.card(section, i);
  }
  p.root = html;
}

// Built on the first call and then shared by the query and render benchmarks, which must leave it
// unchanged. The comma expression lets a static initialiser run buildPage, which returns nothing,
// exactly once.
Page& page() {
  static Page built;
  static const bool done = (buildPage(built), true);
  (void)done;
  return built;
}

// The rate flag multiplies the nodes of one pass by the iterations and divides by the time: 301002
// nodes in 10 passes over 0.1 s give about 30 million per second.
void reportNodes(benchmark::State& state) {
  state.counters["nodes/s"] = benchmark::Counter(static_cast<double>(page().nodes),
                                                 benchmark::Counter::kIsIterationInvariantRate);
  state.counters["nodes"] = static_cast<double>(page().nodes);
}

void BM_FindElements(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(document::findElements(page().root, "a"));
  reportNodes(state);
}
BENCHMARK(BM_FindElements)->Unit(benchmark::kMillisecond);

void BM_CollectText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(document::collectText(page().root));
  reportNodes(state);
}
BENCHMARK(BM_CollectText)->Unit(benchmark::kMillisecond);

void BM_RenderNode(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string markup = document::renderNode(page().root);
    // The tree stays the same, so the size of the last pass times the iterations is the total.
    bytes = markup.size();
    benchmark::DoNotOptimize(markup);
  }
  reportNodes(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_RenderNode)->Unit(benchmark::kMillisecond);

// Building the tree: arena allocation, attribute tables and kept strings.
void BM_BuildTree(benchmark::State& state) {
  double bytesPerElement = 0;
  double bytesPerNode = 0;
  std::int64_t nodes = 0;
  for (auto _ : state) {
    // A fresh Page per pass puts its construction and destruction inside the timing too. Cards
    // hang straight from body, without html or sections, which makes 300001 nodes and 125001
    // elements.
    Page p;
    PageBuilder b(p);
    Node* body = b.element("body", {});
    for (int i = 0; i < kCards; ++i) b.card(body, i);
    nodes = p.nodes;
    const auto reserved = static_cast<double>(p.doc.bytesReserved());
    // Both figures divide the same total, so the one per element also carries text and comments
    // and is about 2.4 times the one per node.
    bytesPerElement = reserved / static_cast<double>(p.elements);
    bytesPerNode = reserved / static_cast<double>(p.nodes);
    benchmark::DoNotOptimize(body);
  }
  // reportNodes would count the shared page() here, not the tree just built.
  state.counters["nodes/s"] =
      benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["arena bytes/element"] = bytesPerElement;
  state.counters["arena bytes/node"] = bytesPerNode;
}
BENCHMARK(BM_BuildTree)->Unit(benchmark::kMillisecond);

}  // namespace
