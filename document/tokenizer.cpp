#include "tokenizer.h"

#include <array>
#include <cstring>

#include "base/ascii.h"
#include "base/call_frame.h"
#include "detail/byte_scan.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace document {

namespace {

// The markers that open and close the constructs read as one token.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kEndTagOpen = "</";
constexpr std::string_view kCommentOpen = "<!--";
constexpr std::string_view kCommentClose = "-->";
constexpr std::string_view kCDataOpen = "<![CDATA[";
constexpr std::string_view kCDataClose = "]]>";
constexpr std::string_view kInstructionOpen = "<?";
constexpr std::string_view kInstructionClose = "?>";
constexpr std::string_view kDeclarationOpen = "<!";

// Byte classes, one table lookup per byte in the name and value loops.
enum : std::uint8_t {
  kBlank = 1,
  kNameStart = 2,
  kNameChar = 4,
  kUnquotedStop = 8,  // ends an unquoted attribute value
  kCapital = 16,      // an ASCII capital, which tag names lower-case
};

constexpr std::array<std::uint8_t, 256> makeClasses() {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool nameStart = letter || c == '_' || c == ':' || c >= 0x80;
    bool nameChar = nameStart || (c >= '0' && c <= '9') || c == '-' || c == '.';
    std::uint8_t k = 0;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') k |= kBlank;
    if (nameStart) k |= kNameStart;
    if (nameChar) k |= kNameChar;
    if (c >= 'A' && c <= 'Z') k |= kCapital;
    switch (c) {
      case '\t':
      case '\n':
      case '\f':
      case '\r':
      case ' ':
      case '"':
      case '\'':
      case '`':
      case '=':
      case '<':
      case '>':
        k |= kUnquotedStop;
        break;
      default:
        break;
    }
    classes[static_cast<std::size_t>(c)] = k;
  }
  return classes;
}

constexpr std::array<std::uint8_t, 256> kClasses = makeClasses();

// The cast matters where char is signed: a byte such as 0xC3 would otherwise become a negative
// index.
inline bool is(char c, std::uint8_t byteClass) {
  return (kClasses[static_cast<unsigned char>(c)] & byteClass) != 0;
}

using scan::findAny;

// Returns a pointer to the start of needle, or null when it does not occur before end.
inline const char* find(const char* p, const char* end, std::string_view needle) {
  std::string_view rest(p, static_cast<std::size_t>(end - p));
  std::size_t at = rest.find(needle);
  return at == std::string_view::npos ? nullptr : p + at;
}

// A numeric reference whose value leaves the signed 32-bit range stands for
// the replacement character, so that no digit string wraps into a valid one.
constexpr std::uint64_t kLargestCodePoint = 0x7FFFFFFF;
constexpr std::uint32_t kReplacementCharacter = 0xFFFD;

// Names are compared case by case as written. The bytes are string literals, so a Reference to
// them need not be marked transient.
struct BuiltIn {
  std::string_view name;
  std::string_view bytes;
};
constexpr BuiltIn kBuiltIns[] = {
    {"lt", "<"}, {"gt", ">"}, {"amp", "&"}, {"apos", "'"}, {"quot", "\""},
};

// Where a quoted value that collapsing leaves unchanged ends: at its closing
// quote, or at end when there is none. Null when the value holds a reference,
// a tab or line end, two spaces in a row or a trailing space. Most values are
// like that, and they are then used in place.
template <char Quote>
const char* plainValueEnd(const char* start, const char* end) {
  const char* p = start;
  unsigned spaceBefore = 0;  // 1 when the byte before p is a space
#ifdef __SSE2__
  while (end - p >= scan::kSse2Bytes) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    auto match = [&](char c) { return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(c)); };
    unsigned quotes = static_cast<unsigned>(_mm_movemask_epi8(match(Quote)));
    unsigned spaces = static_cast<unsigned>(_mm_movemask_epi8(match(' ')));
    unsigned others = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
        _mm_or_si128(match('&'), match('\t')), _mm_or_si128(match('\n'), match('\r')))));
    unsigned inValue = quotes != 0 ? (quotes & (0u - quotes)) - 1 : 0xFFFFu;
    unsigned doubled = spaces & ((spaces << 1) | spaceBefore);
    if (((others | doubled) & inValue) != 0) return nullptr;
    if (quotes != 0) {
      const char* close = p + __builtin_ctz(quotes);
      return close > start && close[-1] == ' ' ? nullptr : close;
    }
    spaceBefore = (spaces >> 15) & 1;
    p += scan::kSse2Bytes;
  }
