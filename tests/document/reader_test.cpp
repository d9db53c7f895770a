#include "document/reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "document/attribute_table.h"
#include "document/failures.h"
#include "document/render.h"
#include "support/raised.h"
#include "support/text.h"
#include "support/tree_builder.h"

namespace document {

// For readable failures: the offset and the diagnostic's words.
void PrintTo(const ReadDiagnostic& diagnostic, std::ostream* out) {
  *out << "(" << diagnostic.position << ", " << diagnosticMessage(diagnostic.code) << ")";
}

namespace {

using namespace std::string_literals;

using testing_support::shown;

// One word per node, so that every text node boundary shows: an element is
// its tag, then [key="value" ...] in slot order when it has a table, then
// (children) when it has any; text is quoted.
void dump(std::string& out, const Node* node) {
  switch (node->kind()) {
    case NodeKind::Text:
      out += shown(node->text());
      return;
    case NodeKind::Comment:
      out += "comment" + shown(node->text());
      return;
    case NodeKind::CData:
      out += "cdata" + shown(node->text());
      return;
    case NodeKind::Element:
      break;
  }
  out += node->tagName();
  if (const AttributeTable* table = attributesOf(node)) {
    out += '[';
    bool first = true;
    for (AttributeEntry entry : entries(table)) {
      if (!first) out += ' ';
      first = false;
      out += entry.key;
      out += '=';
      out += shown(entry.value);
    }
    out += ']';
  }
  if (node->firstChild() == nullptr) return;
  out += '(';
  for (const Node* child : children(node)) {
    if (child != node->firstChild()) out += ' ';
    dump(out, child);
  }
  out += ')';
}

std::string tree(std::string_view page) {
  Document doc = parseDocument(page);
  std::string out;
  dump(out, doc.root);
  return out;
}

struct TreeCase {
  std::string page;
  std::string tree;
};

void expectTrees(const std::vector<TreeCase>& cases) {
  for (const TreeCase& c : cases) EXPECT_EQ(tree(c.page), c.tree) << "page: " << shown(c.page);
}

// The tree points into the page, so a temporary string is refused at compile time.
template <typename Page>
concept Readable = requires(Page&& page) {
  parseDocument(std::forward<Page>(page));
};
static_assert(Readable<std::string&>);
static_assert(Readable<const std::string&>);
static_assert(Readable<std::string_view>);
static_assert(Readable<const char (&)[3]>);
static_assert(!Readable<std::string>);

TEST(ReaderTest, TheRoot) {
  expectTrees({
      {"", "document"},
      {"Not found", R"("Not found")"},
      {"<!-- only -->", R"(comment" only ")"},
      {"<!DOCTYPE html><html><body>x</body></html>", R"(html(body("x")))"},
      {"<!DOCTYPE html>\n<html></html>", R"(document("\n" html))"},
      {"<!DOCTYPE html><html></html>\n", R"(document(html "\n"))"},
      {"<?xml version=\"1.0\"?><!DOCTYPE html><html></html>", "html"},
      {"\xEF\xBB\xBF<html></html>", "html"},
      {"<p>a</p><p>b</p>", R"(document(p("a") p("b")))"},
      {"</x>a", R"("a")"},
      {"a</x></y>b", R"("ab")"},
  });
}

TEST(ReaderTest, NamesAndAttributes) {
  expectTrees({
      {R"(<DIV CLASS="a">x</DIV>)", R"(div[CLASS="a"]("x"))"},
      {"<Svg:Rect>", "svg:rect"},
      {"<p>x</p>", R"(p("x"))"},
      {"<input disabled>", R"(input[disabled=""])"},
      {"<a class=a class=b>", R"(a[class="b"])"},
      {R"(<a title="Tom & Jerry" href="x">y</a>)", R"(a[title="Tom & Jerry"]("href=\"x\">y"))"},
      {R"(<a href="x")", R"(a[="" href="x"])"},
      {R"(<a b="1"/c>)", R"(a[b="1"]("c>"))"},
      {R"(<a t=" x "><b t="&lt;&#65;&eacute;">)", R"(a[t=" x"](b[t="<Aeacute"]))"},
      {"<a href=\"x\"/>y", R"(document(a[href="x"] "y"))"},
      // A NUL byte ends the input, also for a table built after the parse.
      {"<a b=\"x\0y\">z"s, R"(a[b="x"])"},
      {"<A B=c\0 d=e>"s, R"(a[="" B="c"])"},
  });
  // The end of input inside an attribute list stores an empty key.
  Document cut = parseDocument(R"(<a href="x")");
  EXPECT_EQ(renderTable(attributesOf(cut.root)), "{: , href: x}");
  Document doc = parseDocument(R"(<DIV CLASS="a"></DIV>)");
  EXPECT_TRUE(containsKey(attributesOf(doc.root), "CLASS"));
  EXPECT_FALSE(containsKey(attributesOf(doc.root), "class"));
  // A table is built once, on first use, and then stays the element's own.
  EXPECT_EQ(attributesOf(doc.root), attributesOf(doc.root));
}

// The table of an element's first start tag as assigning each attribute
// token of a tokenizer builds it, in the tokenizer's order.
std::string tokenTable(std::string_view page) {
  Document doc;
  AttributeTable* table = doc.newAttributeTable();
  MarkupTokenizer t = openTokenizer(page);
  t.nextToken();
  for (t.nextToken(); t.tokenKind() == TokenKind::AttributeToken; t.nextToken()) {
    const std::string_view value = t.tokenValue();
    assign(doc, table, t.tokenData(), t.valueTransient() ? doc.keep(value) : value);
  }
  return renderTable(table);
}

// A table built after the parse reads most lists without a tokenizer and
// stores short ones at once; it must hold what the tokens say, in the same
// slots, wherever the quick reading hands over to the tokenizer.
TEST(ReaderTest, TablesBuiltAfterTheParseHoldTheTokensAttributes) {
  std::string many = "<a";
  for (int i = 0; i < 40; ++i) many += " k" + std::to_string(i) + "=\"v" + std::to_string(i) + '"';
  const std::string pages[] = {
      R"(<a href="x" title='y'>z</a>)",
      R"(<a href="x"/>)",
      R"(<a HREF='x' Id=y>)",
      R"(<a class="  css-1d60yla  ehesakb4 " id="b">)",
      "<a t=\"\r\n\tx\r\ny\t\" u=\"v\">",
      R"(<a t="x &amp; y" u='a&b' v="&">)",
      R"(<a t="" u="it's" v='say "hi"'>)",
      R"(<a class=a class=b>)",
      R"(<a c="1" d="2" c="3">)",
      R"(<a b="1"/c>)",
      R"(<a b="1" 2>)",
      R"(<a b="1" t="x)",
      R"(<a b="1" t="x  )",
      R"(<a href="x")",
      "<a b=\"1\" href=\"x\0\">"s,
      "<input disabled />",
      R"(<a b="1" t = 'x' >)",
      many,
      many + R"( k3="again">)",
  };
  for (const std::string& page : pages) {
    Document doc = parseDocument(page);
    const Node* element = doc.root->tagName() == "document" ? doc.root->firstChild() : doc.root;
    AttributeScratch scratch;
    EXPECT_EQ(renderTable(readAttributes(element, scratch)), tokenTable(page))
        << "page: " << shown(page);
    EXPECT_EQ(renderTable(attributesOf(element)), tokenTable(page)) << "page: " << shown(page);
  }
}

