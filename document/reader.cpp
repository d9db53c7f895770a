#include "reader.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "attribute_table.h"
#include "base/ascii.h"
#include "base/call_frame.h"
#include "detail/byte_scan.h"
#include "detail/node_layout.h"
#include "detail/table_in_arena.h"
#include "named_references.h"
#include "tokenizer.h"

namespace document {

namespace {

using base::lowerAscii;

// The tag names that steer tree building, one bit each: those that take part
// in implicit closes, the void ones, which take no content, and the one whose
// elements the Document lists for searches (see element_index.h).
enum : std::uint16_t {
  kDd = 1 << 0,
  kDt = 1 << 1,
  kInput = 1 << 2,
  kLi = 1 << 3,
  kOption = 1 << 4,
  kP = 1 << 5,
  kTd = 1 << 6,
  kTfoot = 1 << 7,
  kTh = 1 << 8,
  kThead = 1 << 9,
  kTr = 1 << 10,
  kOptgroup = 1 << 11,
  kVoid = 1 << 12,
  kDiv = 1 << 13,
};

struct TagClass {
  std::string_view name;
  std::uint16_t bits;
};
// clang-format off
constexpr TagClass kTagClasses[] = {
    // Closed implicitly, or closing others:
    {"p", kP},
    {"dd", kDd},
    {"dt", kDt},
    {"li", kLi},
    {"td", kTd},
    {"th", kTh},
    {"tr", kTr},
    {"input", kInput},
    {"tfoot", kTfoot},
    {"thead", kThead},
    {"option", kOption},
    {"optgroup", kOptgroup},
    // Void, taking no content:
    {"area", kVoid}, {"base", kVoid}, {"basefont", kVoid}, {"br", kVoid},
    {"col", kVoid}, {"frame", kVoid}, {"hr", kVoid}, {"img", kVoid},
    {"isindex", kVoid}, {"link", kVoid}, {"meta", kVoid},
    {"param", kVoid}, {"source", kVoid}, {"wbr", kVoid},
    // Listed:
    {"div", kDiv},
};
// clang-format on
constexpr std::size_t kLongestClassedTag = 8;  // optgroup, basefont
// The bytes at p as a little-endian number, as one load where the machine is
// little-endian.
template <typename Word>
constexpr std::uint64_t littleWord(const char* p) {
  if (!std::is_constant_evaluated() && std::endian::native == std::endian::little) {
    Word word;
    std::memcpy(&word, p, sizeof word);
    return word;
  }
  std::uint64_t word = 0;
  for (std::size_t i = sizeof(Word); i-- > 0;) word = word << 8 | static_cast<unsigned char>(p[i]);
  return word;
}

// A name of 1 to 8 bytes as one word, from two loads that may overlap; with
// the name's length it tells every name apart. Bit 5 of each byte is set:
// that lower-cases a letter, and as the table's names hold only letters, no
// other byte folds onto one of them.
constexpr std::uint64_t nameKey(const char* name, std::size_t length) {
  if (length >= 4)
    return (littleWord<std::uint32_t>(name) | littleWord<std::uint32_t>(name + length - 4) << 32) |
           0x2020202020202020;
  if (length >= 2)
    return (littleWord<std::uint16_t>(name) | littleWord<std::uint16_t>(name + length - 2) << 16) |
           0x20202020;
  return static_cast<unsigned char>(name[0]) | 0x20u;
}

// The rows are found by a multiplicative hash of their keys into a table
// with a slot for each: one multiplication and one compare per name, no loop.
// The multiplier was searched for one that gives every row a slot of its own.
constexpr int kTagSlotBits = 6;
constexpr std::uint64_t kTagHash = 0xc360b3b71251310b;
constexpr std::size_t tagSlot(std::uint64_t key) {
  return static_cast<std::size_t>((key * kTagHash) >> (64 - kTagSlotBits));
}
struct TagSlot {
  std::uint64_t key = 0;
  std::uint16_t bits = 0;
  std::uint8_t length = 0;  // 0 for a free slot, which no name matches
};
using TagSlots = std::array<TagSlot, std::size_t{1} << kTagSlotBits>;
constexpr TagSlots makeTagSlots() {
  TagSlots slots{};
  for (const TagClass& tag : kTagClasses) {
    const std::uint64_t key = nameKey(tag.name.data(), tag.name.size());
    slots[tagSlot(key)] = {key, tag.bits, static_cast<std::uint8_t>(tag.name.size())};
  }
  return slots;
}
constexpr TagSlots kTagSlots = makeTagSlots();
constexpr bool slotEach() {
  for (const TagClass& tag : kTagClasses) {
    if (kTagSlots[tagSlot(nameKey(tag.name.data(), tag.name.size()))].bits != tag.bits)
      return false;
  }
  return true;
}
static_assert(slotEach(), "a row shares its slot: search another multiplier");

// The bits of a tag name as written (ASCII case ignored), or 0. Called for
// every element and for the start tags inside those that close implicitly.
inline std::uint16_t tagBits(std::string_view name) {
  // An empty name wraps round to a long one.
  if (name.size() - 1 >= kLongestClassedTag) return 0;
  const std::uint64_t key = nameKey(name.data(), name.size());
  const TagSlot& slot = kTagSlots[tagSlot(key)];
  return slot.key == key && slot.length == name.size() ? slot.bits : 0;
}

// While an element of a tag in open is open, start tags named in closedBy close it.
struct ImplicitCloseRule {
  std::uint16_t open;
  std::uint16_t closedBy;
};
constexpr ImplicitCloseRule kImplicitCloseRules[] = {
    {kP | kInput | kOption, kDd | kDt | kInput | kLi | kOption | kP},
    {kDd | kDt | kLi, kDd | kDt | kInput | kLi | kOption},
    {kTd | kTh, kTd | kTfoot | kTh | kThead | kTr},
    {kTr, kTr},
    {kOptgroup, kOptgroup | kOption},
};

// Each tag has one bit, so its bit's place indexes the start tags that close
// it: bit_width gives 0 for no bit and i + 1 for bit i.
constexpr std::size_t kTagBitCount = 14;
constexpr std::array<std::uint16_t, kTagBitCount + 1> makeClosers() {
  std::array<std::uint16_t, kTagBitCount + 1> closers{};
  for (std::size_t bit = 0; bit < kTagBitCount; ++bit) {
    for (const ImplicitCloseRule& rule : kImplicitCloseRules) {
      if ((rule.open >> bit & 1) != 0) {
        closers[bit + 1] = rule.closedBy;
        break;
      }
    }
  }
  return closers;
}
constexpr std::array<std::uint16_t, kTagBitCount + 1> kClosers = makeClosers();
static_assert(kDiv == 1 << (kTagBitCount - 1), "every tag bit has a row");

constexpr bool oneBitEach() {
  for (const TagClass& tag : kTagClasses) {
    if (std::popcount(tag.bits) != 1) return false;
  }
  return true;
}
static_assert(oneBitEach(), "a tag's closers are looked up by its one bit");

std::uint16_t closedBy(std::uint16_t tagBit) {
  return kClosers[std::bit_width(tagBit)];
}

// The frames each level of the tree takes while its content is read:
// readElement's and readContent's. The parse stops at the call-depth limit,
// so this bounds how deep a parsed tree is.
constexpr int kFramesPerLevel = 2;

// Builds the tree of one page, a token at a time. It links each child after
// the last one it made in the same element (elements keep no link to their
// last child), and leaves every attribute list in the page until its table
// is asked for.
class Reader {
 public:
  Reader(std::string_view page, Document& doc, std::vector<ReadDiagnostic>* diagnostics)
      : tokenizer_(openTokenizer(page)), arena_(arenaOf(doc)), diagnostics_(diagnostics) {
    // Attribute tables are built later from the page up to its first NUL,
    // so that the values are passed over now.
    arena_.setSource(input_);
    tokenizer_.passOverValues();
  }