#endif
  bool space = spaceBefore != 0;
  for (; p < end && *p != Quote; ++p) {
    char c = *p;
    if (c == '&' || c == '\t' || c == '\n' || c == '\r' || (c == ' ' && space)) return nullptr;
    space = c == ' ';
  }
  return p > start && p[-1] == ' ' ? nullptr : p;
}

// The opening quote of an attribute at p that begins as the plain ones do, a
// blank-free name, '=' and a quote; null for any other. What may follow the
// quote is the caller's rule: passing a list and reading one differ there.
inline const char* plainAttributeQuote(const char* p, const char* end) {
  if (p == end || !is(*p, kNameStart)) return nullptr;
  ++p;
  while (p < end && is(*p, kNameChar)) ++p;
  if (end - p < 2 || p[0] != '=' || (p[1] != '"' && p[1] != '\'')) return nullptr;
  return p + 1;
}

inline const char* pastBlanks(const char* p, const char* end) {
  while (p < end && is(*p, kBlank)) ++p;
  return p;
}

}  // namespace

std::string_view diagnosticMessage(Diagnostic diagnostic) {
  switch (diagnostic) {
    case Diagnostic::None:
      return "no error";
    case Diagnostic::CDataEndExpected:
      return "']]>' expected";
    case Diagnostic::NameExpected:
      return "name expected";
    case Diagnostic::SemicolonExpected:
      return "';' expected";
    case Diagnostic::InstructionEndExpected:
      return "'?>' expected";
    case Diagnostic::GreaterThanExpected:
      return "'>' expected";
    case Diagnostic::EqualsExpected:
      return "'=' expected";
    case Diagnostic::QuoteExpected:
      return "'\"' or \"'\" expected";
    case Diagnostic::CommentEndExpected:
      return "'-->' expected";
    case Diagnostic::AttributeValueExpected:
      return "attribute value expected";
    case Diagnostic::CloseTagExpected:
      return "</$1> expected";
    case Diagnostic::UnexpectedEndTag:
      return "unexpected ending tag: $1";
    case Diagnostic::TagExpected:
      return "<some_tag> expected";
  }
  // Every enumerator returns above, so this is reached only by a value outside the enumeration.
  return "no error";
}

// For 0xE9 one continuation byte is enough, as 0xE9 is below 2^11: the lead is 0xC0 | 3 = 0xC3 and
// the tail is 0x80 | 0x29 = 0xA9. The caller's buffer needs room for kMostUtf8Bytes.
std::size_t encodeUtf8(std::uint32_t c, char* out) {
  auto byte = [](std::uint32_t v) { return static_cast<char>(static_cast<unsigned char>(v)); };
  if (c < 0x80) {
    out[0] = byte(c);
    return 1;
  }
  // A sequence with n continuation bytes holds 5n + 6 bits: six in each of
  // them, and a lead byte of n + 1 high ones, a zero and the rest.
  for (std::size_t tails = 1; tails < kMostUtf8Bytes; ++tails) {
    const unsigned bits = static_cast<unsigned>(5 * tails + 6);
    // The loop stops at the shortest form that fits. With five tails the limit is 2^31, so the
    // shift stays within 32 bits, and a larger value falls out of the loop to the return of 0.
    if (c >= std::uint32_t{1} << bits) continue;
    const std::uint32_t lead = (0xFF00u >> (tails + 1)) & 0xFF;
    out[0] = byte(lead | (c >> (6 * tails)));
    for (std::size_t i = 1; i <= tails; ++i)
      out[i] = byte(0x80 | ((c >> (6 * (tails - i))) & 0x3F));
    return tails + 1;
  }
  return 0;
}

std::string encodeUtf8(std::uint32_t codePoint) {
  char bytes[kMostUtf8Bytes];
  return std::string(bytes, encodeUtf8(codePoint, bytes));
}

MarkupTokenizer openTokenizer(std::string_view text) {
  SCRAP_FRAME("openTokenizer");
  MarkupTokenizer t;
  t.text_ = text.data();
  t.cur_ = text.data();
  // A NUL byte ends the input wherever it occurs.
  const void* nul = std::memchr(text.data(), 0, text.size());
  // text_ stays at the very start, so position() counts the bytes of a skipped byte-order mark.
  // The mark contains no NUL, so when it is present end_ cannot lie before the moved cursor.
  t.end_ = nul ? static_cast<const char*>(nul) : text.data() + text.size();
  if (text.starts_with(kByteOrderMark)) t.cur_ += kByteOrderMark.size();
  return t;
}

