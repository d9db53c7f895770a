/*
 * Feeds short pieces of markup to MarkupTokenizer and compares the tokens it gives with expected
 * text. The tokenizer holds one current token, which nextToken replaces, so describe turns it into
 * a word before the next call. The helpers tokenStream, passedOverStream and states run that loop
 * and differ in what they record beside each token. Malformed markup appears as error tokens
 * inside the stream, and reading goes on after them. Further tests check where token bytes are
 * stored and how encodeUtf8 writes code points.
 */
#include "document/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/text.h"

namespace document {
namespace {

using namespace std::string_literals;

using testing_support::shown;

std::string describe(const MarkupTokenizer& t) {
  std::string data(t.tokenData());
  switch (t.tokenKind()) {
    case TokenKind::ErrorToken:
      // The diagnostic outlives the token that raised it, as StateAfterEachToken shows, so it is
      // put into the word only when the token itself is an error.
      return "error(" + std::string(diagnosticMessage(t.lastDiagnostic())) + ")";
    case TokenKind::EndOfInputToken:
      return "end-of-input";
    case TokenKind::TextToken:
      return "text" + shown(data);
    case TokenKind::BlankToken:
      return "blank" + shown(data);
    case TokenKind::CommentToken:
      return "comment" + shown(data);
    case TokenKind::InstructionToken:
      return "instruction(" + data + " " + shown(t.tokenValue()) + ")";
    // A tag without attributes comes as one start token. A tag with attributes comes as open, then
    // one attr for each attribute, then attrs-end if no error cuts it short.
    case TokenKind::StartTagToken:
      return "start(" + data + ")";
    case TokenKind::OpenTagToken:
      return "open(" + data + ")";
    case TokenKind::AttributeToken:
      return "attr(" + data + "=" + shown(t.tokenValue()) + ")";
    case TokenKind::AttributesEndToken:
      return "attrs-end";
    case TokenKind::EndTagToken:
      return "end(" + data + ")";
    case TokenKind::CDataToken:
      return "cdata" + shown(data);
    case TokenKind::ReferenceToken:
      return "ref(" + data + ")";
    case TokenKind::DeclarationToken:
      return "declaration";
  }
  // Reached only when the kind is none of those listed, so a kind added without a case here shows
  // up as a question mark in the failing stream.
  return "?";
}

// Every token up to the end of input, one word each, separated by spaces.
std::string tokenStream(std::string_view input) {
  MarkupTokenizer t = openTokenizer(input);
  std::string out;
  // The bound turns a tokenizer that never reaches the end of input into a failed comparison
  // instead of a test that hangs.
  for (int guard = 0; guard < 1000; ++guard) {
    t.nextToken();
    // Checked before the separator is added: the end token is left out of the result, and empty
    // input gives an empty string.
    if (t.tokenKind() == TokenKind::EndOfInputToken) return out;
    if (!out.empty()) out += ' ';
    out += describe(t);
  }
  return out + " ...no end of input";
}

struct StreamCase {
  std::string input;
  std::string tokens;
};

void expectStreams(const std::vector<StreamCase>& cases) {
  for (const StreamCase& c : cases) {
    EXPECT_EQ(tokenStream(c.input), c.tokens) << "input: " << shown(c.input);
  }
}

// A byte order mark is dropped only when all three bytes are there, and a NUL byte ends the input.
// CR LF and a lone CR each become one line feed, so the five kinds of break and blank in "
// \\r\\n\\t\\r x" come out as blank, line feed, tab, line feed, blank.
TEST(TokenizerTest, ContentTokens) {
  // Blanks before text form a token of their own, while blanks after it stay in the text. A "<"
  // that no name follows is given as text and then reported, so "1<2" keeps all its characters. A
  // form feed counts as text, not as a blank.
  expectStreams({
      {"", ""},
      {"Not found", R"(text"Not found")"},
      {"\xEF\xBB\xBFhi", R"(text"hi")"},
      {"\xEF\xBB", R"(text"\xEF\xBB")"},
      {"a\0<b>"s, R"(text"a")"},
      {"\0abc"s, ""},
      {"a\r\nb\rc\nd", R"(text"a\nb\nc\nd")"},
      {" \r\n\t\r x", R"(blank" \n\t\n " text"x")"},
      {"a  b  <", R"(text"a  b  " text"<" error(name expected))"},
      {"a < b", R"(text"a " text"<" error(name expected) blank" " text"b")"},
      {"1<2 3<=4",
       R"(text"1" text"<" error(name expected) text"2 3" text"<" error(name expected) text"=4")"},
      {"x > y", R"(text"x > y")"},
      {"\f<p>", R"(text"\f" start(p))"},
  });
}

// Names keep their case. "/>" gives an end token with the same name right after the start, but
// only when the two characters stand together: in "<br/ >" the slash is consumed, an error
// follows, and the rest is read as content.
TEST(TokenizerTest, Tags) {
  // A broken tag still gives its start or end token first, with an empty name if none could be
  // read, and the error comes second.
  expectStreams({
      {"<p>x</p>", R"(start(p) text"x" end(p))"},
      {"<BR/>", "start(BR) end(BR)"},
      {"<BR />", "start(BR) end(BR)"},
      {"<br/ >", "start(br) error('>' expected) blank\" \" text\">\""},
      {"<div\n>", "start(div)"},
      {"<p", "start(p) error('>' expected)"},
      {"<p!>", R"(start(p) error('>' expected) text"!>")"},
      {"<h1:x-y.z>", "start(h1:x-y.z)"},
      {"<\xC3\xA9t\xC3\xA9>", "start(\xC3\xA9t\xC3\xA9)"},
      {"</DIV >", "end(DIV)"},
      {"</>", "end() error(name expected)"},
      {"</ a>", R"(end() error('>' expected) text"a>")"},
      {"</a b>", R"(end(a) error('>' expected) text"b>")"},
      {"</3>", R"(end() error('>' expected) text"3>")"},
      {"</a", "end(a) error('>' expected)"},
  });
}

// In quoted values each run of blanks, tabs and line breaks shrinks to one blank, and a run at the
// end disappears. A run at the start is kept as one blank, so the class row begins with a blank
// but does not end with one.
TEST(TokenizerTest, Attributes) {
  // Blanks and line breaks end an unquoted value, and so do a form feed, a backtick and "=". Since
  // those last three cannot start a name, an attr with an empty name and an error follow. After an
  // error the tag gets no attrs-end, and what remains is read as content. A name without a value
  // may be followed by ">" or a blank, but a slash directly behind it is an error.
  expectStreams({
      {R"(<a href="x"/>)", R"(open(a) attr(href="x") attrs-end end(a))"},
      {R"(<a HREF='x' Id=y>)", R"(open(a) attr(HREF="x") attr(Id="y") attrs-end)"},
      {R"(<div class="  css-1d60yla  ehesakb4 ">)",
       R"(open(div) attr(class=" css-1d60yla ehesakb4") attrs-end)"},
      {"<a t=\"\r\n\tx\r\ny\t\">", R"(open(a) attr(t=" x y") attrs-end)"},
      {R"(<a t="a /b">)", R"(open(a) attr(t="a /b") attrs-end)"},
      {R"(<a t="it's" u='say "hi"'>)", R"(open(a) attr(t="it's") attr(u="say \"hi\"") attrs-end)"},
      {R"(<a t="">)", R"(open(a) attr(t="") attrs-end)"},
      {R"(<a t="x)", R"(open(a) attr(t="x") error('"' or "'" expected))"},
      {R"(<a t="x  )", R"(open(a) attr(t="x") error('"' or "'" expected))"},
      {"<a href=/x/y.html>", R"(open(a) attr(href="/x/y.html") attrs-end)"},
      {"<a t=x\ry>", R"(open(a) attr(t="x") attr(y="") attrs-end)"},
      {"<a t=x\r\n>", R"(open(a) attr(t="x") attrs-end)"},
      {"<a t=x\fy>", R"(open(a) attr(t="x") attr(="") error('>' expected) text"\fy>")"},
      {"<a t=x`y>", R"(open(a) attr(t="x") attr(="") error('>' expected) text"`y>")"},
      {"<a t=a=b>", R"(open(a) attr(t="a") attr(="") error('>' expected) text"=b>")"},
      {"<a t = 'x' >", R"(open(a) attr(t="x") attrs-end)"},
      {"<a t=>", R"(open(a) attr(t="") error(attribute value expected) text">")"},
      {"<input disabled>", R"(open(input) attr(disabled="") attrs-end)"},
      {"<input disabled >", R"(open(input) attr(disabled="") attrs-end)"},
      {"<input disabled />", R"(open(input) attr(disabled="") attrs-end end(input))"},
      {"<input disabled/>", R"(open(input) attr(disabled="") error('=' expected) text"/>")"},
      {"<a b/c>", R"(open(a) attr(b="") error('=' expected) text"/c>")"},
      // The slash without '>' leaves the attribute as the current token.
      {R"(<a b="1"/c>)", R"(open(a) attr(b="1") attr(b="1") error('>' expected) text"c>")"},
      {R"(<a b="1" 2>)", R"(open(a) attr(b="1") attr(="") error('>' expected) text"2>")"},
      {R"(<a href="x")", R"(open(a) attr(href="x") attr(="") error('>' expected))"},
      {"<a href", R"(open(a) attr(href="") error('=' expected))"},
      {"<a href=\"x\0\">"s, R"(open(a) attr(href="x") error('"' or "'" expected))"},
  });
}

// Values are scanned sixteen bytes at a time; put each byte that forces a
// change on either side of a chunk boundary.
TEST(TokenizerTest, LongQuotedValuesCollapseAtEveryOffset) {
  // Forty offsets in a row cross at least two multiples of sixteen, wherever the scanner starts to
  // count its chunks.
  for (std::size_t at = 0; at < 40; ++at) {
    std::string lead(at, 'x');
    // A trailing blank goes away even when it is the whole value, as at offset 0, whereas a blank
    // before b stays. The apostrophe must not end a value opened with a double quote.
    struct {
      std::string value;
      std::string expected;
    } cases[] = {
        {lead + "  b", lead + " b"},   {lead + " b c", lead + " b c"}, {lead + "\tb", lead + " b"},
        {lead + "\r\nb", lead + " b"}, {lead + "&amp;b", lead + "&b"}, {lead + " ", lead},
        {lead + "'b", lead + "'b"},
    };
    for (auto& c : cases) {
      std::string page = "<a t=\"" + c.value + "\">";
      EXPECT_EQ(tokenStream(page), "open(a) attr(t=" + shown(c.expected) + ") attrs-end")
          << shown(page);
    }
    // Without a closing quote the value runs to the end of the input and still loses its trailing
    // blanks. The message names both quotes whichever one opened the value.
    std::string unterminated = "<a t='" + lead + "  ";
    EXPECT_EQ(tokenStream(unterminated),
              "open(a) attr(t=" + shown(lead) + ") error('\"' or \"'\" expected)");
  }
}

// Five names, in lower case only, are decoded, each into a text token of its own; other names come
// as ref tokens. A named reference without its semicolon stays as written, but a numeric one is
// decoded up to its last digit. A decoded "<" is plain text and opens no tag.
TEST(TokenizerTest, ReferencesInContent) {
  // A reference without digits gives code point 0, and a capital X does not introduce hex digits.
  // The largest number encoded is 2147483647; anything above it becomes U+FFFD. The row ending in
  // 41 has 0x41 in its low 32 bits, so a sum that wrapped round would show up as the letter A.
  expectStreams({
      {"&amp;&lt;&gt;&quot;&apos;", R"(text"&" text"<" text">" text"\"" text"'")"},
      {"Tom &amp; Jerry", R"(text"Tom " text"&" blank" " text"Jerry")"},
      {"&AMP;&eacute;&madeup;", "ref(AMP) ref(eacute) ref(madeup)"},
      {"&amp &lt", R"(text"&amp" blank" " text"&lt")"},
      {"&#65;&#x41;&#x6a;&#X41;", R"(text"A" text"A" text"j" text"\0" text"X41;")"},
      {"&#65bc", R"(text"A" text"bc")"},
      {"&#;&#x;", R"(text"\0" text"\0")"},
      {"&#xE9;&#8364;&#x1F600;", R"(text"\xC3\xA9" text"\xE2\x82\xAC" text"\xF0\x9F\x98\x80")"},
      {"&#0000000065;", R"(text"A")"},
      {"&#2147483647;", R"(text"\xFD\xBF\xBF\xBF\xBF\xBF")"},
      {"&#2147483648;", R"(text"\xEF\xBF\xBD")"},
      {"&#99999999999999999999999;", R"(text"\xEF\xBF\xBD")"},
      {"&#x10000000000000041;", R"(text"\xEF\xBF\xBD")"},
      {"&#xFFFFFFFFFFFFFFFF;", R"(text"\xEF\xBF\xBD")"},
      {"&#x&lt;", R"(text"\0" text"<")"},
      {"&&lt;", R"(text"&" error(';' expected) text"<")"},
      {"& x", R"(text"&" error(';' expected) blank" " text"x")"},
      {"&;x", R"(text"&" error(name expected) text"x")"},
      {"&1", R"(text"&" error(';' expected) text"1")"},
      {"&#60;b>", R"(text"<" text"b>")"},
      {"?a=1&b=2", R"(text"?a=1" text"&b" text"=2")"},
  });
}

// Inside a value, decoded references join the surrounding bytes instead of forming tokens. An
// ampersand with a name but no semicolon is kept, so query strings survive. One that no name
// follows is kept too, but it ends the tag: after "Tom & Jerry" the href is read as text.
TEST(TokenizerTest, ReferencesInAttributeValues) {
  expectStreams({
      {R"(<a t="Caf&eacute;">)", R"(open(a) attr(t="Cafeacute") attrs-end)"},
      {R"(<a t="&lt;&#65;&#x42;&quot;">)", R"(open(a) attr(t="<AB\"") attrs-end)"},
      {R"(<a t="x &amp; y">)", R"(open(a) attr(t="x & y") attrs-end)"},
      {R"(<a href="?a=1&b=2">)", R"(open(a) attr(href="?a=1&b=2") attrs-end)"},
      {"<a href=/q?a&amp;b&c>", R"(open(a) attr(href="/q?a&b&c") attrs-end)"},
      {R"(<a title="Tom & Jerry" href="x">y)",
       R"(open(a) attr(title="Tom & Jerry") error(';' expected) text"href=\"x\">y")"},
      {"<a t=&>", R"(open(a) attr(t="&") error(';' expected) text">")"},
  });
}

// With the values passed over, the tokens, diagnostics and positions stay
// those of a full read; only the quoted values are left out.
std::string passedOverStream(std::string_view input, bool passOver) {
  MarkupTokenizer t = openTokenizer(input);
  // Set before the first token is read, so that it covers the whole input.
  if (passOver) t.passOverValues();
  std::string out;
  for (int guard = 0; guard < 1000; ++guard) {
    t.nextToken();
    if (t.tokenKind() == TokenKind::EndOfInputToken) return out;
    // The value is left out in both runs, because it is the one thing allowed to differ. The
    // position after each token shows whether skipping a value stopped at the same byte as reading
    // it.
    out += (t.tokenKind() == TokenKind::AttributeToken ? "attr(" + std::string(t.tokenData()) + ")"
                                                       : describe(t)) +
           "@" + std::to_string(t.position()) + " ";
  }
  return out + "...no end of input";
}

TEST(TokenizerTest, PassingOverValuesKeepsEveryOtherToken) {
  // The rows cover the ways a value can end: at its quote, at the end of input, at a NUL byte, at
  // a bare ampersand that breaks off the tag, and, without quotes, at a blank or ">".
  const std::string inputs[] = {
      R"(<a href="x" title='y'>z</a>)",
      R"(<a t="Caf&eacute;" u="&lt;&#65;&#x42;&quot;">)",
      R"(<a title="Tom & Jerry" href="x">y)",
      R"(<a t="x &amp; y" u='a&b' v="&">)",
      R"(<a t="a long value that runs past sixteen bytes &amp; then & more">b)",
      "<a t=\"\r\n\tx\r\n  y\t\">",
      R"(<a t="  css-1d60yla  ehesakb4 " u="it's">)",
      R"(<a t="x)",
      R"(<a t="x &)",
      "<a href=\"x\0\">"s,
      R"(<a t=&amp;x u=y&>)",
  };
  for (std::string_view input : inputs) {
    // The full read serves as the expected result, so this test finds only differences between the
    // two ways of reading. The exact tokens are fixed by the tests above.
    EXPECT_EQ(passedOverStream(input, true), passedOverStream(input, false))
        << "input: " << shown(input);
  }
}

// A comment runs to the first "-->", so "--" alone does not end it. "<!-->" has used up its dashes
// in the opening, which leaves ">" as the data of an unclosed comment. Line breaks are normalized
// in comments and cdata as they are in text.
TEST(TokenizerTest, CommentsCDataInstructionsDeclarations) {
  // The xml instruction is dropped only at the very start of the input; after a blank it comes as
  // a token, and xml-stylesheet is kept even at the start. A declaration counts nested angle
  // brackets: "<!a <b <c>> d>" goes up to three and ends where the count returns to zero, after
  // the d.
  expectStreams({
      {"<!-- a -- b -->x", R"(comment" a -- b " text"x")"},
      {"<!---->", R"(comment"")"},
      {"<!--a\r\nb\rc-->", R"(comment"a\nb\nc")"},
      {"<!-- open <p>", R"(comment" open <p>" error('-->' expected))"},
      {"<!-->", R"(comment">" error('-->' expected))"},
      {"<![CDATA[a<b]]c\r\n]]>x", R"(cdata"a<b]]c\n" text"x")"},
      {"<![CDATA[a", R"(cdata"a" error(']]>' expected))"},
      {"<![cdata[a]]>", "declaration"},
      {"<?xml version=\"1.0\"?><p>", "start(p)"},
      {"<?xml?>", ""},
      {" <?xml?>", R"(blank" " instruction(xml ""))"},
      {"<?php echo 1; ?>x", R"(instruction(php " echo 1; ") text"x")"},
      {"<?xml-stylesheet href=\"a\"?>", R"(instruction(xml-stylesheet " href=\"a\""))"},
      {"<? x ?>", R"(instruction( " x ") error(name expected))"},
      {"<?a", R"(instruction(a "") error('?>' expected))"},
      {"<?  ", R"(instruction( "  ") error('?>' expected))"},
      {"<!DOCTYPE html>\n", R"(declaration blank"\n")"},
      {"<!DOCTYPE a [<!ENTITY x \"y\">]>z", R"(declaration text"z")"},
      {"<!a <b <c>> d> e", R"(declaration blank" " text"e")"},
      {"<!DOCTYPE", "declaration error('>' expected)"},
  });
}

// Token bytes that are not marked transient must be a view into the page (or
// a static literal), because the reader stores them without copying.
TEST(TokenizerTest, UnchangedBytesPointIntoThePage) {
  // The pages mix bytes that can be used in place with bytes that must change: "a b" stays as it
  // is, while "x\\r\\ny" needs its line break replaced.
  const std::vector<std::string> pages = {
      "<a href=\"/x\" title=\"a b\" id=q>text &amp; more\r\n &lt;</a>",
      "<div class=\" x \">\r\n<!--c\r-->&#65;<![CDATA[d\r]]>&eacute;</div>",
      "<?php a\r\n?><a t='x\r\ny' u=v&amp;w>",
      "<a class=\"css-1d60yla ehesakb4 and more classes\" t=\"a long value, then  two\">"};
  for (const std::string& page : pages) {
    MarkupTokenizer t = openTokenizer(page);
    // Holds for an empty view, for a view lying wholly inside the page, and for one of the five
    // characters that named references stand for, which may come from a literal. The A decoded
    // from "&#65;" is none of these, so it has to be marked transient.
    auto inPage = [&](std::string_view v) {
      return v.empty() ||
             (v.data() >= page.data() && v.data() + v.size() <= page.data() + page.size()) ||
             (v.size() == 1 && std::string_view("<>&'\"").find(v[0]) != std::string_view::npos);
    };
    for (t.nextToken(); t.tokenKind() != TokenKind::EndOfInputToken; t.nextToken()) {
      // The comparison works in both directions: bytes outside the page must be marked transient,
      // and bytes inside it must not be.
      EXPECT_EQ(inPage(t.tokenData()), !t.dataTransient()) << describe(t);
      EXPECT_EQ(inPage(t.tokenValue()), !t.valueTransient()) << describe(t);
    }
  }
}

// In the order of TokenizerMode.
constexpr std::string_view kModeNames[] = {"at-start", "in-content", "in-attributes",
                                           "empty-tag-pending", "error-pending"};

// After each token: the token, the mode, the offset of the next unread byte,
// the last diagnostic once there is one, and the saved tag name once set.
std::vector<std::string> states(std::string_view input, int tokens) {
  MarkupTokenizer t = openTokenizer(input);
  std::vector<std::string> out;
  // Reads exactly the number of tokens asked for and does not stop at the end of input, so that a
  // row can check what further calls give.
  for (int i = 0; i < tokens; ++i) {
    t.nextToken();
    std::string state = describe(t) + " " +
                        std::string(kModeNames[static_cast<std::size_t>(t.mode())]) + " @" +
                        std::to_string(t.position());
    if (t.lastDiagnostic() != Diagnostic::None) {
      state += " last(" + std::string(diagnosticMessage(t.lastDiagnostic())) + ")";
    }
    // The name stays set after the tag is finished: in the Img row it is still there at attrs-end,
    // when the mode is back to in-content.
    if (!t.savedTagName().empty()) state += " saved(" + std::string(t.savedTagName()) + ")";
    out.push_back(state);
  }
  return out;
}

TEST(TokenizerTest, StateAfterEachToken) {
  struct Case {
    std::string input;
    std::vector<std::string> states;
  };
  // In "<br/>" the first call reads all five bytes and leaves the end token to the mode, so both
  // tokens report offset 5. The unclosed "<p" does the same with its error at offset 7.
  const Case cases[] = {
      // The end of input repeats without moving.
      {"x",
       {R"(text"x" in-content @1)", "end-of-input in-content @1", "end-of-input in-content @1"}},
      // Pending tokens consume nothing.
      {"<br/><p",
       {"start(br) empty-tag-pending @5", "end(br) in-content @5",
        "start(p) error-pending @7 last('>' expected)",
        "error('>' expected) in-content @7 last('>' expected)"}},
      {"<Img src=x>",
       {"open(Img) in-attributes @5 saved(Img)", R"(attr(src="x") in-attributes @10 saved(Img))",
        "attrs-end in-content @11 saved(Img)"}},
      // A missing semicolon is noted but does not interrupt.
      {"&lt x", {R"(text"&lt" in-content @3 last(';' expected))"}},
  };
  for (const Case& c : cases) {
    // The length of the expected list decides how many tokens are read, so a row may stop before
    // the end of its input.
    EXPECT_EQ(states(c.input, static_cast<int>(c.states.size())), c.states) << shown(c.input);
  }
}

TEST(TokenizerTest, EncodeUtf8) {
  // The values sit on both sides of each change in length, from one byte up to six. For example,
  // 0x7FF fills the eleven bits of the two-byte form and gives DF BF, and 0x800 is the first to
  // need three. Surrogates such as 0xD800 are encoded like other values. Above 0x7FFFFFFF the
  // result is empty, unlike code point 0, which gives one NUL byte.
  struct {
    std::uint32_t codePoint;
    std::string bytes;
  } cases[] = {
      {0, "\0"s},
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD800, "\xED\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x110000, "\xF4\x90\x80\x80"},
      {0x1FFFFF, "\xF7\xBF\xBF\xBF"},
      {0x200000, "\xF8\x88\x80\x80\x80"},
      {0x3FFFFFF, "\xFB\xBF\xBF\xBF\xBF"},
      {0x4000000, "\xFC\x84\x80\x80\x80\x80"},
      {0x7FFFFFFF, "\xFD\xBF\xBF\xBF\xBF\xBF"},
      {0x80000000, ""},
      {0xFFFFFFFF, ""},
  };
  for (auto& c : cases) EXPECT_EQ(encodeUtf8(c.codePoint), c.bytes) << std::hex << c.codePoint;
}

}  // namespace
}  // namespace document