  Node* readNode();
  // The element that the current start tag begins, read whole.
  Node* readElement(bool withAttributes);
  void next() { tokenizer_.nextToken(); }
  TokenKind kind() const { return tokenizer_.tokenKind(); }
  std::int64_t position() const { return tokenizer_.position(); }
  // Children go to the list being read: the root's or the innermost element's.
  Node* makeRoot() {
    end_.parent = make(NodeKind::Element, "document");
    linkBase_ = Arena::linkBaseOf(end_.parent);
    return end_.parent;
  }
  // The page is read: the Document's lists answer searches from now on.
  // parseDepth: the frames below the parse's own.
  void openIndex(const Node* root, int parseDepth) {
    index_.open(root, (base::kCallDepthLimit - 1 - parseDepth) / kFramesPerLevel);
  }
  void append(Node* child) { appendToElement(end_, child, linkBase_); }
  // A leaf has no child link to give back.
  void appendLeaf(Node* leaf) { linkChild(end_, leaf, linkBase_); }

 private:
  Node* make(NodeKind kind, std::string_view bytes, std::uint32_t flags = 0);
  // Whether the current token's data make a near node from their offset
  // alone: they lie in the page, and any bytes of the page fit a near node.
  bool dataNear() const { return nearPage_ && tokenizer_.dataInPage(); }
  std::uint32_t dataOffset() const { return static_cast<std::uint32_t>(tokenizer_.dataOffset()); }
  // The current text or blank token's node, or null when it joins the last one.
  Node* tokenText();
  Node* readLeaf();
  Node* textFor(std::string_view bytes);
  Node* tableText(std::string_view bytes);
  void joinText(std::string_view bytes);
  bool lengthened(NodeData* text, std::string_view bytes) const;
  bool lengthenedAt(NodeData* text, std::uint32_t at, std::size_t size) const;
  // Called from readElement alone, whose frame is caller.
  void readAttributes(Node* element, base::FrameGuard& caller);
  // tag: the element's name, as its node holds it. Called from readElement
  // alone, whose frame is caller.
  void readContent(Node* element, std::string_view tag, base::FrameGuard& caller);
  // Keeps a diagnostic for the caller, who may not look at them.
  void record(Diagnostic code);
  void recordPending() { record(tokenizer_.lastDiagnostic()); }
  bool atEndOf(std::string_view tag) const;
  std::uint16_t classify(std::string_view name);
  std::uint16_t bitsOf(std::string_view tag) const;
  void closeAtMismatch(std::string_view tag);
  void listElement(Node* element);
  // Bytes in the tokenizer's buffer are copied, views into the page kept.
  std::string_view stored(std::string_view bytes, bool transient) {
    return transient ? arena_.keep(bytes) : bytes;
  }
  // The element's name, as the node is then made with it.
  std::string_view elementName(std::string_view written, bool withAttributes);
  std::string_view lowerTagName(std::string_view name, bool keepEnd);