TEST(ReaderTest, TextNodes) {
  expectTrees({
      {"Tom &amp; Jerry", R"("Tom & Jerry")"},
      {"\n  Hello", R"("\n  Hello")"},
      {"a&madeup;b", R"("ab")"},
      {"<b>&#60;i&#62;&nbsp;</b>", R"(b("<i>\xC2\xA0"))"},
      {"<p>a&amp;<i>b</i>&lt;c</p>", R"(p("a&" i("b") "<c"))"},
      // Text the join takes out of the page keeps its place after a sibling.
      {"<p><i>b</i>x&amp;y<i>c</i></p>", R"(p(i("b") "x&y" i("c")))"},
      {"<b>x</b>y&amp;z", R"(document(b("x") "y&z"))"},
      {"<ul>\n  <li>x</li>\n</ul>", R"(ul("\n  " li("x") "\n"))"},
      {"<p>a\r\nb<i>c\rd</i></p>", R"(p("a\nb" i("c\nd")))"},
      {"<p>a<!-- c --><![CDATA[d]]><?pi x?><!x>b</p>", R"(p("a" comment" c " cdata"d" "b"))"},
      {"<script>x=a<b;</script>", R"(script("x=a" b(";")))"},
      {"<div><p>a\0</p>b</div>"s, R"(div(p("a")))"},
  });
}

