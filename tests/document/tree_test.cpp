#include "document/tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <new>
#include <string>
#include <vector>

#include "base/call_frame.h"
#include "base/error.h"
#include "document/attribute_table.h"
#include "document/detail/document_arena.h"
#include "document/failures.h"
#include "document/reader.h"
#include "document/render.h"
#include "support/raised.h"
#include "support/tree_builder.h"

namespace {

using document::Document;
using document::Node;

using testing_support::numbered;
using testing_support::Trees;

// Nodes are compared by address, so this also shows that linking uses the given nodes and makes no
// copies.
TEST(Tree, ChildrenKeepTheirOrder) {
  Trees t;
  Node* a = t.text("a");
  Node* b = t.el("b");
  Node* c = t.comment("c");
  Node* parent = t.el("p", {a, b, c});
  EXPECT_EQ(document::childCount(parent), 3u);
  std::vector<Node*> seen;
  for (Node* child : document::children(parent)) seen.push_back(child);
  EXPECT_EQ(seen, (std::vector<Node*>{a, b, c}));
  EXPECT_EQ(parent->tagName(), "p");
  EXPECT_EQ(a->kind(), document::NodeKind::Text);
  EXPECT_EQ(c->kind(), document::NodeKind::Comment);
  EXPECT_EQ(c->text(), "c");
  EXPECT_EQ(document::childCount(t.el("e")), 0u);
}

// Builders may fill many parents in turn; each must keep its children in the
// order given, also when the parents outnumber what the arena remembers.
TEST(Tree, AppendingToManyParentsInTurnKeepsEachOrder) {
  for (const int parents : {1, 2, 64, 65, 300}) {
    Trees t;
    std::vector<Node*> parent;
    for (int i = 0; i < parents; ++i) parent.push_back(t.el("p"));
    std::vector<std::vector<Node*>> expected(parents);
    // The rounds are the outer loop, so with more than one parent no two appends in a row go to
    // the same one. Each parent ends up with text, element, text, element, text.
    for (int round = 0; round < 5; ++round) {
      for (int i = 0; i < parents; ++i) {
        Node* child = round % 2 == 0 ? t.text("t") : t.el("e");
        document::appendChild(parent[i], child);
        expected[i].push_back(child);
      }
    }
    for (int i = 0; i < parents; ++i) {
      std::vector<Node*> seen;
      for (Node* child : document::children(parent[i])) seen.push_back(child);
      EXPECT_EQ(seen, expected[i]) << parents << " parents, parent " << i;
      // The last child is checked apart from the walk, because a wrong tail could go unnoticed
      // until the next append.
      EXPECT_EQ(parent[i]->lastChild(), expected[i].back());
    }
  }
}

// The start node is never part of the result, and tags must match byte for byte, without folding
// case or accepting a prefix. A start that is null or not an element finds nothing.
TEST(FindElements, SearchesInPreOrderBelowTheStart) {
  Trees t;
  Node* inner = t.el("div");
  Node* middle = t.el("div", {inner});
  Node* outer = t.el("div", {middle});
  Node* afterComment = t.el("a");
  // Made after afterComment and before its own ancestor firstA, so a search that returned nodes in
  // order of creation would fail the "a" case.
  Node* deepA = t.el("a");
  Node* firstA = t.el("a", {t.el("span", {deepA})});
  Node* page = t.el("body", {firstA, t.comment("x"), t.text("y"), t.cdata("z"), afterComment,
                             t.el("p", {outer})});

  struct Case {
    const char* what;
    const Node* start;
    std::string tag;
    std::vector<Node*> expected;
  };
  for (const Case& c : {
           Case{"nested divs, start excluded", outer, "div", {middle, inner}},
           Case{"outer before inner, after comment", page, "a", {firstA, deepA, afterComment}},
           Case{"all levels", page, "div", {outer, middle, inner}},
           Case{"upper case differs", page, "DIV", {}},
           Case{"trailing blank differs", page, "div ", {}},
           Case{"prefix differs", page, "di", {}},
           Case{"no children", inner, "div", {}},
           Case{"no such tag", page, "table", {}},
           Case{"text start", t.text("div"), "div", {}},
           Case{"comment start", t.comment("div"), "div", {}},
           Case{"absent start", nullptr, "div", {}},
       }) {
    EXPECT_EQ(document::findElements(c.start, c.tag), c.expected) << c.what;
  }
}

// Only text nodes contribute, at whatever depth. In the first case "a" comes first, "b" is found
// inside the i element, the comment and the CDATA section are skipped, and "e" ends the result as
// "abe".
TEST(CollectText, JoinsTextInDocumentOrder) {
  Trees t;
  struct Case {
    const char* what;
    const Node* node;
    std::string expected;
  };
  for (const Case& c : {
           Case{"mixed children",
                t.el("div", {t.text("a"), t.el("i", {t.text("b")}), t.comment("c"), t.cdata("d"),
                             t.text("e")}),
                "abe"},
           Case{"nothing trimmed or decoded",
                t.el("p", {t.text(" x &amp; "), t.el("b", {t.el("i", {t.text("\n&\n")})})}),
                " x &amp; \n&\n"},
           Case{"comment", t.comment("c"), ""},
           Case{"cdata", t.cdata("d"), ""},
           Case{"childless element", t.el("p"), ""},
           Case{"text", t.text(" a<b "), " a<b "},
           Case{"absent", nullptr, ""},
       }) {
    EXPECT_EQ(document::collectText(c.node), c.expected) << c.what;
  }
}

TEST(AttributesOf, GivesTheElementsOwnTable) {
  Trees t;
  Node* bare = t.el("p");
  // An element starts without a table, and the lookup functions take that null as an empty table,
  // so callers need no test of their own.
  EXPECT_EQ(document::attributesOf(bare), nullptr);
  EXPECT_FALSE(document::containsKey(document::attributesOf(bare), "id"));
  EXPECT_EQ(document::count(document::attributesOf(bare)), 0);

  Node* withTable = t.el("a");
  document::AttributeTable* table = t.doc.newAttributeTable();
  document::setAttributes(withTable, table);
  // Assigned only after the table was attached: the element must refer to this very table, since a
  // copy made by setAttributes would lack "href".
  document::assign(t.doc, table, "href", "u");
  EXPECT_EQ(document::attributesOf(withTable), table);
  EXPECT_EQ(document::lookup(document::attributesOf(withTable), "href"), "u");
}

// Every element of a tree, in document order.
std::vector<const Node*> elementsOf(const Node* node) {
  std::vector<const Node*> all;
  std::function<void(const Node*)> visit = [&](const Node* n) {
    if (n->kind() != document::NodeKind::Element) return;
    all.push_back(n);
    for (const Node* child : document::children(n)) visit(child);
  };
  visit(node);
  return all;
}

// On a page the names of the tag's length are compared after their elements
// are passed: the result must still be every match, in document order.
TEST(FindElements, KeepsPageOrderAmongNamesOfTheSameLength) {
  std::string page;
  for (int i = 0; i < 60; ++i) {
    page += i % 3 == 0 ? "<DIV>" : "<div>";
    page += "<kbd>k</kbd><dib></dib><var><div>" + std::to_string(i) + "</div></var>";
    if (i % 7 == 0) page += "<div></div>";
    page += i % 5 == 0 ? "</div>" : "";
  }
  const Document doc = document::parseDocument(page);
  std::vector<Node*> expected;
  for (const Node* e : elementsOf(doc.root)) {
    if (e != doc.root && e->tagName() == "div") expected.push_back(const_cast<Node*>(e));
  }
  ASSERT_GT(expected.size(), 100u);
  EXPECT_EQ(document::findElements(doc.root, "div"), expected);
}

// What findElements must give: the elements below start named tag, in
// document order, found by following the links.
std::vector<Node*> byLinks(const Node* start, std::string_view tag) {
  std::vector<Node*> expected;
  for (const Node* e : elementsOf(start)) {
    if (e != start && e->tagName() == tag) expected.push_back(const_cast<Node*>(e));
  }
  return expected;
}

// Whether the reader's lists answer a search from the top of the call chain.
bool listsAnswer(Document& doc) {
  return document::arenaOf(doc).elementIndex().answers(base::kCallDepthLimit - 1);
}

// From every element of pages whose nodes were copied or moved as they were
// read (joined text, lowered names, elements that gave back their child
// link) and that span many chunks, the search finds what the links lead to:
// "div" from the reader's list, the others by the walk.
TEST(FindElements, FindsWhatTheLinksLeadToFromEveryElementOfAPage) {
  struct Case {
    const char* what;
    std::string page;
  };
  std::string chunks;
  for (int i = 0; i < 9000; ++i) {
    chunks += i % 4 == 0 ? "<DIV>" : "<div>";
    chunks += "<a>x&amp;y</a><br><i></i>" + std::string(i % 3, ' ') + "t";
    if (i % 11 == 0) chunks += "<p>q&lt;<p>r";
    // Now and then one level deeper, and back up later.
    chunks += i % 6 == 0 ? "" : i % 6 == 3 ? "</div></div>" : "</div>";
  }
  const Case cases[] = {
      {"empty", ""},
      {"text only", "just text"},
      {"one childless element", "<div></div>"},
      {"references joined into copies", "<div>a&amp;b&lt;<a>c&gt;d</a>e&amp;</div><a>&amp;</a>"},
      {"names lowered into copies", "<DIV><A>x</A><Div><a></a></Div></DIV><div>"},
      {"implicit closes and stray ends", "<ul><li>a<li><div>b</ul></span><div><p>c<p>d</div>"},
      {"nested divs, a in a", "<div><div><a><a>x</a><div></div></a></div><div>y</div></div><a>"},
      {"mismatched end tags",
       "<div><span><div>a</p></span>b</div><div><i><div></b></i></div></div>c<div></div>"},
      {"void elements", "<div><br><img><div></div><hr></hr><input><div>x</div></div><br>"},
      {"a lone top-level element", "<div><div><a></a></div><div></div></div>"},
      {"a lone element that ends the page open", "<div><div><a>x<div>"},
      {"childless last children", "<div><div></div></div><div><p><div></div></p></div>"},
      {"text joined around references",
       "<div>a&amp;<div>b&lt;c</div>&gt;d&amp;e<div></div>&amp;</div>f&amp;<div>&lt;</div>"},
      {"many chunks", chunks},
  };
  for (const Case& c : cases) {
    Document doc = document::parseDocument(c.page);
    EXPECT_TRUE(listsAnswer(doc)) << c.what;
    const std::vector<const Node*> all = elementsOf(doc.root);
    for (std::size_t k = 0; k < all.size(); ++k) {
      // Of a large page, the root and a spread of others.
      if (all.size() > 500 && k % 97 != 0) continue;
      const Node* start = all[k];
      for (std::string_view tag : {"div", "a", "p", "nothing"}) {
        ASSERT_EQ(document::findElements(start, tag), byLinks(start, tag))
            << c.what << ", from " << start->tagName() << ", for " << tag;
      }
    }
  }
}

// A page's tree changed by hand is searched as it stands.
TEST(FindElements, FindsWhatWasAddedToAPageByHand) {
  Document doc = document::parseDocument("<body><div><a>1</a></div><p></p><div>2</div></body>");
  Node* body = doc.root;
  Node* first = body->firstChild();
  ASSERT_EQ(first->tagName(), "div");
  document::appendChild(first, doc.makeElement("a"));
  document::appendChild(body, doc.makeElement("div"));
  EXPECT_EQ(document::findElements(body, "a"), byLinks(body, "a"));
  EXPECT_EQ(document::findElements(body, "div"), byLinks(body, "div"));
  EXPECT_EQ(document::findElements(body, "a").size(), 2u);
  EXPECT_EQ(document::findElements(body, "div").size(), 3u);
  // A node made but not linked is in no tree.
  doc.makeElement("div");
  EXPECT_EQ(document::findElements(body, "div").size(), 3u);
}

// The reader's list of divs tells the tree as it was read: a change to the
// links anywhere in the Document, even between nodes made after the parse,
// leaves every later search to the walk.
TEST(FindElements, LeavesAChangedPageToTheWalk) {
  const char* page = "<body><div><div>1</div></div><p></p><div>2</div></body>";
  struct Case {
    const char* what;
    std::function<void(Document&)> change;
    std::size_t divs;
  };
  const Case cases[] = {
      {"a div appended below the root",
       [](Document& doc) { document::appendChild(doc.root, doc.makeElement("div")); }, 4},
      {"a parsed div moved to a new element",
       [](Document& doc) { document::appendChild(doc.makeElement("div"), doc.root->lastChild()); },
       3},
      {"two new nodes linked",
       [](Document& doc) { document::appendChild(doc.makeElement("b"), doc.makeText("x")); }, 3},
  };
  for (const Case& c : cases) {
    Document doc = document::parseDocument(page);
    ASSERT_TRUE(listsAnswer(doc));
    ASSERT_EQ(document::findElements(doc.root, "div").size(), 3u);
    c.change(doc);
    EXPECT_FALSE(listsAnswer(doc)) << c.what;
    EXPECT_EQ(document::findElements(doc.root, "div"), byLinks(doc.root, "div")) << c.what;
    EXPECT_EQ(document::findElements(doc.root, "div").size(), c.divs) << c.what;
  }
}

// A table read through scratch is the one attributesOf would build, and the
// tree keeps nothing of it: the next read takes its room.
TEST(ReadAttributes, BuildsInScratchWhatAttributesOfWouldKeep) {
  std::string many = "<span";
  for (int i = 0; i < 50; ++i) many += " k" + std::to_string(i) + "=" + std::to_string(i);
  const std::string page = "<div class=\"a b\" id=x><a href=\"p?a=1&amp;b=2\" title=t>go</a>" +
                           many + " k7=again></span><p></p><i CLASS=u class=l></i></div>";
  const Document kept = document::parseDocument(page);
  const Document read = document::parseDocument(page);
  const std::vector<const Node*> keptElements = elementsOf(kept.root);
  const std::vector<const Node*> readElements = elementsOf(read.root);
  ASSERT_EQ(keptElements.size(), readElements.size());
  const std::size_t before = read.bytesReserved();
  document::AttributeScratch tables, below;
  for (std::size_t i = 0; i < readElements.size(); ++i) {
    const document::AttributeTable* table = document::readAttributes(readElements[i], tables);
    const document::AttributeTable* own = document::attributesOf(keptElements[i]);
    EXPECT_EQ(document::renderTable(table), document::renderTable(own)) << i;
    EXPECT_EQ(document::count(table), document::count(own)) << i;
    std::string markup;
    document::renderNodeInto(markup, readElements[i], table, below);
    EXPECT_EQ(markup, document::renderNode(keptElements[i])) << i;
  }
  EXPECT_EQ(document::lookup(document::readAttributes(readElements[1], tables), "href"),
            "p?a=1&b=2");
  EXPECT_EQ(read.bytesReserved(), before);

  // A table the tree holds already is read in place: one kept after the
  // parse, and one set by a builder.
  const document::AttributeTable* built = document::attributesOf(readElements[1]);
  EXPECT_EQ(document::readAttributes(readElements[1], tables), built);

  Trees t;
  Node* a = t.el("a");
  document::AttributeTable* table = t.doc.newAttributeTable();
  document::setAttributes(a, table);
  EXPECT_EQ(document::readAttributes(a, tables), table);
  EXPECT_EQ(document::readAttributes(t.el("b"), tables), nullptr);
}

// A table read through a scratch answers for its element only until the
// next read with that scratch; builds that check reads fail a later use at
// once instead of answering with the next element's entries.
TEST(ReadAttributes, ATableUsedAfterTheNextReadWithItsScratchFails) {
  if (!SCRAP_CHECKED_SCRATCH) GTEST_SKIP() << "release builds do not check scratch reads";
  const std::string page = "<p><a id=first></a><b id=second></b></p>";
  const Document doc = document::parseDocument(page);
  const Node* a = doc.root->firstChild();
  const Node* b = a->nextSibling();
  document::AttributeScratch scratch, other;
  const document::AttributeTable* first = document::readAttributes(a, scratch);
  EXPECT_EQ(document::lookup(first, "id"), "first");
  const document::AttributeTable* elsewhere = document::readAttributes(a, other);
  const document::AttributeTable* second = document::readAttributes(b, scratch);
  EXPECT_EQ(document::lookup(second, "id"), "second");
  EXPECT_EQ(document::lookup(elsewhere, "id"), "first");
  const std::function<void()> uses[] = {
      [&] { document::containsKey(first, "id"); },
      [&] { document::lookup(first, "id"); },
      [&] { document::count(first); },
      [&] { document::renderTable(first); },
  };
  for (const auto& use : uses) {
    const base::ErrorRecord e = testing_support::raised(use);
    EXPECT_EQ(e.kind, base::kind::AssertionDefect);
    EXPECT_EQ(e.message, base::messageOf(document::failure::staleScratchTable));
  }
}

TEST(Document, KeepCopiesBytes) {
  Document doc;
  std::string source(1000, 'x');
  // A zero byte in the middle shows that the length is taken from the view and not from a
  // terminator.
  source[3] = '\0';
  std::string big(600 * 1024, 'y');  // larger than a block
  std::string_view small = doc.keep(source);
  std::string_view large = doc.keep(big);
  // Overwrites the sources in place at unchanged length, so a view that still pointed into them
  // would now read 'z'.
  source.assign(1000, 'z');
  big.assign(big.size(), 'z');
  EXPECT_EQ(small.size(), 1000u);
  EXPECT_EQ(small[3], '\0');
  EXPECT_EQ(small[999], 'x');
  EXPECT_EQ(large, std::string(600 * 1024, 'y'));
  EXPECT_TRUE(doc.keep("").empty());
}

TEST(Document, MovingKeepsTheNodes) {
  Document doc;
  Node* root = doc.makeElement("html");
  document::appendChild(root, doc.makeText(doc.keep("text")));
  doc.root = root;
  // The move hands over the memory itself, so node addresses stay valid, and the source's root
  // becomes null instead of pointing to nodes it no longer owns.
  Document moved = std::move(doc);
  EXPECT_EQ(moved.root, root);
  EXPECT_EQ(doc.root, nullptr);
  EXPECT_EQ(document::collectText(moved.root), "text");
  // The emptied document holds no memory; assigned to, it is usable again.
  EXPECT_EQ(doc.bytesReserved(), 0u);
  doc = Document();
  EXPECT_EQ(doc.makeElement("p")->tagName(), "p");
}

TEST(Document, ManyNodesAndTables) {
  Document doc;
  Node* root = doc.makeElement("root");
  for (int i = 0; i < 200000; ++i) {
    Node* e = doc.makeElement("e");
    document::AttributeTable* table = doc.newAttributeTable();
    document::setAttributes(e, table);
    // Gives 0 to 4 attributes in turn. The last element has i = 199999, and 199999 % 5 is 4, so it
    // holds k0 to k3, each with the value "199999".
    for (int k = 0; k < i % 5; ++k) {
      document::assign(doc, table, doc.keep(numbered("k", k)), doc.keep(std::to_string(i)));
    }
    document::appendChild(e, doc.makeText("t"));
    document::appendChild(root, e);
  }
  std::vector<Node*> found = document::findElements(root, "e");
  // Has to stop the test on failure, because the lines below index the last element.
  ASSERT_EQ(found.size(), 200000u);
  EXPECT_EQ(document::count(document::attributesOf(found[199999])), 4);
  EXPECT_EQ(document::lookup(document::attributesOf(found[199999]), "k3"), "199999");
  EXPECT_EQ(document::collectText(root).size(), 200000u);
}

// Pages have hundreds of thousands of elements with one to three attributes
// each, so a node and its table must stay small.
TEST(Document, ElementsWithFewAttributesStaySmall) {
  constexpr int kElements = 100000;
  struct Case {
    int attributes;
    std::size_t mostBytesPerElement;
  };
  const char* keys[] = {"href", "class", "title"};
  for (const Case& c : {Case{1, 140}, Case{2, 170}, Case{3, 200}}) {
    Document doc;
    Node* root = doc.makeElement("body");
    for (int i = 0; i < kElements; ++i) {
      Node* e = doc.makeElement("a");
      document::AttributeTable* table = doc.newAttributeTable();
      document::setAttributes(e, table);
      for (int k = 0; k < c.attributes; ++k) document::assign(doc, table, keys[k], "v");
      document::appendChild(root, e);
    }
    // The quotient also carries the body node and any unused rest of reserved memory, spread over
    // all elements. With one attribute the limit of 140 allows about 14 million bytes in total.
    EXPECT_LE(doc.bytesReserved() / kElements, c.mostBytesPerElement) << c.attributes;
  }
}

// A chain of elements nested depth deep, with a text at the bottom.
Node* nested(Document& doc, int depth) {
  // Built from the inside out in a loop, so making a deep tree needs no recursion. The innermost
  // element counts as the first level, hence the loop starts at 1; a depth below 1 still gives one
  // element.
  Node* inner = doc.makeElement("div");
  document::appendChild(inner, doc.makeText("x"));
  for (int i = 1; i < depth; ++i) {
    Node* outer = doc.makeElement("div");
    document::appendChild(outer, inner);
    inner = outer;
  }
  return inner;
}

// Results are discarded because these walks are run only to see them stop the program; the name
// identifies the walk in a failure message.
const std::vector<std::pair<const char*, std::function<void(const Node*)>>> kWalks = {
    {"findElements", [](const Node* n) { (void)document::findElements(n, "div"); }},
    {"collectText", [](const Node* n) { (void)document::collectText(n); }},
    {"renderNode", [](const Node* n) { (void)document::renderNode(n); }},
};

TEST(DeepTrees, WalkWellBelowTheCallDepthLimit) {
  Document doc;
  Node* root = nested(doc, 1500);
  // One less than the depth, since the start itself is not reported.
  EXPECT_EQ(document::findElements(root, "div").size(), 1499u);
  EXPECT_EQ(document::collectText(root), "x");
  std::string markup = document::renderNode(root);
  // Every level but the innermost puts its end tag on a new line, and every
  // level but the outermost its start tag.
  EXPECT_EQ(std::count(markup.begin(), markup.end(), '\n'), 2 * 1499);
  EXPECT_NE(markup.find("<div>x</div>"), std::string::npos);
}

// Searches start from depth frames further down the call chain.
std::vector<Node*> searchBelow(int depth, const Node* start, std::string_view tag) {
  SCRAP_FRAME("searchBelow");
  if (depth == 0) return document::findElements(start, tag);
  SCRAP_LINE();
  return searchBelow(depth - 1, start, tag);
}

// A parsed page of divs nested levels deep, searched from far down the call
// chain: where the walk would reach the call-depth limit, the reader's list
// leaves the search to it, and the run stops with the walk's report.
class DeepPage : public testing::Test {
 protected:
  static constexpr int kLevels = 900;
  DeepPage() {
    for (int i = 0; i < kLevels; ++i) page_ += "<div>";
    page_ += "x";
    doc_ = document::parseDocument(page_);
  }
  // The frames to enter before a search from the page's root may enter levels below it.
  static int framesFor(int levels) {
    const base::CallFrame* top = base::topFrame();
    const int first = top == nullptr ? 0 : top->depth + 1;
    // searchBelow's frames, then findElements', then the walk's.
    return base::kCallDepthLimit - 1 - levels - first - 1;
  }
  std::string page_;
  Document doc_;
};

TEST_F(DeepPage, IsSearchedFromAnyDepthTheWalkReaches) {
  // The innermost div has a text, so the walk enters kLevels - 1 levels below
  // the outermost.
  ASSERT_EQ(doc_.root->tagName(), "div");
  const std::vector<Node*> expected = byLinks(doc_.root, "div");
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(kLevels - 1));
  for (int frames : {0, 500, framesFor(kLevels)})
    EXPECT_EQ(searchBelow(frames, doc_.root, "div"), expected) << frames;
}

using DeepPageDeathTest = DeepPage;
TEST_F(DeepPageDeathTest, StopsWithTheWalksReport) {
  EXPECT_EXIT(searchBelow(framesFor(kLevels - 1), doc_.root, "div"), testing::ExitedWithCode(1),
              "call depth limit reached");
}

TEST(DeepTreesDeathTest, StopWithTheCallDepthReport) {
  Document doc;
  Node* root = nested(doc, 3000);
  for (const auto& [name, walk] : kWalks) {
    // Each walk runs in a child process, so its exit leaves the test program running for the next
    // one. It must end with status 1 and print the message to standard error.
    EXPECT_EXIT(walk(root), testing::ExitedWithCode(1), "call depth limit reached") << name;
  }
}

}  // namespace