  MarkupTokenizer tokenizer_;
  Arena& arena_;
  const std::string_view input_ = tokenizer_.input();  // the arena's source
  const bool nearPage_ = NodeData::fitsNear(input_.size());
  std::vector<ReadDiagnostic>* diagnostics_;  // null when nobody looks at them
  ListEnd end_;                  // of the children of the element being read, or of the root
  std::uintptr_t linkBase_ = 0;  // of the arena's node region, known once the root is made
  // The start tag classify looked at last, which bitsOf need not look at again.
  const char* classifiedName_ = nullptr;
  std::uint16_t classifiedBits_ = 0;
  ElementIndex& index_ = arena_.elementIndex();
};

// Text that follows text in the same parent joins the parent's last text
// node instead of making another: nothing printed tells them apart, and runs
// of references would otherwise cost a node per character. Null when joined.
// The join is out of line and the rest forced inline: most tokens are text.
[[gnu::always_inline]] inline Node* Reader::textFor(std::string_view bytes) {
  Node* last = end_.last;
  if (last == nullptr || dataOf(last)->kind() != NodeKind::Text) return make(NodeKind::Text, bytes);
  if (!lengthened(dataOf(last), bytes)) joinText(bytes);
  return nullptr;
}

// A reference's text lies in the static table, never in the page, so it
// cannot lengthen a text there: it joins the last text at once. Pages of
// references have millions of them.
[[gnu::always_inline]] inline Node* Reader::tableText(std::string_view bytes) {
  Node* last = end_.last;
  if (last == nullptr || dataOf(last)->kind() != NodeKind::Text) return make(NodeKind::Text, bytes);
  joinText(bytes);
  return nullptr;
}

// Most text lies in the page, and the tokenizer knows where: no address is
// looked at for it.
[[gnu::always_inline]] inline Node* Reader::tokenText() {
  if (!dataNear()) return textFor(stored(tokenizer_.tokenData(), tokenizer_.dataTransient()));
  const std::string_view bytes = tokenizer_.tokenData();
  Node* last = end_.last;
  if (last == nullptr || dataOf(last)->kind() != NodeKind::Text)
    return makeNearNode(arena_, NodeKind::Text, dataOffset(),
                        static_cast<std::uint32_t>(bytes.size()), 0);
  if (!lengthenedAt(dataOf(last), dataOffset(), bytes.size())) joinText(bytes);
  return nullptr;
}

// Every token but the tags and the ends; they need no frame of their own, so
// text costs no frame registration. The node made, if any.
Node* Reader::readLeaf() {
  Node* node = nullptr;
  switch (kind()) {
    case TokenKind::TextToken:
    case TokenKind::BlankToken:
      node = tokenText();
      break;
    case TokenKind::CommentToken:
      node = make(NodeKind::Comment, stored(tokenizer_.tokenData(), tokenizer_.dataTransient()));
      break;
    case TokenKind::CDataToken:
      node = make(NodeKind::CData, stored(tokenizer_.tokenData(), tokenizer_.dataTransient()));
      break;
    case TokenKind::ReferenceToken: {
      // Table rows are static, so the text needs no copy; a name the table
      // lacks makes no node.
      const NamedReference* row = findNamedReference(tokenizer_.tokenData());
      if (row != nullptr && !row->utf8.empty()) node = tableText(row->utf8);
      break;
    }
    case TokenKind::AttributeToken:
    case TokenKind::AttributesEndToken:
      record(Diagnostic::TagExpected);
      break;
    case TokenKind::ErrorToken:
      recordPending();
      break;
    default:  // instructions and declarations make no node
      break;
  }
  next();
  return node;
}

Node* Reader::readNode() {
  // An element enters readNode's frame itself (see readElement).
  if (kind() == TokenKind::StartTagToken || kind() == TokenKind::OpenTagToken)
    return readElement(kind() == TokenKind::OpenTagToken);
  SCRAP_FRAME("readNode");
  switch (kind()) {
    case TokenKind::EndTagToken:
      record(Diagnostic::UnexpectedEndTag);
      return nullptr;  // left for the caller
    case TokenKind::EndOfInputToken:
      return nullptr;
    default:
      return readLeaf();
  }
}

// Registered as readNode, whose work it is: content calls it directly, as
// it has already seen the start tag.
Node* Reader::readElement(bool withAttributes) {
  SCRAP_FRAME("readNode");
  // Its content compares end tags with the name: kept here, it need not be
  // read back from the node.
  const std::string_view tag = elementName(tokenizer_.tokenData(), withAttributes);
  const std::uint32_t flags = withAttributes ? NodeData::kTableRoom : 0;
  // A name as written lies where the tokenizer read it; a lowered copy does not.
  Node* node = !tokenizer_.nameHasCapitals() && dataNear()
                   ? makeNearNode(arena_, NodeKind::Element, dataOffset(),
                                  static_cast<std::uint32_t>(tag.size()), flags)
                   : make(NodeKind::Element, tag, flags);
  // The attribute list is read from the open tag on by readAttributes.
  if (withAttributes) {
    SCRAP_LINE();
    readAttributes(node, scrapFrame_);
  } else {
    next();
  }
  SCRAP_LINE();
  readContent(node, tag, scrapFrame_);
  return node;
}

void Reader::readAttributes(Node* element, base::FrameGuard& caller) {
  SCRAP_FRAME_INSIDE(caller, "readAttributes");
  // Most tables are never read: the element keeps its list in the page, and
  // attributesOf builds its table from the same tokens on first use. Storing
  // an attribute took assign's frame, which a call-depth report can show: it
  // is entered, storing nothing, where it would be the frame that reaches
  // the limit. Anywhere else entering it shows nothing, and it is passed by.
  dataOf(element)->set(NodeData::kRawAttributes);
  SCRAP_LINE();
  if (SCRAP_NEXT_FRAME_REACHES_LIMIT()) assign(arena_, nullptr, {}, {});
  tokenizer_.passAttributes();
  switch (kind()) {
    case TokenKind::AttributesEndToken:
      break;
    case TokenKind::ErrorToken:
      recordPending();
      break;
    default:
      record(Diagnostic::GreaterThanExpected);
      break;
  }
  next();
}

// Whether c, after '<', begins the name of a start tag for certain: an ASCII
// letter, as the names of nearly all tags begin. Bit 5 folds the case.
constexpr bool startsTagName(char c) {
  return static_cast<unsigned char>((static_cast<unsigned char>(c) | 0x20) - 'a') < 26;
}

// Whether rest, the bytes after the current token, begin with the end tag of
// tag, written as "</tag>"; the caller has seen the "</".
[[gnu::always_inline]] inline bool ownEndTagAt(std::string_view rest, std::string_view tag) {
  const std::size_t n = tag.size();
  return rest.size() >= n + MarkupTokenizer::kEndTagBytes && rest[n + 2] == '>' &&
         scan::sameBytes(rest.data() + 2, tag.data(), n);
}

// An element's content runs to its own end tag, to a mismatched end tag
// (which closes it too, and is followed past other end tags and blanks to
// the element's own), to a start tag that closes it implicitly, or to the
// end of input.
void Reader::readContent(Node* element, std::string_view tag, base::FrameGuard& caller) {
  SCRAP_FRAME_INSIDE(caller, "readContent");
  // Whether the element is void, and which start tags close it.
  const std::uint16_t bits = bitsOf(tag);
  // One test passes the elements that are neither, most of them; a tag has
  // one bit.
  if ((bits & (kVoid | kDiv)) != 0) {
    if (bits == kDiv) {
      listElement(element);
    } else if (kind() != TokenKind::EndTagToken || !atEndOf(tag)) {
      // A void element ends here unless its own end tag follows.
      return;
    }
  }
  const ChildList list(end_, element);
  const std::uint16_t closers = closedBy(bits);
  while (true) {
    switch (kind()) {
      case TokenKind::TextToken:
      case TokenKind::BlankToken:
        // Most tokens are text: read here, they spare readLeaf's call and
        // its second look at the kind. Said to be likely, the case is looked
        // for first.
        [[likely]] if (Node* node = tokenText()) appendLeaf(node);
        // Most elements end with a text and their end tag as written: it
        // is then passed over without a token. Most other texts are
        // followed by a start tag, read without a look at the token's kind.
        if (const std::string_view rest = tokenizer_.unreadContent();
            rest.size() >= 2 && rest[0] == '<') {
          if (rest[1] == '/' && ownEndTagAt(rest, tag)) {
            tokenizer_.passEndTag(tag);
            next();
            return;
          }
          if (!startsTagName(rest[1])) {
            next();
            break;
          }
          tokenizer_.nextStartTag();
        } else {
          next();
          break;
        }
        [[fallthrough]];
      case TokenKind::StartTagToken:
      case TokenKind::OpenTagToken:
        if (closers != 0 && (closers & classify(tokenizer_.tokenData())) != 0) [[unlikely]] {
          // Closed implicitly: the start tag stays current for the parent.
          record(Diagnostic::CloseTagExpected);
          return;
        }
        SCRAP_LINE();
        append(readElement(kind() == TokenKind::OpenTagToken));
        break;
      case TokenKind::EndTagToken:
        if (atEndOf(tag)) {
          next();
          return;
        }
        // A mismatched end tag closes this element too, and the search for
        // its own end tag begins.
        closeAtMismatch(tag);
        return;
      case TokenKind::EndOfInputToken:
        record(Diagnostic::CloseTagExpected);
        return;
      default:
        if (Node* node = readLeaf()) appendLeaf(node);
        break;
    }
  }
}

}  // namespace

Document parseDocument(std::string_view page, std::vector<ReadDiagnostic>* diagnostics) {
  SCRAP_FRAME("parseDocument");
  Document doc(page.size());
  Reader reader(page, doc, diagnostics);
  reader.next();
  if (reader.kind() == TokenKind::DeclarationToken) reader.next();
  Node* root = reader.makeRoot();
  SCRAP_LINE();
  if (Node* node = reader.readNode()) reader.append(node);
  while (reader.kind() != TokenKind::EndOfInputToken) {
    std::int64_t before = reader.position();
    SCRAP_LINE();
    if (Node* node = reader.readNode()) reader.append(node);
    // A stray end tag at the top level consumes nothing; skip it.
    if (reader.position() == before) reader.next();
  }
  // A lone top-level node stands for the page.
  Node* first = root->firstChild();
  doc.root = first != nullptr && first->nextSibling() == nullptr ? first : root;
  reader.openIndex(root, SCRAP_FRAME_DEPTH());
  return doc;
}

namespace {

// Copied values pile up in a scratch arena (its arrays are reused); past this
// many bytes it is made anew, so a page's worth of them never accumulates.
constexpr std::size_t kScratchRenewal = 1 << 20;

// Pairs gathered before they are stored: more than almost any element has,
// and as many as a table takes in its small form.
constexpr std::size_t kGatheredPairs = 16;

// Replays the tokens the reader passed over, with the reader's own storage
// rule for values, into a table made in into. Called outside the parse, so
// it records no diagnostic.
void fillRawAttributes(const NodeData* element, Arena& into, AttributeTable* table) {
  // The attributes that readAttributes passed over, up to the same end.
  // Names are views into the page, so the pairs can wait to be stored
  // together; a transient value is copied at once.
  class Gather final : public AttributeSink {
   public:
    Gather(Arena& into, AttributeTable* table) : into_(into), table_(table) {}
    // The common case, a pair of views while there is room, makes no call,
    // so it saves no registers either.
    void take(std::string_view name, std::string_view value, bool transient) override {
      if (count_ == kGatheredPairs || transient) return takeRare(name, value, transient);
      pairs_[count_++] = {name.data(), name.size(), value.data(), value.size()};
    }
    [[gnu::noinline]] void takeRare(std::string_view name, std::string_view value, bool transient) {
      if (count_ == kGatheredPairs) flush();
      const std::string_view kept = transient ? into_.keep(value) : value;
      pairs_[count_++] = {name.data(), name.size(), kept.data(), kept.size()};
    }
    void flush() {
      assignAll(into_, table_, pairs_, count_);
      count_ = 0;
    }

   private:
    Arena& into_;
    AttributeTable* table_;
    AttributePair pairs_[kGatheredPairs];
    std::size_t count_ = 0;
  };
  const std::string_view source = Arena::holding(element).source();
  Gather gather(into, table);
  readAttributesAfterTagName(source, tagNameEnd(element, source), gather);
  gather.flush();
}

}  // namespace

AttributeTable* buildRawAttributes(const NodeData* element) {
  Arena& arena = Arena::holding(element);
  AttributeTable* table = newAttributeTable(arena);
  fillRawAttributes(element, arena, table);
  sealTable(table);
  arena.setSideWord(element, table);
  return table;
}

AttributeScratch::AttributeScratch() = default;
AttributeScratch::~AttributeScratch() = default;

// The element's list is still raw: readAttributes asks only then.
const AttributeTable* AttributeScratch::fill(const Node* element) {
  if (table_ != nullptr) clearTable(*arena_, table_);
  if (arena_ == nullptr || arena_->bytesReserved() > kScratchRenewal) {
    table_ = nullptr;
    arena_ = std::make_unique<Arena>(0);
  }
  if constexpr (SCRAP_CHECKED_SCRATCH) {
    // A table per read, in memory kept as long as the scratch: the one
    // handed out before stays stale, and its use fails.
    if (stamped_ == nullptr) stamped_ = std::make_unique<Arena>(0);
    table_ = newAttributeTable(*stamped_);
    ++reads_;
    stampRead(table_, &reads_);
  } else if (table_ == nullptr) {
    table_ = newAttributeTable(*arena_);
  }
  fillRawAttributes(dataOf(element), *arena_, table_);
  sealTable(table_);
  return table_;
}

namespace {

// A mismatched end tag closes the element of tag. Later end tags and blank
// runs are passed over up to that element's own end tag; the token that stops
// the search is consumed either way.
void Reader::closeAtMismatch(std::string_view tag) {
  record(Diagnostic::CloseTagExpected);
  while (kind() == TokenKind::EndTagToken || kind() == TokenKind::BlankToken) {
    if (kind() == TokenKind::EndTagToken && atEndOf(tag)) break;
    next();
  }
  next();
}

// Elements are listed as they are made, which is the order a search finds
// them in; a name lowered into a copy is classified, and listed, as well.
[[gnu::noinline]] void Reader::listElement(Node* element) {
  index_.add(arena_, ElementIndex::kDivs, linkTo(element, element));
}

void Reader::record(Diagnostic code) {
  if (diagnostics_ != nullptr) diagnostics_->push_back({position(), code});
}

// Most joins are of text that directly follows a near text in the page, such
// as the text after a blank run: the node then takes the bytes by its length
// alone. False when the bytes lie elsewhere.
[[gnu::always_inline]] inline bool Reader::lengthened(NodeData* text,
                                                      std::string_view bytes) const {
  std::uint32_t at;
  return pageOffset(input_, bytes, at) && lengthenedAt(text, at, bytes.size());
}

// As lengthened, for size bytes at offset at in the page.
[[gnu::always_inline]] inline bool Reader::lengthenedAt(NodeData* text, std::uint32_t at,
                                                        std::size_t size) const {
  if (text->far()) return false;
  const std::uint32_t length = text->nearLength();
  if (at != std::uint64_t{text->where} + length || !NodeData::fitsNear(length + size)) return false;
  text->setNear(text->where, static_cast<std::uint32_t>(length + size));
  return true;
}

// A text that the join takes out of the page moves to a larger node, which
// takes the old one's place in the list.
[[gnu::noinline]] void Reader::joinText(std::string_view bytes) {
  extendText(arena_, end_, bytes);
}

// The bits of a start tag's name, kept for the element it starts: inside an
// element that start tags close, each is classified before it is read.
std::uint16_t Reader::classify(std::string_view name) {
  classifiedName_ = name.data();
  return classifiedBits_ = tagBits(name);
}

// The bits of an element's tag. When its name is the start tag's own bytes,
// which classify may have seen, they are known; a lowered copy is new.
std::uint16_t Reader::bitsOf(std::string_view tag) const {
  return tag.data() == classifiedName_ ? classifiedBits_ : tagBits(tag);
}

// Whether the current end tag's name is tag, ASCII case ignored; tag is lower-cased.
[[gnu::always_inline]] inline bool Reader::atEndOf(std::string_view tag) const {
  const std::string_view name = tokenizer_.tokenData();
  if (name.size() != tag.size()) return false;
  // Most end tags are written as their start tags were.
  if (scan::sameBytes(name.data(), tag.data(), name.size())) return true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != tag[i] && lowerAscii(name[i]) != tag[i]) return false;
  }
  return true;
}