TEST(ReaderTest, VoidAndEmptyElements) {
  expectTrees({
      {"<br>x", R"(document(br "x"))"},
      {"<BR/>x", R"(document(br "x"))"},
      {"<br></br>x", R"(document(br "x"))"},
      {"<p>a<br>b<img src=i>c<meta></p>", R"(p("a" br "b" img[src="i"] "c" meta))"},
      {"<div/>x", R"(document(div "x"))"},
      {"<embed>x</embed>", R"(embed("x"))"},
  });
}

TEST(ReaderTest, ImplicitCloses) {
  expectTrees({
      {"<ul><li>a<li>b</ul>", R"(ul(li("a") li("b")))"},
      {"<p>a<div>b</div></p>", R"(p("a" div("b")))"},
      {"<tr><td>1<td>2</tr>", R"(tr(td("1") td("2")))"},
      {"<tr><td>1<TH>2", R"(tr(td("1") th("2")))"},
      {"<table><tr><td>1<tr><td>2</table>", R"(table(tr(td("1")) tr(td("2"))))"},
      {"<form><input>Name<input></form>", R"(form(input("Name") input))"},
      {"<li><p>a<li>b", R"(document(li(p("a")) li("b")))"},
      {"<p>a<P>b", R"(document(p("a") p("b")))"},
      {"<dl><dt>a<dd>b<dt>c</dl>", R"(dl(dt("a") dd("b") dt("c")))"},
      {"<select><option>a<option>b</select>", R"(select(option("a") option("b")))"},
      {"<optgroup>a<optgroup>b", R"(document(optgroup("a") optgroup("b")))"},
      {"<p>a<ul><li>b</ul>", R"(p("a" ul(li("b"))))"},
  });
}

TEST(ReaderTest, EndTags) {
  expectTrees({
      {"<DIV>x</div>", R"(div("x"))"},
      {"<div>x</DIV>", R"(div("x"))"},
      {"<ul><li>a<li>b</ul><p>x</p>", R"(ul(li("a") li("b") "x"))"},
      {"<a><b>x</c> </d></b>y</a>", R"(a(b("x") "y"))"},
      {"<a><b>x</c>lost</a>", R"(a(b("x")))"},
      {"<p>a</>b</p>", R"(document(p("a") "b"))"},
      {"<div><span>x</div></span>y", R"(div(span("x") "y"))"},
      // End tags after a text, which the reader looks for in the bytes: names
      // that differ only in length, a long name, a blank before the '>'.
      {"<ab>x</a>y</ab>", R"(ab("x"))"},
      {"<a>x</ab>y</a>", R"(a("x"))"},
      {"<blockquote> </blockquote>x", R"(document(blockquote(" ") "x"))"},
      {"<blockquote> </blockquotf>x", R"(blockquote(" "))"},
      {"<b>x</b >y", R"(document(b("x") "y"))"},
      // Start tags after a text, which the reader also looks for: names
      // that begin with a capital or another name byte, and a tag cut short.
      {"<p>a<B>x</b>y</p>", R"(p("a" b("x") "y"))"},
      {"<p>a<_b>x</_b></p>", R"(p("a" _b("x")))"},
      {"<p>a<1>b</p>", R"(p("a<1>b"))"},
      {"<p>a<b", R"(p("a" b))"},
  });
}

