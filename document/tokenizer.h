// Cuts page text into markup tokens, one forward pass, never stopping on bad
// input: broken markup records a diagnostic, an ErrorToken follows the token
// being read, and reading goes on from a fixed place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace document {

// The longest encodeUtf8 result: six bytes carry 31 bits.
inline constexpr std::size_t kMostUtf8Bytes = 6;

enum class TokenKind : std::uint8_t {
  ErrorToken,
  EndOfInputToken,
  TextToken,         // data: the characters
  BlankToken,        // data: the blanks, line ends as LF
  CommentToken,      // data: the text between the markers
  InstructionToken,  // data: the target name; value: the body
  StartTagToken,     // data: the tag name as written
  OpenTagToken,      // data: the tag name as written; attributes follow
  AttributeToken,    // data: the name (may be empty); value: the value
  AttributesEndToken,
  EndTagToken,     // data: the tag name as written (may be empty)
  CDataToken,      // data: the section's content
  ReferenceToken,  // data: the name, without ampersand and semicolon
  DeclarationToken,
};

// What the next nextToken call does.
enum class TokenizerMode : std::uint8_t {
  AtStart,
  InContent,
  InAttributes,
  EmptyTagPending,
  ErrorPending,
};

enum class Diagnostic : std::uint8_t {
  None,
  CDataEndExpected,
  NameExpected,
  SemicolonExpected,
  InstructionEndExpected,
  GreaterThanExpected,
  EqualsExpected,
  QuoteExpected,
  CommentEndExpected,
  AttributeValueExpected,
  // Recorded by the reader, never by the tokenizer.
  CloseTagExpected,  // an element closed implicitly, by a mismatched end tag or the end of input
  UnexpectedEndTag,  // an end tag where no element is open
  TagExpected,       // an attribute or attribute-list end outside a start tag
};

// The text a diagnostic carries, such as "'>' expected". The reader's own
// diagnostics name a tag; $1 stands for it.
std::string_view diagnosticMessage(Diagnostic diagnostic);

class MarkupTokenizer {
 public:
  // The bytes of an end tag besides its name: "</" and ">".
  static constexpr std::size_t kEndTagBytes = 3;

  // Reads the next token as the mode says; the accessors below describe it.
  void nextToken() {
    // Most tokens are read in content; the other modes take a call more.
    if (mode_ == TokenizerMode::InContent) {
      readContentToken();
    } else {
      nextTokenInMode();
    }
  }

  // The bytes after the current token when the next token is read in
  // content, or else none: for a reader that looks for a common token
  // itself, and then passes it with passEndTag or reads it with nextStartTag.
  std::string_view unreadContent() const {
    return {cur_, mode_ == TokenizerMode::InContent ? static_cast<std::size_t>(end_ - cur_) : 0};
  }
  // Passes over an end tag written as "</name>" at the start of
  // unreadContent(), which the caller found there: the token it would be
  // says no more than that. The name is one that readTagName read, or its
  // lower-cased copy, so that readEndTag would read the same name, find the
  // '>' and record nothing.
  void passEndTag(std::string_view name) { cur_ += name.size() + kEndTagBytes; }

  // Reads the next token where unreadContent() begins with '<' and an ASCII
  // letter, which the caller found there: a start or open tag, as nextToken
  // would read it, without its look at the bytes.
  void nextStartTag() { readStartTag(); }

  // Reads on from an open tag, or while the current token is an attribute,
  // to the first token that is not an attribute: the one nextToken would
  // come to. The attributes in between are read as nextToken reads them, but
  // those of a name and a quoted value without references make no token.
  void passAttributes() {
    if (kind_ == TokenKind::OpenTagToken) passAttributeList();
    while (kind_ == TokenKind::AttributeToken) {
      if (mode_ == TokenizerMode::InAttributes) {
        passAttributeList();
      } else {
        nextTokenInMode();
      }
    }
  }

  // From now on quoted attribute values are only read past, with their
  // references and diagnostics, and tokenValue is empty for them: for a
  // reader that reads the values later from the page.
  void passOverValues() { passOverValues_ = true; }

  // Offset of the next unread byte.
  std::int64_t position() const { return cur_ - text_; }

  TokenKind tokenKind() const { return kind_; }
  std::string_view tokenData() const { return data_; }
  std::string_view tokenValue() const { return hasValue() ? value_ : std::string_view{}; }
  // True when the bytes differ from the page (line ends, collapsed blanks,
  // decoded references): they then live in the tokenizer's own buffer until
  // the next token, and a holder must copy them. Otherwise they are a view
  // into the page text or static.
  bool dataTransient() const { return dataTransient_; }
  bool valueTransient() const { return hasValue() && valueTransient_; }
  // True when the data are known to be a view into the input, as for most
  // text and tag names: their offset there is then dataOffset. False says
  // nothing; a holder that needs to know looks at the address.
  bool dataInPage() const { return dataInPage_; }
  std::size_t dataOffset() const { return static_cast<std::size_t>(data_.data() - text_); }
  // For a start tag: whether its name holds an ASCII capital letter, which
  // the reader lower-cases. Found while the name is read, so that most
  // names are not scanned twice.
  bool nameHasCapitals() const { return nameHasCapitals_; }

  // The bytes read: the text up to its first NUL.
  std::string_view input() const { return {text_, static_cast<std::size_t>(end_ - text_)}; }

