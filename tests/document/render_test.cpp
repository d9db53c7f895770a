/*
 * Builds small trees by hand with Trees and compares what they render to, byte for byte, with a
 * full expected string. Whole nodes go through renderNode, appended output through renderNodeInto,
 * and attribute tables through renderTable, which takes the table that attributesOf reads from an
 * element. A changed space or line feed therefore fails a row. Every row gets its own Trees, so no
 * row sees nodes made for another.
 */
#include "document/render.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

#include "support/tree_builder.h"

namespace {

using document::Document;
using document::Node;

using testing_support::Attributes;
using testing_support::Trees;

TEST(RenderNode, WritesMarkupByteForByte) {
  // The tree is given as a function because its nodes come from the Trees that the loop makes for
  // the row. Returning nullptr stands for an absent node, which renders as nothing.
  struct Case {
    const char* what;
    std::function<Node*(Trees&)> tree;
    std::string expected;
  };
  const Case cases[] = {
      {"attributes in slot order, childless",
       [](Trees& t) {
         // The table's slots decide the order, not the braces: id is given first, yet class is
         // written first.
         return t.el("div", {{"id", "a"}, {"class", "b"}}, {});
       },
       R"(<div class="b" id="a" />)"},
      {"element children on their own lines",
       [](Trees& t) {
         return t.el("div", {t.el("p", {t.text("a")}), t.el("p", {t.text("b")})});
       },
       "<div>\n  <p>a</p>\n  <p>b</p>\n</div>"},
      {"escaping in text and values",
       [](Trees& t) {
         // Quotes are escaped in values and apostrophes in text, while an ampersand is escaped in
         // both. The link follows text directly, so no spaces come before it.
         return t.el("div", {{"class", "x"}},
                     {t.text("hi "), t.el("a", {{"href", "u?a=1&b=\"2\""}}, {t.text("it's <x>")})});
       },
       R"(<div class="x">hi <a href="u?a=1&amp;b=&quot;2&quot;">it&apos;s &lt;x&gt;</a></div>)"},
      {"indent spaces without line feeds inside text",
       [](Trees& t) {
         // A text child anywhere in li turns off its line feeds, even for the b that comes before
         // the text. The b gets two spaces, the indent of li itself, where title in the html case
         // below gets four at the same depth.
         return t.el("ul", {t.el("li", {t.el("b", {t.text("x")}), t.text("y")}),
                            t.el("li", {t.text("z")})});
       },
       "<ul>\n  <li>  <b>x</b>y</li>\n  <li>z</li>\n</ul>"},
      {"comment and cdata follow directly",
       [](Trees& t) {
         // Neither a comment nor cdata counts as text here, so the end tag still moves to a new
         // line. Only the comment's bytes are escaped.
         return t.el("div", {t.comment("note & c"), t.cdata("raw <x>")});
       },
       "<div><!-- note &amp; c --><![CDATA[raw <x>]]>\n</div>"},
      {"whitespace text suppresses line feeds",
       [](Trees& t) {
         // Text made of white space counts as text: the line feeds inside body are the two text
         // nodes themselves, and the div is not indented.
         return t.el("html",
                     {t.el("head", {t.el("title", {t.text("T")})}),
                      t.el("body", {t.text("\n"), t.el("div", {t.text("x")}), t.text("\n")})});
       },
       "<html>\n  <head>\n    <title>T</title>\n  </head>\n  "
       "<body>\n<div>x</div>\n</body>\n</html>"},
      {"nested element keeps its indent spaces",
       [](Trees& t) {
         return t.el("div", {t.el("section", {t.el("b", {t.text("x")}), t.text("t")})});
       },
       "<div>\n  <section>  <b>x</b>t</section>\n</div>"},
      {"childless elements close themselves",
       [](Trees& t) {
         return t.el("div", {t.el("p"), t.comment("c"), t.el("p")});
       },
       "<div>\n  <p /><!-- c -->\n  <p />\n</div>"},
      {"apostrophe stays in values",
       [](Trees& t) {
         return t.el("p", {{"title", "a'b \"c\" <d>"}}, {t.text("x")});
       },
       R"(<p title="a'b &quot;c&quot; &lt;d&gt;">x</p>)"},
      {"empty text child", [](Trees& t) { return t.el("p", {t.text("")}); }, "<p></p>"},
      {"only a directly following element skips its indent",
       [](Trees& t) {
         return t.el(
             "ul", {t.el("li", {t.text("a"), t.el("b", {t.text("x")}), t.el("i", {t.text("y")})})});
       },
       "<ul>\n  <li>a<b>x</b>  <i>y</i></li>\n</ul>"},
      {"empty and absent tables add nothing",
       [](Trees& t) {
         return t.el("div", {t.el("p", {}, {}), t.el("p")});
       },
       "<div>\n  <p />\n  <p />\n</div>"},
      {"tag, key and cdata unescaped; other bytes copied",
       [](Trees& t) {
         return t.el("x&y", {{"k<", "\t\n\xC3\xA9"}}, {t.cdata("&<>\"'"), t.comment("'\xFF\n")});
       },
       "<x&y k<=\"\t\n\xC3\xA9\"><![CDATA[&<>\"']]><!-- &apos;\xFF\n -->\n</x&y>"},
      {"text node alone", [](Trees& t) { return t.text("a & 'b'"); }, "a &amp; &apos;b&apos;"},
      {"escapes past the first sixteen bytes, and adjacent ones",
       [](Trees& t) {
         // In the value the quote is the sixteenth byte; in the text the ampersand is the
         // seventeenth, with another escaped byte right behind it. Specials thus fall on both
         // sides of a sixteen-byte boundary.
         return t.el("p", {{"t", "0123456789abcde\"f'g>"}}, {t.text("0123456789abcdef&<x'")});
       },
       R"(<p t="0123456789abcde&quot;f'g&gt;">0123456789abcdef&amp;&lt;x&apos;</p>)"},
      {"comment alone", [](Trees& t) { return t.comment("c"); }, "<!-- c -->"},
      {"cdata alone", [](Trees& t) { return t.cdata("<d>"); }, "<![CDATA[<d>]]>"},
      {"absent node", [](Trees&) { return nullptr; }, ""},
  };
  for (const Case& c : cases) {
    Trees t;
    EXPECT_EQ(document::renderNode(c.tree(t)), c.expected) << c.what;
  }
}

// What the string already holds stays and has no effect on the layout: the div starts right after
// the colon, and p is indented by two as it would be alone.
TEST(RenderNode, AppendsToTheGivenOutput) {
  Trees t;
  std::string out = "before:";
  document::renderNodeInto(out, t.el("div", {t.el("p")}));
  EXPECT_EQ(out, "before:<div>\n  <p />\n</div>");
}

TEST(RenderTable, WritesABraceListInSlotOrder) {
  struct Case {
    const char* what;
    Attributes attributes;
    std::string expected;
  };
  for (const Case& c : {
           Case{"empty", {}, "{:}"},
           Case{"slot order", {{"id", "a"}, {"class", "b"}}, "{class: b, id: a}"},
           Case{"values as they are",
                {{"id", "x"}, {"class", "css-1d60yla ehesakb4"}},
                "{class: css-1d60yla ehesakb4, id: x}"},
           Case{"empty value", {{"k", ""}}, "{k: }"},
           Case{"empty key", {{"", "v"}}, "{: v}"},
           Case{"no escaping", {{"title", "\"<&>'"}}, "{title: \"<&>'}"},
       }) {
    Trees t;
    Node* e = t.el("e", c.attributes, {});
    EXPECT_EQ(document::renderTable(document::attributesOf(e)), c.expected) << c.what;
  }
  // A null table reads the same as an empty one.
  EXPECT_EQ(document::renderTable(nullptr), "{:}");
}

}  // namespace