TEST(ReaderTest, DiagnosticsSayWhereTheMarkupWasRepaired) {
  using enum Diagnostic;
  struct Case {
    std::string page;
    std::vector<ReadDiagnostic> diagnostics;
  };
  const Case cases[] = {
      {"<p>a</p>", {}},
      {"<p>a", {{4, CloseTagExpected}}},
      // The top level reads a stray end tag twice before passing over it.
      {"</x>a", {{4, UnexpectedEndTag}, {4, UnexpectedEndTag}}},
      {"<p>a < b</p>", {{6, NameExpected}}},
      // At the top level an error token that follows a token consumes
      // nothing, so it is passed over unread.
      {"a < b", {}},
      // The later of two diagnostics before the error token is the one kept;
      // a missing semicolon alone records nothing.
      {"<p>& x</p>", {{4, SemicolonExpected}}},
      {"&lt x", {}},
      {"<a b/c>", {{4, EqualsExpected}, {7, CloseTagExpected}}},
      {"<ul><li>a<li>b</ul>",
       {{13, CloseTagExpected}, {19, CloseTagExpected}, {19, CloseTagExpected}}},
      // The start tag that stops the search after a mismatched end tag is
      // lost, and its attribute list is left outside any tag.
      {"<b></c><i x=1>", {{7, CloseTagExpected}, {13, TagExpected}, {14, TagExpected}}},
      // An end tag cut short, and one after an error that follows a text.
      {"<b>x</b", {{7, GreaterThanExpected}}},
      {"<b>&</b>", {{4, SemicolonExpected}}},
      {"<b>x<i", {{6, GreaterThanExpected}, {6, CloseTagExpected}, {6, CloseTagExpected}}},
      // Attribute lists whose plain attributes the reader passes over
      // before the one that records.
      {R"(<a x="1" y='2' /z>b)", {{16, GreaterThanExpected}, {19, CloseTagExpected}}},
      {R"(<a x="1" y z='2'>b)", {{18, CloseTagExpected}}},
      {R"(<a x="1" y="&q" z="3">)", {{22, CloseTagExpected}}},
      {R"(<a x="1"y="2">b)", {{15, CloseTagExpected}}},
      {R"(<a x="1" y="2)", {{13, QuoteExpected}, {13, CloseTagExpected}}},
  };
  for (const Case& c : cases) {
    std::vector<ReadDiagnostic> diagnostics;
    parseDocument(c.page, &diagnostics);
    EXPECT_EQ(diagnostics, c.diagnostics) << "page: " << shown(c.page);
  }
}

// depth div start tags, none of them closed.
std::string nestedDivs(int depth) {
  std::string page;
  for (int i = 0; i < depth; ++i) page += "<div>";
  return page;
}

TEST(ReaderTest, ModerateNestingReads) {
  const std::string page = nestedDivs(400);
  Document doc = parseDocument(page);
  int depth = 0;
  for (const Node* n = doc.root; n != nullptr; n = n->firstChild()) ++depth;
  EXPECT_EQ(depth, 400);
}

// Nodes go to a region sized from the page before reading; pages that make a
// node of every byte or two must still fit it.
TEST(ReaderTest, DensestPagesFit) {
  constexpr std::size_t kUnits = 100000;
  struct DenseUnit {
    std::string unit;
    std::size_t nodesPerUnit;
  };
  for (const DenseUnit& c : {DenseUnit{"a<b/>", 2}, DenseUnit{"<br a>", 1}, DenseUnit{"<p a>", 1},
                             DenseUnit{"<b/>", 1}}) {
    std::string page;
    for (std::size_t i = 0; i < kUnits; ++i) page += c.unit;
    Document doc = parseDocument(page);
    std::size_t nodes = 0;
    for (const Node* n = doc.root; n != nullptr; n = n->lastChild()) nodes += childCount(n);
    EXPECT_EQ(nodes, kUnits * c.nodesPerUnit) << c.unit;
  }
}

