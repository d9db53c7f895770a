#include "document/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "document/attribute_table.h"
#include "document/render.h"
#include "support/tree_builder.h"

namespace document {
namespace {

using namespace std::string_literals;

std::string shown(std::string_view bytes) {
  std::string out = "\"";
  for (char c : bytes) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        out += "\\0";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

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

struct Case {
  std::string page;
  std::string tree;
};

void expectTrees(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(tree(c.page), c.tree) << "page: " << shown(c.page);
}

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
  });
  // The end of input inside an attribute list stores an empty key.
  Document cut = parseDocument(R"(<a href="x")");
  EXPECT_EQ(renderTable(attributesOf(cut.root)), "{: , href: x}");
  Document doc = parseDocument(R"(<DIV CLASS="a"></DIV>)");
  EXPECT_TRUE(containsKey(attributesOf(doc.root), "CLASS"));
  EXPECT_FALSE(containsKey(attributesOf(doc.root), "class"));
}

TEST(ReaderTest, TextNodes) {
  expectTrees({
      {"Tom &amp; Jerry", R"("Tom & Jerry")"},
      {"\n  Hello", R"("\n  Hello")"},
      {"a&madeup;b", R"("ab")"},
      {"<b>&#60;i&#62;&nbsp;</b>", "b(\"<i>\xC2\xA0\")"},
      {"<p>a&amp;<i>b</i>&lt;c</p>", R"(p("a&" i("b") "<c"))"},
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
  });
}

TEST(ReaderTest, ModerateNestingReads) {
  std::string page;
  for (int i = 0; i < 400; ++i) page += "<div>";
  Document doc = parseDocument(page);
  int depth = 0;
  for (const Node* n = doc.root; n != nullptr; n = n->firstChild()) ++depth;
  EXPECT_EQ(depth, 400);
}

// Nodes go to a region sized from the page before reading; pages that make a
// node of every byte or two must still fit it.
TEST(ReaderTest, DensestPagesFit) {
  constexpr std::size_t kUnits = 100000;
  struct Case {
    std::string unit;
    std::size_t nodesPerUnit;
  };
  for (const Case& c : {Case{"a<b/>", 2}, Case{"<br a>", 1}, Case{"<p a>", 1}, Case{"<b/>", 1}}) {
    std::string page;
    for (std::size_t i = 0; i < kUnits; ++i) page += c.unit;
    Document doc = parseDocument(page);
    std::size_t nodes = 0;
    for (const Node* n = doc.root; n != nullptr; n = n->lastChild()) nodes += childCount(n);
    EXPECT_EQ(nodes, kUnits * c.nodesPerUnit) << c.unit;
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
  Document doc = parseDocument(page + "</p>");
  ASSERT_EQ(childCount(doc.root), 1u);
  EXPECT_EQ(doc.root->firstChild()->text(), text);
}

TEST(ReaderDeathTest, DeepNestingStopsAtTheCallDepthLimit) {
  std::string page;
  for (int i = 0; i < 3000; ++i) page += "<div>";
  EXPECT_EXIT(parseDocument(page), testing::ExitedWithCode(1), "call depth limit reached");
}

}  // namespace
}  // namespace document