// The name of the element a start tag begins: the name as written, or a
// lower-cased copy. Forced inline, as the compiler would call it for every
// start tag.
[[gnu::always_inline]] inline std::string_view Reader::elementName(std::string_view written,
                                                                   bool withAttributes) {
  return tokenizer_.nameHasCapitals() ? lowerTagName(written, withAttributes) : written;
}

// The nodes whose bytes lie outside the page, out of line so that make stays
// small enough to inline.
[[gnu::noinline]] Node* makeApart(Arena& arena, NodeKind kind, std::string_view bytes,
                                  std::uint32_t flags) {
  return makeNode(arena, kind, bytes, flags);
}

// Most nodes' bytes lie in the page: one subtraction tells where, which
// spares the general checks of makeNode.
Node* Reader::make(NodeKind kind, std::string_view bytes, std::uint32_t flags) {
  std::uint32_t at;
  if (pageOffset(input_, bytes, at) && NodeData::fitsNear(bytes.size()))
    return makeNearNode(arena_, kind, at, static_cast<std::uint32_t>(bytes.size()), flags);
  return makeApart(arena_, kind, bytes, flags);
}

// An element with attributes whose name changes keeps the name's end in the
// page before its copy (see tagNameEnd).
// A copy of a name that holds capitals.
std::string_view Reader::lowerTagName(std::string_view name, bool keepEnd) {
  char* lower = keepEnd ? roomForLoweredName(arena_, name.size(), name.data() + name.size())
                        : static_cast<char*>(arena_.allocate(name.size(), 1));
  for (std::size_t j = 0; j < name.size(); ++j) lower[j] = lowerAscii(name[j]);
  return {lower, name.size()};
}

}  // namespace

}  // namespace document