// An element read without children gives back the room of its child link, so
// a page of empty elements costs 12 bytes per element, not 16.
TEST(ReaderTest, ChildlessElementsTakeTheNodeHeadAlone) {
  constexpr std::size_t kUnits = 100000;
  struct Case {
    std::string unit;
    std::string shownTwice;
    double bytesPerUnit;
  };
  for (const Case& c : {Case{"<b></b>", "document(b b)", 12}, Case{"<br>", "document(br br)", 12},
                        Case{"<b a=1></b>", R"(document(b[a="1"] b[a="1"]))", 12},
                        Case{"<b>x</b>", R"(document(b("x") b("x")))", 28},
                        Case{"<b><i></i></b>", "document(b(i) b(i))", 28}}) {
    const std::string twice = c.unit + c.unit;
    std::string out;
    dump(out, parseDocument(twice).root);
    EXPECT_EQ(out, c.shownTwice) << c.unit;
    std::string page;
    for (std::size_t i = 0; i < kUnits; ++i) page += c.unit;
    const Document doc = parseDocument(page);
    EXPECT_LE(static_cast<double>(doc.bytesReserved()) / kUnits, c.bytesPerUnit + 0.5) << c.unit;
  }
}

// Adjacent text is joined into one node as the page is read. Rendering and
// collected text must come out as they do for the same tree with one text node
// per token, which is built here by hand.
TEST(ReaderTest, JoinedTextRendersAsSeparateNodes) {
  using testing_support::Trees;
  struct Case {
    std::string page;
    Node* (*separate)(Trees&);
  };
  const Case cases[] = {
      {"<p>a&amp;b&lt;&gt;</p>",
       [](Trees& t) {
         return t.el("p", {t.text("a"), t.text("&"), t.text("b"), t.text("<"), t.text(">")});
       }},
      {"<ul>\n  &amp;<li>x&quot;</li>&madeup;\n</ul>",
       [](Trees& t) {
         return t.el("ul", {t.text("\n  "), t.text("&"), t.el("li", {t.text("x"), t.text("\"")}),
                            t.text("\n")});
       }},
      {"<div>&lt;<!-- c -->&gt;<b>&amp;&amp;</b><i></i>&nbsp; </div>",
       [](Trees& t) {
         return t.el("div", {t.text("<"), t.comment(" c "), t.text(">"),
                             t.el("b", {t.text("&"), t.text("&")}), t.el("i"), t.text("\xC2\xA0"),
                             t.text(" ")});
       }},
      {"<div><p>&#60;&#62;</p>\n<p>x</p></div>",
       [](Trees& t) {
         return t.el("div", {t.el("p", {t.text("<"), t.text(">")}), t.text("\n"),
                             t.el("p", {t.text("x")})});
       }},
  };
  for (const Case& c : cases) {
    Document doc = parseDocument(c.page);
    Trees t;
    const Node* separate = c.separate(t);
    EXPECT_EQ(renderNode(doc.root), renderNode(separate)) << c.page;
    EXPECT_EQ(collectText(doc.root), collectText(separate)) << c.page;
  }
  // A run of references is one node, however long: this one outgrows the
  // arena's blocks and its own first mapping.
  constexpr int kPairs = 400000;
  std::string page = "<p>";
  std::string text;
  for (int i = 0; i < kPairs; ++i) {
    page += i % 1000 == 0 ? "&amp;x&lt;" : "&amp;&lt;";
    text += i % 1000 == 0 ? "&x<" : "&<";
  }
  page += "</p>";
  Document doc = parseDocument(page);
  ASSERT_EQ(childCount(doc.root), 1u);
  EXPECT_EQ(doc.root->firstChild()->text(), text);
}

