// Reads every token of the input to its end and checks that the token stream
// accounts for the input: positions only move forward, the stream ends at the
// end of the text or its first NUL, tokens that carry text hold exactly the
// bytes they consumed (line ends turned into LF).
#include <cstdint>
#include <cstdio>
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
    for (;;) {
      tokenizer.nextToken();
      std::int64_t now = tokenizer.position();
      require(now >= last && now <= inputEnd, "position moved backwards or past the end");
      TokenKind kind = tokenizer.tokenKind();
      std::string data(tokenizer.tokenData());
      std::string value(tokenizer.tokenValue());
      std::string_view span = input.substr(last, now - last);
      bool atEnd = now == inputEnd;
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
      if (!first && now > last && !repeated) {
        switch (kind) {
          case TokenKind::TextToken:
            if (span[0] != '&') require(data == withLf(span), "text token lost or added bytes");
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
          case TokenKind::OpenTagToken:
            require(span.substr(0, 1 + data.size()) == "<" + data, "start tag name");
            break;
          case TokenKind::EndTagToken:
            require(span.substr(0, 2 + data.size()) == "</" + data, "end tag name");
            break;
          case TokenKind::AttributeToken:
            require(span.substr(0, data.size()) == data, "attribute name");
            break;
          default:
            break;
        }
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