// The byte loops work on a local pointer: the compiler cannot keep a member
// in a register across byte loads, which may alias it.
bool MarkupTokenizer::skipBlanks() {
  const char* start = cur_;
  const char* p = start;
  while (p < end_ && is(*p, kBlank)) ++p;
  cur_ = p;
  return p != start;
}

// Returns a view into the page, so names are never transient. When the next byte cannot start a
// name the result is empty and the cursor does not move; callers use that to report a missing
// name.
std::string_view MarkupTokenizer::readName() {
  const char* start = cur_;
  const char* p = start;
  const char* end = end_;
  if (p < end && is(*p, kNameStart)) {
    ++p;
    while (p < end && is(*p, kNameChar)) ++p;
  }
  cur_ = p;
  return {start, static_cast<std::size_t>(p - start)};
}

std::string_view MarkupTokenizer::readTagName() {
  const char* start = cur_;
  const char* p = start;
  const char* end = end_;
  std::uint8_t seen = 0;
  if (p < end && is(*p, kNameStart)) {
    seen = kClasses[static_cast<unsigned char>(*p++)];
    for (; p < end; ++p) {
      const std::uint8_t k = kClasses[static_cast<unsigned char>(*p)];
      if ((k & kNameChar) == 0) break;
      seen |= k;
    }
  }
  cur_ = p;
  nameHasCapitals_ = (seen & kCapital) != 0;
  return {start, static_cast<std::size_t>(p - start)};
}

// Sets transient on both paths, so callers can pass a token's flag directly. Without a CR the page
// bytes are used in place. Otherwise the result is built in scratch_ and replaces what it held: a
// CR LF b CR c becomes a LF b LF c.
std::string_view MarkupTokenizer::withLineEnds(const char* begin, const char* end,
                                               bool& transient) {
  const char* cr =
      static_cast<const char*>(std::memchr(begin, '\r', static_cast<std::size_t>(end - begin)));
  if (cr == nullptr) {
    transient = false;
    return {begin, static_cast<std::size_t>(end - begin)};
  }
  scratch_.assign(begin, cr);
  const char* p = cr;
  while (p < end) {
    if (*p == '\r') {
      scratch_ += '\n';
      ++p;
      // A CR LF pair must give one LF, so its second byte is passed over here; an LF on its own is
      // copied with the run below.
      if (p < end && *p == '\n') ++p;
      continue;
    }
    const char* next = findAny<'\r'>(p, end);
    scratch_.append(p, next);
    p = next;
  }
  transient = true;
  return scratch_;
}

void MarkupTokenizer::nextTokenInMode() {
  switch (mode_) {
    case TokenizerMode::AtStart:
      // Must come before the read: readContentToken may itself switch to InAttributes,
      // EmptyTagPending or ErrorPending, and setting the mode afterwards would lose that.
      mode_ = TokenizerMode::InContent;
      readContentToken();
      // An XML declaration at the very start is passed over.
      if (kind_ == TokenKind::InstructionToken && data_ == "xml") readContentToken();
      return;
    case TokenizerMode::InContent:
      readContentToken();
      return;
    case TokenizerMode::InAttributes:
      readAttributeList();
      return;
    case TokenizerMode::EmptyTagPending: {
      // After an open tag the current token is the attribute-list end; after
      // a start tag it still holds the tag's name.
      std::string_view name = kind_ == TokenKind::AttributesEndToken ? savedTagName_ : data_;
      startToken(TokenKind::EndTagToken);
      data_ = name;
      mode_ = TokenizerMode::InContent;
      return;
    }
    // Goes back to content whatever was being read, so an error inside an attribute list also ends
    // the list. After the tag a with the attribute text b"c" the tokens are attribute b,
    // ErrorToken, and then text starting at the first quote.
    case TokenizerMode::ErrorPending:
      startToken(TokenKind::ErrorToken);
      mode_ = TokenizerMode::InContent;
      return;
  }
}