// A text node keeps the page's bytes however long it grows: here a run of
// words and blanks joins past what a node can count in its own bits.
TEST(ReaderTest, TextLongerThanANodesLengthBitsStaysWhole) {
  constexpr std::size_t kBytes = (std::size_t{1} << 27) + 5;
  std::string page;
  page.reserve(kBytes);
  while (page.size() + 3 <= kBytes) page += "ab ";
  page.resize(kBytes, 'z');
  Document doc = parseDocument(page);
  ASSERT_EQ(doc.root->kind(), NodeKind::Text);
  EXPECT_EQ(doc.root->text().data(), page.data());
  EXPECT_EQ(doc.root->text().size(), page.size());
}

// A text that ends the page is printed from the page's last bytes: the page
// lies in an allocation of exactly its size, so that the sanitizer reports a
// read past its end.
TEST(ReaderTest, TextEndingThePagePrintsWhole) {
  const struct {
    std::string page;
    std::string printed;
  } cases[] = {
      {"Not found", "Not found"},
      {"<p>a</p>tail", "<document><p>a</p>tail</document>"},
      {"<div><b>x", "<div>\n  <b>x</b>\n</div>"},
      {"<p>a &lt;", "<p>a &lt;</p>"},
      {"<p>x</p>\n", "<document><p>x</p>\n</document>"},
  };
  for (const auto& c : cases) {
    const auto bytes = std::make_unique<char[]>(c.page.size());
    std::memcpy(bytes.get(), c.page.data(), c.page.size());
    const std::string_view page(bytes.get(), c.page.size());
    Document doc = parseDocument(page);
    EXPECT_EQ(renderNode(doc.root), c.printed) << shown(c.page);
  }
}

// A parsed tree's lists end where the reader left them, also where a joined
// text took its node's place: children appended later follow it.
TEST(ReaderTest, ChildrenAppendedAfterTheParseFollowTheLastOne) {
  const std::string page = "<div><p>x</p>a&amp;b</div>";
  Document doc = parseDocument(page);
  Node* div = doc.root;
  ASSERT_EQ(div->lastChild()->text(), "a&b");
  appendChild(div, doc.makeText("c"));
  appendChild(div, doc.makeElement("i"));
  appendChild(div->firstChild(), doc.makeText("y"));
  std::string out;
  dump(out, div);
  EXPECT_EQ(out, R"(div(p("x" "y") "a&b" "c" i))");
}

// An element the reader ended without children keeps no room for a child
// link, and appendChild says so in words instead of overwriting the next node.
TEST(ReaderTest, AppendingToAChildlessReadElementIsRefused) {
  const std::string page = "<div><i></i>x</div>";
  Document doc = parseDocument(page);
  Node* i = doc.root->firstChild();
  ASSERT_EQ(i->tagName(), "i");
  const struct {
    Node* parent;
    std::string message;
  } cases[] = {
      {i, base::messageOf(document::failure::childOfChildlessElement, "i")},
      {i->nextSibling(), base::messageOf(document::failure::childOfNonElement)},
  };
  for (const auto& c : cases) {
    const base::ErrorRecord e =
        testing_support::raised([&] { appendChild(c.parent, doc.makeText("y")); });
    EXPECT_EQ(e.kind, base::kind::AssertionDefect);
    EXPECT_EQ(e.message, c.message);
  }
  std::string out;
  dump(out, doc.root);
  EXPECT_EQ(out, R"(div(i "x"))");
}

TEST(ReaderDeathTest, DeepNestingStopsAtTheCallDepthLimit) {
  const std::string page = nestedDivs(3000);
  EXPECT_EXIT(parseDocument(page), testing::ExitedWithCode(1), "call depth limit reached");
}

}  // namespace
}  // namespace document