  TokenizerMode mode() const { return mode_; }
  std::string_view savedTagName() const { return savedTagName_; }
  Diagnostic lastDiagnostic() const { return lastDiagnostic_; }

 private:
  friend MarkupTokenizer openTokenizer(std::string_view text);
  friend MarkupTokenizer resumeAfterTagName(std::string_view input, const char* nameEnd);

  // What a reference stands for once read.
  struct Reference {
    std::string_view bytes;  // the produced bytes, or the name of a named reference
    bool named = false;      // a name closed by a semicolon, not one of the five built in
    bool transient = false;  // bytes live in numeric_
  };

  void record(Diagnostic diagnostic) {
    lastDiagnostic_ = diagnostic;
    mode_ = TokenizerMode::ErrorPending;
  }
  void startToken(TokenKind kind) {
    data_ = {};
    startTokenData(kind);
    dataInPage_ = false;
  }
  // As startToken, for the readers that always set data_ themselves: most
  // tokens then store it once.
  void startTokenData(TokenKind kind) {
    kind_ = kind;
    value_ = {};
    dataTransient_ = valueTransient_ = false;
    dataInPage_ = true;
  }
  // As startTokenData, for the tokens that never have a value, of which
  // there are most: value_ is left as it was, and tokenValue passes it over.
  void startValuelessToken(TokenKind kind) {
    kind_ = kind;
    dataTransient_ = valueTransient_ = false;
    dataInPage_ = true;
  }
  bool hasValue() const {
    return kind_ == TokenKind::AttributeToken || kind_ == TokenKind::InstructionToken;
  }
  bool at(char c) const { return cur_ < end_ && *cur_ == c; }
  bool skipBlanks();
  std::string_view readName();
  // As readName, also setting nameHasCapitals_.
  std::string_view readTagName();

  void nextTokenInMode();
  void readContentToken();
  void readBlanks();
  // The blanks from start to cur_, which hold a CR.
  void readBlanksWithLineEnds(const char* start);
  void readText();
  // The rest of a text from from, where the input's last bytes begin or a
  // CR lies.
  void readTextRest(const char* start, const char* from);
  // The rest of a text whose first CR is at stop.
  void readTextWithLineEnds(const char* start, const char* stop);
  void readContentReference();
  void readStartTag();
  void readEndTag();
  // A comment or CDATA section: its text between the markers.
  void readDelimited(TokenKind kind, std::string_view open, std::string_view close,
                     Diagnostic unclosed);
  void readInstruction();
  void readDeclaration();
  // The bytes up to the first close, line ends as LF, consuming the close;
  // without one, the rest of the input and the unclosed diagnostic.
  std::string_view readUntil(std::string_view close, Diagnostic unclosed, bool& transient);
  void readAttributeList();
  // As readAttributeList, after passing the plain attributes at cur_.
  void passAttributeList();
  void readAttribute();
  void readQuotedValue();
  // The rest of a quoted value that collapsing changes, from cur_.
  void readCollapsedValue(char quote);
  void readUnquotedValue();
  Reference readReference();
  // The bytes from begin to end with CR LF and lone CR turned into LF.
  std::string_view withLineEnds(const char* begin, const char* end, bool& transient);

  const char* text_ = nullptr;  // start of the page text
  const char* cur_ = nullptr;   // next unread byte
  const char* end_ = nullptr;   // end of input: end of text or first NUL
  TokenizerMode mode_ = TokenizerMode::AtStart;
  TokenKind kind_ = TokenKind::ErrorToken;
  bool dataTransient_ = false;
  bool valueTransient_ = false;
  bool dataInPage_ = false;
  bool nameHasCapitals_ = false;
  bool passOverValues_ = false;
  Diagnostic lastDiagnostic_ = Diagnostic::None;
  std::string_view data_;
  std::string_view value_;
  std::string_view savedTagName_;
  std::string scratch_;                // changed bytes of the current token
  char numeric_[kMostUtf8Bytes] = {};  // bytes of a numeric reference
};

// A tokenizer over text in mode AtStart; a leading byte-order mark EF BB BF is
// skipped. The text must outlive the tokenizer and its tokens.
MarkupTokenizer openTokenizer(std::string_view text);

// A tokenizer on the first attribute of an open tag whose name ends at
// nameEnd in input, as the tokenizer that read input was after that tag;
// input is that tokenizer's input(). The tokens up to the list's end are then
// the same.
MarkupTokenizer resumeAfterTagName(std::string_view input, const char* nameEnd);

// Takes the attributes of a list, one call each, in order.
class AttributeSink {
 public:
  // A transient value lives only during the call; others are views into
  // the input. Names are always views into the input.
  virtual void take(std::string_view name, std::string_view value, bool transient) = 0;

 protected:
  ~AttributeSink() = default;
};

// Gives sink the attributes of the open tag whose name ends at nameEnd in
// input (as for resumeAfterTagName): those of the AttributeTokens that a
// tokenizer resumed there reads up to the list's end, without setting one
// up for the common names with plain quoted values.
void readAttributesAfterTagName(std::string_view input, const char* nameEnd, AttributeSink& sink);

// The bytes of a code point: the UTF-8 pattern, extended to five and six bytes
// for values up to 31 bits; a value with the top bit set gives no bytes.
// Writes at most kMostUtf8Bytes to out and returns how many.
std::size_t encodeUtf8(std::uint32_t codePoint, char* out);
std::string encodeUtf8(std::uint32_t codePoint);

}  // namespace document
