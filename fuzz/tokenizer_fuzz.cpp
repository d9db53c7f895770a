// Reads every token of the input to its end and checks that the token stream
// accounts for every byte: positions only move forward, the stream ends at the
// end of the text or its first NUL, and each token's bytes are exactly what the
// bytes it consumed say, by a plain reading of the markup rules (line ends
// turned into LF, references decoded, attribute values collapsed).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

#include "check.h"
#include "document/tokenizer.h"

namespace {

using document::TokenKind;
using fuzz::require;

std::string withLf(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      out.push_back(bytes[i]);
    }
  }
  return out;
}

// A delimited token's text: what follows the opener, without the closer
// unless the input ended first.
bool holdsDelimited(std::string_view span, std::size_t openerSize, std::string_view closer,
                    const std::string& text, bool atEnd) {
  if (span.size() < openerSize) return false;
  std::string inside = withLf(span.substr(openerSize));
  return inside == text + std::string(closer) || (atEnd && inside == text);
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isNameStart(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || u >= 0x80;
}

bool isNameChar(char c) {
  return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

std::string_view withoutLeadingBlanks(std::string_view bytes) {
  while (!bytes.empty() && isBlank(bytes.front())) bytes.remove_prefix(1);
  return bytes;
}

// The name at the start of bytes, possibly empty.
std::string_view nameAt(std::string_view bytes) {
  std::size_t n = 0;
  if (n < bytes.size() && isNameStart(bytes[n])) {
    ++n;
    while (n < bytes.size() && isNameChar(bytes[n])) ++n;
  }
  return bytes.substr(0, n);
}

// A reference read from its ampersand: what it produces, and how many bytes
// it took.
struct Reference {
  std::string bytes;   // a named reference gives its name
  bool named = false;  // closed by a semicolon, and none of the five built in
  std::size_t length = 0;
};

// The code point of a numeric reference's digits (possibly none): the
// replacement character when it does not fit in 31 bits.
std::uint32_t codePointOf(std::string_view digits, int radix) {
  while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
  const std::size_t mostDigits = radix == 16 ? 8 : 10;
  if (digits.size() > mostDigits) return 0xFFFD;
  const unsigned long long value =
      digits.empty() ? 0 : std::strtoull(std::string(digits).c_str(), nullptr, radix);
  return value > 0x7FFFFFFF ? 0xFFFD : static_cast<std::uint32_t>(value);
}

Reference referenceAt(std::string_view text) {
  Reference ref;
  std::size_t at = 1;
  if (text.substr(at, 1) == "#") {
    ++at;
    const bool hex = text.substr(at, 1) == "x";
    if (hex) ++at;
    const std::size_t first = at;
    auto digit = [&](char c) {
      return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    };
    while (at < text.size() && digit(text[at])) ++at;
    char utf8[document::kMostUtf8Bytes];
    const std::uint32_t codePoint = codePointOf(text.substr(first, at - first), hex ? 16 : 10);
    ref.bytes.assign(utf8, document::encodeUtf8(codePoint, utf8));
  } else {
    const std::string_view name = nameAt(text.substr(at));
    at += name.size();
    const bool closed = text.substr(at, 1) == ";";
    if (name.empty()) {
      ref.bytes = "&";
    } else if (!closed) {
      ref.bytes = "&" + std::string(name);
    } else if (name == "lt" || name == "gt" || name == "amp" || name == "apos" || name == "quot") {
      ref.bytes = name == "lt"     ? "<"
                  : name == "gt"   ? ">"
                  : name == "amp"  ? "&"
                  : name == "apos" ? "'"
                                   : "\"";
    } else {
      ref.bytes = name;
      ref.named = true;
    }
  }
  if (text.substr(at, 1) == ";") ++at;
  ref.length = at;
  return ref;
}

// An attribute value as written (without its quotes) to the value delivered:
// references decoded; in a quoted value each run of blanks becomes one space
// when something follows it.
std::string attributeValue(std::string_view raw, bool quoted) {
  std::string value;
  bool pendingSpace = false;
  for (std::size_t i = 0; i < raw.size();) {
    if (quoted && isBlank(raw[i])) {
      pendingSpace = true;
      ++i;
      continue;
    }
    if (pendingSpace) value += ' ';
    pendingSpace = false;
    if (raw[i] == '&') {
      Reference ref = referenceAt(raw.substr(i));
      value += ref.bytes;
      i += ref.length;
    } else {
      value += raw[i++];
    }
  }
  return value;
}

bool endsUnquotedValue(char c) {
  return isBlank(c) || c == '\f' || c == '"' || c == '\'' || c == '`' || c == '=' || c == '<' ||
         c == '>';
}

// Whether an attribute token's name and value are what its bytes say: the
// name, blanks, and optionally an equals sign, blanks, the value and blanks.
bool holdsAttribute(std::string_view span, const std::string& name, const std::string& value) {
  if (!span.starts_with(name)) return false;
  std::string_view rest = withoutLeadingBlanks(span.substr(name.size()));
  if (rest.empty()) return value.empty();
  if (rest.front() != '=') return false;
  rest = withoutLeadingBlanks(rest.substr(1));
  std::string_view raw;
  bool quoted = !rest.empty() && (rest.front() == '"' || rest.front() == '\'');
  if (quoted) {
    const std::size_t close = rest.find(rest.front(), 1);
    raw = rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    rest = close == std::string_view::npos ? std::string_view{} : rest.substr(close + 1);
  } else {
    std::size_t end = 0;
    while (end < rest.size() && !endsUnquotedValue(rest[end])) ++end;
    raw = rest.substr(0, end);
    rest = rest.substr(end);
  }
  return withoutLeadingBlanks(rest).empty() && value == attributeValue(raw, quoted);
}

// Whether a declaration's bytes end at the greater-than sign that balances
// its less-than signs, or run to the end of the input without one.
bool holdsDeclaration(std::string_view span, bool atEnd) {
  if (!span.starts_with("<!")) return false;
  int depth = 0;
  for (std::size_t i = 2; i < span.size(); ++i) {
    if (span[i] == '<') ++depth;
    if (span[i] == '>' && depth-- == 0) return i + 1 == span.size();
  }
  return atEnd;
}

// A tag's bytes after its name: blanks, then what closes it.
bool closesTag(std::string_view afterName, std::initializer_list<std::string_view> closers) {
  std::string_view rest = withoutLeadingBlanks(afterName);
  for (std::string_view closer : closers) {
    if (rest == closer) return true;
  }
  return false;
}

// The open tags of an input whose lists are also passed over.
constexpr int kComparedLists = 64;

// From an open tag, passAttributes comes to the token that nextToken comes to
// after the attributes, in the same state.
void requirePassedAsRead(const document::MarkupTokenizer& atOpenTag, bool passOver) {
  document::MarkupTokenizer passed = atOpenTag;
  document::MarkupTokenizer read = atOpenTag;
  if (passOver) {
    passed.passOverValues();
    read.passOverValues();
  }
  passed.passAttributes();
  do {
    read.nextToken();
  } while (read.tokenKind() == TokenKind::AttributeToken);
  require(passed.tokenKind() == read.tokenKind() && passed.position() == read.position() &&
              passed.mode() == read.mode() && passed.lastDiagnostic() == read.lastDiagnostic() &&
              passed.tokenData() == read.tokenData() && passed.tokenValue() == read.tokenValue(),
          "passing an attribute list ends elsewhere than reading it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  std::int64_t inputEnd = static_cast<std::int64_t>(input.find('\0'));
  if (inputEnd < 0) inputEnd = static_cast<std::int64_t>(size);
  try {
    document::MarkupTokenizer tokenizer = document::openTokenizer(input);
    std::int64_t last = tokenizer.position();
    require(last == 0 || (last == 3 && input.substr(0, 3) == "\xEF\xBB\xBF"), "start offset");
    int standing = 0;  // tokens in a row that consumed nothing
    bool first = true;
    TokenKind lastKind = TokenKind::ErrorToken;
    std::string lastData;
    std::string lastValue;
    std::string openTag;       // the name of the last open tag, whose attributes follow
    std::string emptyElement;  // the tag just closed by "/>", whose end tag comes next
    bool emptyPending = false;
    int openTags = 0;
    for (;;) {
      tokenizer.nextToken();
      std::int64_t now = tokenizer.position();
      require(now >= last && now <= inputEnd, "position moved backwards or past the end");
      TokenKind kind = tokenizer.tokenKind();
      std::string data(tokenizer.tokenData());
      std::string value(tokenizer.tokenValue());
      std::string_view span = input.substr(last, now - last);
      bool atEnd = now == inputEnd;
      if (emptyPending) {
        require(kind == TokenKind::EndTagToken && now == last && data == emptyElement,
                "an empty-element tag not followed by its end tag");
        emptyPending = false;
      }
      if (kind == TokenKind::EndOfInputToken) {
        require(now == inputEnd, "end of input before the end of the text");
        break;
      }
      if (now == last) {
        // Only these consume nothing: the error after a diagnostic, the end
        // tag of an empty-element tag, a nameless attribute.
        require(kind == TokenKind::ErrorToken || kind == TokenKind::EndTagToken ||
                    (kind == TokenKind::AttributeToken && data.empty()),
                "a token that consumed nothing");
        require(++standing <= 2, "no progress over three tokens");
      } else {
        standing = 0;
      }
      // A slash in an attribute list not followed by '>' is consumed and the
      // previous token comes again.
      bool repeated = span == "/" && kind == lastKind && data == lastData && value == lastValue;
      // The first call may pass over an XML declaration, so its span holds two tokens.
      const bool passedOver =
          first && input.substr(last).starts_with("<?") && nameAt(input.substr(last + 2)) == "xml";
      if (!passedOver && now > last && !repeated) {
        switch (kind) {
          case TokenKind::TextToken:
          case TokenKind::ReferenceToken:
            if (span[0] == '&') {
              Reference ref = referenceAt(span);
              require(ref.length == span.size() && ref.bytes == data &&
                          ref.named == (kind == TokenKind::ReferenceToken),
                      "reference decoded wrongly");
            } else {
              require(kind == TokenKind::TextToken && data == withLf(span),
                      "text token lost or added bytes");
            }
            break;
          case TokenKind::BlankToken:
            require(data == withLf(span), "blank token lost or added bytes");
            break;
          case TokenKind::CommentToken:
            require(holdsDelimited(span, 4, "-->", data, atEnd), "comment text");
            break;
          case TokenKind::CDataToken:
            require(holdsDelimited(span, 9, "]]>", data, atEnd), "CDATA content");
            break;
          case TokenKind::InstructionToken:
            require(holdsDelimited(span, 2, "?>", data + value, atEnd), "instruction body");
            break;
          case TokenKind::StartTagToken:
            require(span.starts_with("<" + data) &&
                        closesTag(span.substr(1 + data.size()), {">", "/>", "/", ""}),
                    "start tag bytes");
            break;
          case TokenKind::OpenTagToken:
            require(span.starts_with("<" + data) && closesTag(span.substr(1 + data.size()), {""}) &&
                        now < inputEnd && isNameStart(input[now]),
                    "open tag bytes");
            break;
          case TokenKind::EndTagToken:
            require(
                span.starts_with("</" + data) && closesTag(span.substr(2 + data.size()), {">", ""}),
                "end tag bytes");
            break;
          case TokenKind::AttributeToken:
            require(holdsAttribute(span, data, value), "attribute name or value");
            break;
          case TokenKind::AttributesEndToken:
            require(span == ">" || span == "/>", "attribute list end");
            break;
          case TokenKind::DeclarationToken:
            require(holdsDeclaration(span, atEnd), "declaration extent");
            break;
          default:
            break;
        }
      }
      if (kind == TokenKind::OpenTagToken) {
        openTag = data;
        // A copy takes the tokenizer's buffer along: a few lists suffice.
        if (++openTags <= kComparedLists) {
          for (bool passOver : {false, true}) requirePassedAsRead(tokenizer, passOver);
        }
      }
      if ((kind == TokenKind::StartTagToken && span.ends_with("/>")) ||
          (kind == TokenKind::AttributesEndToken && span == "/>")) {
        emptyElement = kind == TokenKind::StartTagToken ? data : openTag;
        emptyPending = true;
      }
      first = false;
      last = now;
      lastKind = kind;
      lastData = std::move(data);
      lastValue = std::move(value);
    }
    // The end is sticky and consumes nothing. The one exception: an XML
    // declaration cut short at the very start is passed over together with the
    // end of input behind it, and its diagnostic still follows.
    for (int i = 0; i < 3; ++i) {
      tokenizer.nextToken();
      if (first && i == 0 && tokenizer.tokenKind() == TokenKind::ErrorToken) continue;
      require(
          tokenizer.tokenKind() == TokenKind::EndOfInputToken && tokenizer.position() == inputEnd,
          "end of input not delivered again");
    }
  } catch (const base::ErrorRecord& error) {
    fuzz::unexpected(error);
  }
  return 0;
}