void MarkupTokenizer::readContentToken() {
  // Neither the cursor nor the mode changes here, so further calls keep giving EndOfInputToken.
  if (cur_ == end_) {
    startToken(TokenKind::EndOfInputToken);
    return;
  }
  char c = *cur_;
  if (c == '<') {
    // NUL can stand for "no byte" because the input ends before its first NUL. A less-than sign at
    // the very end therefore goes to readStartTag, which gives it back as text.
    char after = cur_ + 1 < end_ ? cur_[1] : '\0';
    if (after == '/') {
      readEndTag();
    } else if (after == '?') {
      readInstruction();
    } else if (after == '!') {
      // Both markers begin with kDeclarationOpen, so they have to be tried before the declaration.
      // The match is exact, including the upper-case letters of CDATA.
      std::string_view rest(cur_, static_cast<std::size_t>(end_ - cur_));
      if (rest.starts_with(kCDataOpen)) {
        readDelimited(TokenKind::CDataToken, kCDataOpen, kCDataClose, Diagnostic::CDataEndExpected);
      } else if (rest.starts_with(kCommentOpen)) {
        readDelimited(TokenKind::CommentToken, kCommentOpen, kCommentClose,
                      Diagnostic::CommentEndExpected);
      } else {
        readDeclaration();
      }
    } else {
      readStartTag();
    }
  } else if (c == '&') {
    readContentReference();
  } else if (is(c, kBlank)) {
    readBlanks();
  } else {
    readText();
  }
}

void MarkupTokenizer::readBlanks() {
  startValuelessToken(TokenKind::BlankToken);
  const char* start = cur_;
  bool sawCr = false;
  while (cur_ < end_ && is(*cur_, kBlank)) {
    sawCr |= *cur_ == '\r';
    ++cur_;
  }
  if (sawCr) {
    readBlanksWithLineEnds(start);
  } else {
    data_ = {start, static_cast<std::size_t>(cur_ - start)};
  }
}

// Out of line, so that the token dispatch, into which the blanks are read,
// keeps no frame for the copy.
[[gnu::noinline]] void MarkupTokenizer::readBlanksWithLineEnds(const char* start) {
  data_ = withLineEnds(start, cur_, dataTransient_);
  dataInPage_ = !dataTransient_;
}

void MarkupTokenizer::readText() {
  startValuelessToken(TokenKind::TextToken);
  const char* start = cur_;
  const char* stop = scan::findAnyInBlocks<'<', '&', '\r'>(start, end_);
  // Most text ends at a tag or reference in a block; the input's last bytes
  // and line ends are read on out of line, so that this path keeps no
  // registers across a call.
  if (end_ - stop < scan::kBlockBytes || *stop == '\r') {
    readTextRest(start, stop);
    return;
  }
  data_ = {start, static_cast<std::size_t>(stop - start)};
  cur_ = stop;
}

[[gnu::noinline]] void MarkupTokenizer::readTextRest(const char* start, const char* from) {
  const char* stop = findAny<'<', '&', '\r'>(from, end_);
  if (stop == end_ || *stop != '\r') {
    data_ = {start, static_cast<std::size_t>(stop - start)};
    cur_ = stop;
    return;
  }
  readTextWithLineEnds(start, stop);
}

// Out of line, so that the common text saves no registers for the copy.
[[gnu::noinline]] void MarkupTokenizer::readTextWithLineEnds(const char* start, const char* stop) {
  scratch_.assign(start, stop);
  while (stop < end_ && *stop == '\r') {
    scratch_ += '\n';
    ++stop;
    if (stop < end_ && *stop == '\n') ++stop;
    const char* next = findAny<'<', '&', '\r'>(stop, end_);
    scratch_.append(stop, next);
    stop = next;
  }
  cur_ = stop;
  data_ = scratch_;
  dataTransient_ = true;
  dataInPage_ = false;
}

