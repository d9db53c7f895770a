/*
 * Runs app::getEntryFromHtml over small hand-built trees and compares both the values harvested
 * into each descriptor and the exact lines printed on the way. A test builds its tree through a
 * Page, which has to stay alive while the tree is in use, then passes an entry and the root to the
 * match helper. That helper captures standard output around the call and returns the text together
 * with the resulting entry. Expected traces are mostly put together from one shared descriptor
 * prefix, so a change to the printed form shows up in several tests at once.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "app/scrap.h"
#include "document/attribute_table.h"
#include "document/tree.h"

namespace {

using document::Node;
using Attributes = std::vector<std::pair<std::string, std::string>>;

// Builds trees in the test's own words: el("div", {{"class", "x"}}, {text("a")}).
struct Page {
  // Makes the nodes and attribute tables that the builders hand out as raw pointers; nothing here
  // deletes them, so the Page must outlive any use of its tree.
  document::Document doc;

  // Kids are call arguments and so exist before their parent; they are appended in the order
  // listed, which fixes the document order the harvest checks rely on.
  Node* el(std::string_view tag, std::initializer_list<Node*> kids = {}) {
    Node* node = doc.makeElement(doc.keep(tag));
    for (Node* kid : kids) document::appendChild(node, kid);
    return node;
  }
  // Only nodes built here get an attribute table; one from the other overload has none and shows
  // as {:} in the trace. The table is set on the node first and filled afterwards, in the order
  // given.
  Node* el(std::string_view tag, const Attributes& attributes,
           std::initializer_list<Node*> kids = {}) {
    Node* node = el(tag, kids);
    document::AttributeTable* table = doc.newAttributeTable();
    document::setAttributes(node, table);
    for (const auto& [key, value] : attributes) {
      document::assign(doc, table, doc.keep(key), doc.keep(value));
    }
    return node;
  }
  Node* text(std::string_view t) { return doc.makeText(doc.keep(t)); }
};

// The printed form of the built-in descriptor up to its content. The closing part is left to each
// test, which adds "@[])" for a descriptor that starts with nothing harvested.
const char kBuiltin[] =
    R"((name: "", html_tag: "a", html_context_tag: "div", html_context_attrs: "class", )"
    R"(html_context_key: "css-1d60yla ehesakb4", contains_string: "", attrs: "href", content: )";

struct Outcome {
  std::string trace;
  app::Entry entry;  // the result, which takes over the entry given
};

// The entry is taken by value, so a caller's own entry stays as it was. Reading the captured text
// also ends the capture, so it must come after the call and before another match starts.
Outcome match(app::Entry entry, const Node* root) {
  testing::internal::CaptureStdout();
  app::Entry result = app::getEntryFromHtml(entry, root);
  return {testing::internal::GetCapturedStdout(), std::move(result)};
}

app::Entry builtin() {
  return app::Entry{{app::builtinDescriptor()}};
}

// Both divs are candidates, hence a length of 2 and the numbers 0 and 1. The first has no class
// and gets only its "c:" line; the second passes the key test. The descriptor line still shows
// empty content because it is printed before the harvest.
TEST(Matcher, TracesTheEightLineExample) {
  Page p;
  Node* root = p.el("document", {p.el("div"), p.el("div", {{"class", "css-1d60yla ehesakb4"}},
                                                   {p.el("a", {{"href", "u"}}, {p.text("go")})})});
  Outcome o = match(builtin(), root);
  EXPECT_EQ(o.trace, std::string("descriptor 0 content: ") + kBuiltin + "@[])\n" +
                         "c: {:}i3: 0i: 0len tmpContext: 2\n"
                         "c: {class: css-1d60yla ehesakb4}i3: 1i: 0len tmpContext: 2\n"
                         "HAS-Context_KEY: {class: css-1d60yla ehesakb4}\n"
                         "key_MATCH\n"
                         "out of for loop\n"
                         "found key [href] in : <a href=\"u\">go</a>\n"
                         "value: u\n");
  EXPECT_EQ(o.entry.desc[0].content, app::Harvest{"u"});
}

TEST(Matcher, NumbersEveryCandidateAcrossEachCarry) {
  Page p;
  Node* root = p.el("document");
  // Numbers run from 0 to 1000, so the printed index passes 9 to 10, 99 to 100 and 999 to 1000.
  // With 1000 candidates the last step would not be reached.
  constexpr int kCandidates = 1001;
  for (int i = 0; i < kCandidates; ++i) document::appendChild(root, p.el("div"));
  Outcome o = match(builtin(), root);
  std::string expected = std::string("descriptor 0 content: ") + kBuiltin + "@[])\n";
  for (int i = 0; i < kCandidates; ++i)
    expected += "c: {:}i3: " + std::to_string(i) + "i: 0len tmpContext: 1001\n";
  EXPECT_EQ(o.trace, expected + "out of for loop\n");
}

TEST(Matcher, HarvestsOnlyWholeClassValuesAndEveryNestedContext) {
  struct Case {
    const char* what;
    app::Harvest content;
  };
  Page p;
  // A class with a further word never matches; a matching div inside another
  // matching div makes its link harvested once per context; an empty href is
  // harvested as the empty string; a link without href is skipped.
  Node* root = p.el(
      "document",
      {p.el("div", {{"class", "css-1d60yla ehesakb4 more"}}, {p.el("a", {{"href", "no"}})}),
       p.el("div", {{"class", "css-1d60yla ehesakb4"}},
            {p.el("div", {{"class", "css-1d60yla ehesakb4"}}, {p.el("a", {{"href", "twice"}})}),
             p.el("a", {{"href", ""}}), p.el("a", {{"name", "x"}})}),
       p.el("DIV", {{"class", "css-1d60yla ehesakb4"}}, {p.el("a", {{"href", "case"}})})});
  Outcome o = match(builtin(), root);
  // The outer context comes first and gives its links in document order, "twice" and then the
  // empty href; the inner context then gives "twice" again. The "DIV" link is missing because tag
  // names are compared with case.
  EXPECT_EQ(o.entry.desc[0].content, (app::Harvest{"twice", "", "twice"}));
  EXPECT_NE(o.trace.find("value: \n"), std::string::npos);
  EXPECT_EQ(o.trace.find("[href] in : <a name"), std::string::npos);
}

TEST(Matcher, PagesWithoutContextsTraceOnlyTheDescriptorAndTheLoopEnd) {
  Page p;
  Node* noDiv = p.el("document", {p.el("p", {p.text("x")})});
  Node* textRoot = p.text("Not found");
  const std::string descriptorLine = std::string("descriptor 0 content: ") + kBuiltin + "@[])\n";
  // Without a wanted attribute the candidate loop leaves no lines, not even "out of for loop", so
  // the descriptor line is the whole trace.
  const std::string withoutAttrsLine =
      std::string("descriptor 0 content: ") +
      R"((name: "", html_tag: "a", html_context_tag: "div", html_context_attrs: "", )"
      R"(html_context_key: "css-1d60yla ehesakb4", contains_string: "", attrs: "href", )"
      "content: @[])\n";
  struct Case {
    const char* what;
    const Node* root;
    const char* contextAttrs;
    std::string trace;
  };
  for (const Case& c : {
           Case{"no div, attribute wanted", noDiv, "class", descriptorLine + "out of for loop\n"},
           Case{"no div, any div", noDiv, "", withoutAttrsLine},
           Case{"a text root, attribute wanted", textRoot, "class",
                descriptorLine + "out of for loop\n"},
           Case{"a text root, any div", textRoot, "", withoutAttrsLine},
       }) {
    app::Entry entry = builtin();
    entry.desc[0].html_context_attrs = c.contextAttrs;
    Outcome o = match(entry, c.root);
    EXPECT_EQ(o.trace, c.trace) << c.what;
    EXPECT_TRUE(o.entry.desc[0].content.empty()) << c.what;
  }
}

// The class values "" and "z" both pass, while the div without a class is still refused: an empty
// key lifts the comparison, not the need for the attribute. No key_MATCH line is printed then.
TEST(Matcher, EmptyKeyAcceptsEveryCandidateCarryingTheAttribute) {
  Page p;
  Node* root = p.el("document", {p.el("div", {{"class", ""}}, {p.el("a", {{"href", "1"}})}),
                                 p.el("div", {p.el("a", {{"href", "2"}})}),
                                 p.el("div", {{"class", "z"}}, {p.el("a", {{"href", "3"}})})});
  app::Entry entry = builtin();
  entry.desc[0].html_context_key = "";
  Outcome o = match(entry, root);
  EXPECT_EQ(o.entry.desc[0].content, (app::Harvest{"1", "3"}));
  EXPECT_EQ(o.trace.find("key_MATCH"), std::string::npos);
  EXPECT_NE(o.trace.find("HAS-Context_KEY: {class: }\n"), std::string::npos);
}

TEST(Matcher, TextHarvestingRules) {
  Page p;
  Node* root = p.el("document", {p.el("div", {p.el("a", {{"href", "h1"}}, {p.text("find me")}),
                                              p.el("a", {p.text("find")}),
                                              p.el("a", {{"href", "h3"}}, {p.text("other")})})});
  struct Case {
    const char* attrs;
    const char* contains;
    app::Harvest content;
    std::string trace;  // the lines after "descriptor 0 ..."
  };
  // With both attrs and contains_string set, the text is harvested rather than the href, and a
  // link without href is skipped even if its text fits. With neither set, nothing is harvested or
  // traced.
  for (const Case& c : {
           Case{"",
                "find",
                {"find me", "find"},
                " string(innerText): find me\nPATTERN MATCH\n"
                " string(innerText): find\nPATTERN MATCH\n"
                " string(innerText): other\n"},
           Case{"href",
                "find",
                {"find me"},
                "found key [href] in : <a href=\"h1\">find me</a>\nvalue: h1\n"
                " and string(innerText): find me\nPATTERN MATCH\n"
                "found key [href] in : <a href=\"h3\">other</a>\nvalue: h3\n"
                " and string(innerText): other\n"},
           Case{"", "", {}, ""},
       }) {
    app::Descriptor d;
    d.name = "t";
    d.html_tag = "a";
    d.html_context_tag = "div";
    d.attrs = c.attrs;
    d.contains_string = c.contains;
    Outcome o = match(app::Entry{{d}}, root);
    EXPECT_EQ(o.entry.desc[0].content, c.content) << c.attrs << "/" << c.contains;
    // Drops the descriptor line, which ends at the first line feed since none of these field
    // values contains one.
    std::string trace = o.trace.substr(o.trace.find('\n') + 1);
    EXPECT_EQ(trace, c.trace) << c.attrs << "/" << c.contains;
  }
}

TEST(Matcher, SeveralDescriptorsRunInOrderAndShowTheirOwnContent) {
  Page p;
  Node* root = p.el("document", {p.el("div", {p.el("a", {{"href", "x"}})})});
  app::Descriptor d;
  d.html_tag = "a";
  d.html_context_tag = "div";
  d.attrs = "href";
  // Content present beforehand is kept and new values go after it. The second descriptor starts
  // empty, so a value leaking from the first would show.
  d.content = {"kept"};
  app::Descriptor e = d;
  e.content = {};
  Outcome o = match(app::Entry{{d, e}}, root);
  EXPECT_EQ(o.entry.desc[0].content, (app::Harvest{"kept", "x"}));
  EXPECT_EQ(o.entry.desc[1].content, (app::Harvest{"x"}));
  // The line shows "kept" without "x", which pins that it is printed before this descriptor's own
  // harvest.
  EXPECT_NE(o.trace.find("descriptor 0 content: (name: \"\", html_tag: \"a\", html_context_tag: "
                         "\"div\", html_context_attrs: \"\", html_context_key: \"\", "
                         "contains_string: \"\", attrs: \"href\", content: @[\"kept\"])\n"),
            std::string::npos);
  EXPECT_NE(o.trace.find("descriptor 1 content: "), std::string::npos);
}

}  // namespace