// Expects the cursor on the ampersand and consumes at least that byte, which keeps the loops of
// its callers moving. It never writes to scratch_, because the attribute value readers append its
// result there while scratch_ holds the value so far.
MarkupTokenizer::Reference MarkupTokenizer::readReference() {
  const char* ampersand = cur_++;
  Reference ref;
  if (at('#')) {
    ++cur_;
    std::uint64_t value = 0;
    bool tooLarge = false;
    // An upper-case X is not a hexadecimal marker: it ends a decimal
    // reference without digits.
    const bool hexadecimal = at('x');
    if (hexadecimal) ++cur_;
    const unsigned radix = hexadecimal ? 16 : 10;
    for (; cur_ < end_; ++cur_) {
      int digit = hexadecimal ? base::hexDigitValue(*cur_) : base::decimalDigitValue(*cur_);
      if (digit < 0) break;
      // Once the value is too large it is no longer updated, so 64 bits suffice for digit strings
      // of any length; the remaining digits are still consumed as part of the reference.
      if (!tooLarge) value = value * radix + static_cast<unsigned>(digit);
      tooLarge |= value > kLargestCodePoint;
    }
    std::uint32_t codePoint = tooLarge ? kReplacementCharacter : static_cast<std::uint32_t>(value);
    ref.bytes = {numeric_, encodeUtf8(codePoint, numeric_)};
    ref.transient = true;
  } else {
    std::string_view name = readName();
    if (name.empty()) {
      ref.bytes = {ampersand, 1};
      record(Diagnostic::NameExpected);
    } else if (at(';')) {
      // A name that is not built in yields just itself. In content it becomes a ReferenceToken; in
      // an attribute value the bare name is appended, so a&foo;b reads as afoob.
      ref.bytes = name;
      ref.named = true;
      for (const BuiltIn& builtIn : kBuiltIns) {
        if (name == builtIn.name) {
          ref.bytes = builtIn.bytes;
          ref.named = false;
          break;
        }
      }
    } else {
      // Not closed: the ampersand and the name stay as written.
      ref.bytes = {ampersand, static_cast<std::size_t>(cur_ - ampersand)};
    }
  }
  if (at(';')) {
    ++cur_;
  } else {
    // Set directly and not through record, so the mode is left as it is. After an ampersand
    // without a name this replaces NameExpected, but the ErrorToken requested by record still
    // follows.
    lastDiagnostic_ = Diagnostic::SemicolonExpected;  // no ErrorToken for this one
  }
  return ref;
}

// Out of line, as the rarer tokens below: the token dispatch then needs no
// stack frame, and most tokens pass through it to a tail call.
[[gnu::noinline]] void MarkupTokenizer::readContentReference() {
  startToken(TokenKind::TextToken);
  Reference ref = readReference();
  if (ref.named) kind_ = TokenKind::ReferenceToken;
  data_ = ref.bytes;
  dataTransient_ = ref.transient;
}

void MarkupTokenizer::readStartTag() {
  startValuelessToken(TokenKind::TextToken);
  const char* lessThan = cur_++;
  std::string_view name = readTagName();
  if (name.empty()) {
    data_ = {lessThan, 1};
    record(Diagnostic::NameExpected);
    return;
  }
  data_ = name;
  // Most tags without attributes close right after the name.
  if (at('>')) {
    ++cur_;
    kind_ = TokenKind::StartTagToken;
    return;
  }
  skipBlanks();
  if (cur_ < end_ && is(*cur_, kNameStart)) {
    kind_ = TokenKind::OpenTagToken;
    savedTagName_ = name;
    mode_ = TokenizerMode::InAttributes;
    return;
  }
  kind_ = TokenKind::StartTagToken;
  if (at('/')) {
    ++cur_;
    if (at('>')) {
      ++cur_;
      mode_ = TokenizerMode::EmptyTagPending;
      return;
    }
  } else if (at('>')) {
    ++cur_;
    return;
  }
  record(Diagnostic::GreaterThanExpected);
}

void MarkupTokenizer::readEndTag() {
  startValuelessToken(TokenKind::EndTagToken);
  cur_ += kEndTagOpen.size();
  data_ = readName();
  if (data_.empty()) record(Diagnostic::NameExpected);
  // Most end tags close right after the name: the blanks are looked for
  // only when they do not.
  if (at('>') || (skipBlanks(), at('>'))) {
    ++cur_;
  } else {
    record(Diagnostic::GreaterThanExpected);
  }
}

[[gnu::noinline]] void MarkupTokenizer::readDelimited(TokenKind kind, std::string_view open,
                                                      std::string_view close, Diagnostic unclosed) {
  startToken(kind);
  cur_ += open.size();
  data_ = readUntil(close, unclosed, dataTransient_);
}

void MarkupTokenizer::readInstruction() {
  startToken(TokenKind::InstructionToken);
  cur_ += kInstructionOpen.size();
  data_ = readName();
  if (data_.empty()) record(Diagnostic::NameExpected);
  // Blanks after the target are not skipped, so the body usually starts with one. data_ views the
  // page and is not affected if the body is rebuilt in scratch_.
  value_ = readUntil(kInstructionClose, Diagnostic::InstructionEndExpected, valueTransient_);
}

std::string_view MarkupTokenizer::readUntil(std::string_view close, Diagnostic unclosed,
                                            bool& transient) {
  const char* start = cur_;
  const char* found = find(start, end_, close);
  if (found == nullptr) {
    // An unclosed construct takes the whole rest of the input as its data, so only the ErrorToken
    // and the end of input come after it.
    cur_ = end_;
    record(unclosed);
    return withLineEnds(start, end_, transient);
  }
  cur_ = found + close.size();
  return withLineEnds(start, found, transient);
}

// Counts angle brackets so that declarations nested in a document type do not end it early: an
// inner less-than raises depth to 1, its greater-than brings it back to 0, and the next
// greater-than closes the token. Quotes have no special meaning here, and the content is not kept.
void MarkupTokenizer::readDeclaration() {
  startToken(TokenKind::DeclarationToken);
  cur_ += kDeclarationOpen.size();
  int depth = 0;
  while (true) {
    cur_ = findAny<'<', '>'>(cur_, end_);
    if (cur_ == end_) {
      record(Diagnostic::GreaterThanExpected);
      return;
    }
    if (*cur_ == '<') {
      ++depth;
    } else if (depth > 0) {
      --depth;
    } else {
      ++cur_;
      return;
    }
    ++cur_;
  }
}

void MarkupTokenizer::readAttributeList() {
  if (at('>')) {
    ++cur_;
    startToken(TokenKind::AttributesEndToken);
    mode_ = TokenizerMode::InContent;
    return;
  }
  if (at('/')) {
    ++cur_;
    if (at('>')) {
      ++cur_;
      startToken(TokenKind::AttributesEndToken);
      mode_ = TokenizerMode::EmptyTagPending;
      return;
    }
    // The current token stays: the reader sees the last attribute again.
    record(Diagnostic::GreaterThanExpected);
    return;
  }
  readAttribute();
}

// A plain attribute is a name, '=' and a quoted value with its closing quote
// and no reference in it, then blanks: readAttribute reads it to the same
// place, records nothing and stays in the list. Its token would tell a
// reader that passes the list nothing, so it makes none. After one, an
// attribute is the current token, as it would be.
void MarkupTokenizer::passAttributeList() {
  const char* p = cur_;
  const char* const end = end_;
  while (const char* quote = plainAttributeQuote(p, end)) {
    const char* close =
        *quote == '"' ? findAny<'"', '&'>(quote + 1, end) : findAny<'\'', '&'>(quote + 1, end);
    if (close == end || *close == '&') break;
    p = pastBlanks(close + 1, end);
  }
  if (p != cur_) {
    cur_ = p;
    kind_ = TokenKind::AttributeToken;
  }
  readAttributeList();
}

void MarkupTokenizer::readAttribute() {
  startTokenData(TokenKind::AttributeToken);
  data_ = readName();
  if (data_.empty()) {
    // Also at the end of input: an attribute with empty name and value.
    record(Diagnostic::GreaterThanExpected);
    return;
  }
  // Most values follow the name at once, quoted.
  if (end_ - cur_ >= 2 && cur_[0] == '=' && (cur_[1] == '"' || cur_[1] == '\'')) {
    ++cur_;
    readQuotedValue();
    skipBlanks();
    return;
  }
  bool skipped = skipBlanks();
  if (!at('=')) {
    if (!skipped && !at('>')) record(Diagnostic::EqualsExpected);
    return;
  }
  ++cur_;
  skipBlanks();
  if (at('"') || at('\'')) {
    readQuotedValue();
  } else {
    readUnquotedValue();
  }
  skipBlanks();
}

void MarkupTokenizer::readQuotedValue() {
  char quote = *cur_++;
  const char* start = cur_;
  if (passOverValues_) {
    // Only the references can change what follows: they may record a diagnostic.
    while (true) {
      cur_ = quote == '"' ? findAny<'"', '&'>(cur_, end_) : findAny<'\'', '&'>(cur_, end_);
      if (cur_ == end_ || *cur_ == quote) break;
      readReference();
    }
  } else if (const char* close =
                 quote == '"' ? plainValueEnd<'"'>(start, end_) : plainValueEnd<'\''>(start, end_);
             close != nullptr) {
    value_ = {start, static_cast<std::size_t>(close - start)};
    cur_ = close;
  } else {
    readCollapsedValue(quote);
  }
  if (cur_ < end_) {
    ++cur_;
  } else {
    record(Diagnostic::QuoteExpected);
  }
}

// A quoted value that collapsing changes, up to its closing quote; out of
// line, so that the plain values save no registers for the copy.
[[gnu::noinline]] void MarkupTokenizer::readCollapsedValue(char quote) {
  scratch_.clear();
  bool pendingSpace = false;
  while (cur_ < end_ && *cur_ != quote) {
    char c = *cur_;
    if (is(c, kBlank)) {
      skipBlanks();
      pendingSpace = true;
      continue;
    }
    if (pendingSpace) {
      scratch_ += ' ';
      pendingSpace = false;
    }
    if (c == '&') {
      scratch_ += readReference().bytes;
      continue;
    }
    const char* run = cur_;
    while (cur_ < end_ && *cur_ != quote && *cur_ != '&' && !is(*cur_, kBlank)) ++cur_;
    scratch_.append(run, cur_);
  }
  value_ = scratch_;
  valueTransient_ = true;
}

// Without a reference the value is a view into the page. At the first ampersand the part before it
// is copied to scratch_ and the rest is appended piece by piece, so a&amp;b gives a&b. A slash
// directly before the closing bracket is taken as part of the value.
void MarkupTokenizer::readUnquotedValue() {
  const char* start = cur_;
  while (cur_ < end_ && !is(*cur_, kUnquotedStop) && *cur_ != '&') ++cur_;
  if (!at('&')) {
    value_ = {start, static_cast<std::size_t>(cur_ - start)};
    if (cur_ == start) record(Diagnostic::AttributeValueExpected);
    return;
  }
  scratch_.assign(start, cur_);
  while (cur_ < end_ && !is(*cur_, kUnquotedStop)) {
    if (*cur_ == '&') {
      scratch_ += readReference().bytes;
      continue;
    }
    const char* run = cur_;
    while (cur_ < end_ && !is(*cur_, kUnquotedStop) && *cur_ != '&') ++cur_;
    scratch_.append(run, cur_);
  }
  value_ = scratch_;
  valueTransient_ = true;
}

// nameEnd must point into input. No search for a NUL is needed, as input() already ends before it.
// savedTagName_ stays empty here, so if the list closes as an empty tag, the EndTagToken after it
// has no name.
MarkupTokenizer resumeAfterTagName(std::string_view input, const char* nameEnd) {
  MarkupTokenizer t;
  t.text_ = input.data();
  t.cur_ = nameEnd;
  t.end_ = input.data() + input.size();
  // As readStartTag: the blanks after the name, then the list.
  t.skipBlanks();
  // Set before nextToken, since a new tokenizer is in AtStart and would read the attributes as
  // content.
  t.mode_ = TokenizerMode::InAttributes;
  t.nextToken();
  return t;
}

namespace {

// A blank-free name with a quoted value that collapsing leaves unchanged and
// a closing quote, as readAttribute reads it at p: where that value begins
// and ends, or false for any other attribute, which the tokenizer reads.
bool plainAttribute(const char* p, const char* end, const char*& name, const char*& value,
                    const char*& close) {
  const char* quote = plainAttributeQuote(p, end);
  if (quote == nullptr) return false;
  name = p;
  value = quote + 1;
  close = *quote == '"' ? plainValueEnd<'"'>(value, end) : plainValueEnd<'\''>(value, end);
  // Without its closing quote the value ends with a diagnostic.
  return close != nullptr && close != end;
}

}  // namespace

void readAttributesAfterTagName(std::string_view input, const char* nameEnd, AttributeSink& sink) {
  const char* const end = input.data() + input.size();
  const char* p = pastBlanks(nameEnd, end);
  const char* name;
  const char* value;
  const char* close;
  while (plainAttribute(p, end, name, value, close)) {
    sink.take({name, static_cast<std::size_t>(value - 2 - name)},
              {value, static_cast<std::size_t>(close - value)}, false);
    p = pastBlanks(close + 1, end);
  }
  if (p < end && *p == '>') return;
  // Anything else from here on as the tokenizer reads it: the state it
  // would be in after the attributes above is the one it resumes in.
  MarkupTokenizer t = resumeAfterTagName(input, p);
  for (; t.tokenKind() == TokenKind::AttributeToken; t.nextToken())
    sink.take(t.tokenData(), t.tokenValue(), t.valueTransient());
}

}  // namespace document
