// How tree nodes lie in the arena. Internal to the document library.
//
// All nodes of a Document lie in its arena's node region, which lets links
// between them be 32-bit offsets instead of pointers: text, comments and
// CDATA take 12 bytes, an element 16 (12 once read without children), and 8
// more when their bytes lie outside the page. Each kind of node is a record
// of its own; every record begins with a NodeData, which a Node points to.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

#include "../tree.h"
#include "arena.h"
#include "base/error.h"
#include "document_arena.h"
#include "stored_bytes.h"

namespace document {

// The part every node begins with: 12 bytes. A near node's bytes (its tag
// name or text) lie in the page its Document was read from, and it keeps
// their offset there; a far node's bytes lie anywhere (the arena, a static
// table, a hand-built tree's strings), and its record keeps their address.
struct NodeData : Node {
  // The top bits of meta: the kind, then the flags.
  static constexpr int kKindShift = 30;
  // Set for an element that may have an attribute table. The table is kept
  // as the element's side word in the arena: most elements with attributes
  // never have theirs read, and a field for it would cost every one of them.
  static constexpr std::uint32_t kTableRoom = 1u << 29;
  // Set for an element whose attributes are read from the page, after its tag
  // name, when its table is first asked for (see buildRawAttributes); until
  // then it has no side word.
  static constexpr std::uint32_t kRawAttributes = 1u << 28;
  // Set for a near element that ended without children and gave the room of
  // its first-child link back to the arena: its record is the 12-byte head
  // alone. Pages of empty elements have millions of them.
  static constexpr std::uint32_t kChildless = 1u << 27;
  // Set for a node whose bytes lie outside the page (see the records).
  static constexpr std::uint32_t kFarBytes = 1u << 26;
  static constexpr std::uint32_t kFlagMask = kTableRoom | kRawAttributes | kChildless | kFarBytes;
  // A near node's length is the rest of meta.
  static constexpr std::uint32_t kLengthMask = kFarBytes - 1;
  static constexpr std::uint32_t kKindMask = ~std::uint32_t{0} << kKindShift;

  // bits: the flags, and a near node's length.
  NodeData(NodeKind kind, std::uint32_t bits, std::uint32_t offsetOrLength)
      : meta(static_cast<std::uint32_t>(kind) << kKindShift | bits), where(offsetOrLength) {}

  NodeKind kind() const { return static_cast<NodeKind>(meta >> kKindShift); }
  // Whether the node's bytes lie outside the page, its record holding their
  // address: the one test of the far flag.
  bool far() const { return (meta & kFarBytes) != 0; }
  // Whether the record holds a first-child link: an element that did not give
  // it back. The one test of it; one bit test, as elements are kind 0.
  bool hasChildLink() const { return (meta & (kKindMask | kChildless)) == 0; }
  bool has(std::uint32_t flag) const { return (meta & flag) != 0; }
  void set(std::uint32_t flag) { meta |= flag; }
  // Whether a near node can hold bytes of this length.
  static bool fitsNear(std::size_t length) { return length <= kLengthMask; }
  std::uint32_t nearLength() const { return meta & kLengthMask; }

  inline std::string_view view() const;
  // A near node's bytes: their offset in the page and their length, at most
  // kLengthMask. A far node's: their address and length.
  void setNear(std::uint32_t offset, std::uint32_t length) {
    meta = (meta & ~kLengthMask) | length;
    where = offset;
  }
  inline void setFar(const char* address, std::uint32_t length);

  std::int32_t next = 0;  // the next sibling's link (see linkedNode)
  std::uint32_t meta;
  std::uint32_t where;  // a near node's offset in the page; a far node's length
};

// What the bit tests above rest on: Element is kind 0, every kind fits above
// the flags, and the flags, the kind and the length keep to their own bits.
static_assert(static_cast<int>(NodeKind::Element) == 0 && static_cast<int>(NodeKind::Text) == 1 &&
              static_cast<int>(NodeKind::Comment) == 2 && static_cast<int>(NodeKind::CData) == 3);
static_assert((std::uint32_t{static_cast<std::uint8_t>(NodeKind::CData)} << NodeData::kKindShift >>
               NodeData::kKindShift) == static_cast<std::uint8_t>(NodeKind::CData));
static_assert(NodeData::kKindMask == ~std::uint32_t{0} << NodeData::kKindShift &&
              (NodeData::kFlagMask & NodeData::kKindMask) == 0 &&
              (NodeData::kFlagMask & NodeData::kLengthMask) == 0 &&
              (NodeData::kFlagMask | NodeData::kKindMask | NodeData::kLengthMask) ==
                  ~std::uint32_t{0} &&
              std::popcount(NodeData::kFlagMask) == 4);

// A far node's address. The records that hold one are only 4-byte aligned,
// so it is kept as bytes.
struct FarAddress {
  static FarAddress of(const char* address) {
    FarAddress far;
    far.set(address);
    return far;
  }
  const char* get() const {
    const char* address;
    std::memcpy(&address, bytes, sizeof address);
    return address;
  }
  void set(const char* address) { std::memcpy(bytes, &address, sizeof address); }
  unsigned char bytes[sizeof(const char*)];
};

// The records. Each is standard-layout and begins with its NodeData, so a
// pointer to the one is a pointer to the other (see recordOf).
struct LeafRecord {
  NodeData head;
};
struct FarLeafRecord {
  NodeData head;
  FarAddress far;
};
struct ElementRecord {
  NodeData head;
  std::int32_t first = 0;  // the first child's link, as for next
};
struct FarElementRecord {
  ElementRecord element;
  FarAddress far;
};
// A near element that gave its child link back: the head alone.
struct ChildlessRecord {
  NodeData head;
};

// Whether a record is pointer-interconvertible with its member head: the
// trait where the library has it, else what the rule asks of a
// standard-layout class, its first member at offset 0.
#ifdef __cpp_lib_is_pointer_interconvertible
#define SCRAP_BEGINS_WITH(Record, head) std::is_pointer_interconvertible_with_class(&Record::head)
#define SCRAP_BASE_FIRST(Base, Derived) std::is_pointer_interconvertible_base_of_v<Base, Derived>
#else
#define SCRAP_BEGINS_WITH(Record, head) \
  (std::is_standard_layout_v<Record> && offsetof(Record, head) == 0)
#define SCRAP_BASE_FIRST(Base, Derived) \
  (std::is_standard_layout_v<Derived> && std::is_base_of_v<Base, Derived>)
#endif

template <typename Record>
constexpr bool kCheckedRecord = std::is_standard_layout_v<Record> &&
                                alignof(Record) == alignof(std::int32_t) &&
                                alignof(Record) <= Arena::kLinkUnit &&
                                sizeof(Record) % Arena::kLinkUnit == 0 &&
                                sizeof(Record) <= Arena::kLargestNode;
static_assert(std::is_standard_layout_v<NodeData> && sizeof(NodeData) == 12 &&
              offsetof(NodeData, next) == 0 && offsetof(NodeData, meta) == 4 &&
              offsetof(NodeData, where) == 8 && SCRAP_BASE_FIRST(Node, NodeData));
static_assert(kCheckedRecord<LeafRecord> && sizeof(LeafRecord) == 12 &&
              SCRAP_BEGINS_WITH(LeafRecord, head));
static_assert(kCheckedRecord<FarLeafRecord> && sizeof(FarLeafRecord) == 20 &&
              offsetof(FarLeafRecord, far) == 12 && SCRAP_BEGINS_WITH(FarLeafRecord, head));
static_assert(kCheckedRecord<ElementRecord> && sizeof(ElementRecord) == 16 &&
              offsetof(ElementRecord, first) == 12 && SCRAP_BEGINS_WITH(ElementRecord, head));
static_assert(kCheckedRecord<FarElementRecord> && sizeof(FarElementRecord) == 24 &&
              offsetof(FarElementRecord, far) == 16 &&
              SCRAP_BEGINS_WITH(FarElementRecord, element));
static_assert(kCheckedRecord<ChildlessRecord> && sizeof(ChildlessRecord) == sizeof(NodeData) &&
              SCRAP_BEGINS_WITH(ChildlessRecord, head));

// The record a node's head begins. Record must be the one the node was made
// as, or (for ElementRecord) the first member of it.
template <typename Record>
Record* recordOf(NodeData* node) {
  return reinterpret_cast<Record*>(node);
}
template <typename Record>
const Record* recordOf(const NodeData* node) {
  return reinterpret_cast<const Record*>(node);
}

std::string_view NodeData::view() const {
  if (!far()) return {Arena::sourceOf(this) + where, nearLength()};
  const char* address = kind() == NodeKind::Element ? recordOf<FarElementRecord>(this)->far.get()
                                                    : recordOf<FarLeafRecord>(this)->far.get();
  return {address, where};
}

void NodeData::setFar(const char* address, std::uint32_t length) {
  if (kind() == NodeKind::Element)
    recordOf<FarElementRecord>(this)->far.set(address);
  else
    recordOf<FarLeafRecord>(this)->far.set(address);
  where = length;
}

// Links: the offset of a node from the base of its arena's node region, in
// link units; 0 for none, as the base holds a chunk head and no node. These
// two are the only ways links are read and written, and both work on
// integers: the region spans separate mappings, across which C++ leaves
// pointer arithmetic undefined.
inline NodeData* linkedNode(const void* holder, std::int32_t link) {
  if (link == 0) return nullptr;
  return objectAt<NodeData>(Arena::linkBaseOf(holder) +
                            static_cast<std::uintptr_t>(std::intptr_t{link} * Arena::kLinkUnit));
}
// target's offset from the region base, never 0. Inline: the reader links
// every node it makes.
inline std::int32_t linkTo(const void* holder, const Node* target) {
  const auto bytes = static_cast<std::intptr_t>(addressOf(target) - Arena::linkBaseOf(holder));
  // Nodes start on link units, so the shift divides exactly.
  const std::intptr_t units = bytes >> std::countr_zero(Arena::kLinkUnit);
  const auto link = static_cast<std::int32_t>(units);
  // Nodes of one Document always lie close enough.
  SCRAP_ASSERT(link != 0 && link == units, "nodes of different documents linked");
  return link;
}

// As linkTo, for a target in the node region whose base is base (see
// Arena::linkBaseOf, the same for every node of an arena), as every node a
// reader links lies in its own arena's: addNodeStep keeps the region within
// kLinkReach, so that the link fits, and no node lies at the base, which
// holds a chunk head, so that it is never 0. linkTo's check would always pass.
inline std::int32_t linkFromBase(std::uintptr_t base, const Node* target) {
  const auto bytes = static_cast<std::intptr_t>(addressOf(target) - base);
  return static_cast<std::int32_t>(bytes >> std::countr_zero(Arena::kLinkUnit));
}

// Whether node's bytes are name: the length is compared first, so most nodes
// are passed over without reading their bytes, and then the first byte, so
// that names of the same length rarely cost a call.
inline bool holds(const NodeData* node, std::string_view name) {
  if (node->far()) return node->view() == name;
  if (node->nearLength() != name.size()) return false;
  if (name.empty()) return true;
  const char* bytes = Arena::sourceOf(node) + node->where;
  return bytes[0] == name[0] && std::memcmp(bytes + 1, name.data() + 1, name.size() - 1) == 0;
}

// Whether a near node can hold bytes, and at which offset: they lie in the
// arena's source and their length fits the node's bits.
inline bool nearOffset(const Arena& arena, std::string_view bytes, std::uint32_t& offset) {
  return NodeData::fitsNear(bytes.size()) && arena.offsetInSource(bytes, offset);
}

// Makes a node holding bytes that lie anywhere, in the arena's node region.
NodeData* makeFarNode(Arena& arena, NodeKind kind, std::string_view bytes, std::uint32_t flags);

// Makes a near node whose bytes lie in the arena's source at offset; the
// caller has checked that they do and that length fits (see nearOffset).
inline NodeData* makeNearNode(Arena& arena, NodeKind kind, std::uint32_t offset,
                              std::uint32_t length, std::uint32_t flags) {
  const std::uint32_t bits = flags | length;
  if (kind == NodeKind::Element)
    return &(new (arena.allocateNode(sizeof(ElementRecord))) ElementRecord{{kind, bits, offset}})
                ->head;
  return &(new (arena.allocateNode(sizeof(LeafRecord))) LeafRecord{{kind, bits, offset}})->head;
}

// Makes a node holding bytes in the arena's node region, near when it can
// and far otherwise. Inline: the reader makes a node for most tokens, and
// most of them are near.
inline NodeData* makeNode(Arena& arena, NodeKind kind, std::string_view bytes,
                          std::uint32_t flags) {
  std::uint32_t offset;
  if (!nearOffset(arena, bytes, offset)) return makeFarNode(arena, kind, bytes, flags);
  return makeNearNode(arena, kind, offset, static_cast<std::uint32_t>(bytes.size()), flags);
}

// The bytes a node takes in the node region.
inline std::size_t nodeBytes(const NodeData* node) {
  if (node->kind() == NodeKind::Element) {
    if (!node->hasChildLink()) return sizeof(ChildlessRecord);
    return node->far() ? sizeof(FarElementRecord) : sizeof(ElementRecord);
  }
  return node->far() ? sizeof(FarLeafRecord) : sizeof(LeafRecord);
}

inline const NodeData* dataOf(const Node* node) {
  return static_cast<const NodeData*>(node);
}
inline NodeData* dataOf(Node* node) {
  return static_cast<NodeData*>(node);
}

// The fast forms of Node's accessors, for the library's own walks. A link
// leads into the arena, which the Document owns whole, so what it leads to is
// as mutable as the Document; the public accessors keep a const node's
// relatives const.
inline NodeData* nextSiblingOf(const Node* node) {
  return linkedNode(node, dataOf(node)->next);
}
inline NodeData* firstChildOf(const Node* node) {
  if (!dataOf(node)->hasChildLink()) return nullptr;
  return linkedNode(node, recordOf<ElementRecord>(dataOf(node))->first);
}

// Walks the children: elements keep no link to their last child.
inline NodeData* lastChildOf(const Node* node) {
  NodeData* last = firstChildOf(node);
  if (last == nullptr) return nullptr;
  while (NodeData* next = nextSiblingOf(last)) last = next;
  return last;
}

// The end of parent's list as it stands, found by walking it.
ListEnd walkToEnd(Node* parent);
// child goes after end.last, the parent's last child (null when it has none
// yet). The parent has a child link: a leaf, or an element that gave its link
// back, has no room for children, and writing them would overwrite its
// neighbour.
template <typename Link>
inline void linkChildBy(ListEnd& end, Node* child, Link link) {
  NodeData* holder = end.last != nullptr ? dataOf(end.last) : dataOf(end.parent);
  std::int32_t* at = end.last != nullptr ? &holder->next : &recordOf<ElementRecord>(holder)->first;
  *at = link(holder, child);
  end.last = child;
  end.link = at;
}
inline void linkChild(ListEnd& end, Node* child) {
  linkChildBy(end, child, linkTo);
}
// As linkChild, for a child in the parent's arena, whose region's base is
// linkBase (see linkFromBase).
inline void linkChild(ListEnd& end, Node* child, std::uintptr_t linkBase) {
  linkChildBy(end, child, [linkBase](const void*, const Node* target) {
    return linkFromBase(linkBase, target);
  });
}
// A near element that is the arena's newest node and ended without children
// gives back the room of its child link. The element record ends its life
// first, replaced by the head alone, so that the room given back belongs to
// no object when the next node is made there.
inline void giveBackChildLink(ListEnd& end, NodeData* element) {
  Arena& arena = Arena::holding(element);
  if (!arena.newestNode(element, sizeof(ElementRecord))) return;
  // Read before the new record takes the storage.
  const std::int32_t next = element->next;
  const std::uint32_t bits = (element->meta & ~NodeData::kKindMask) | NodeData::kChildless;
  const std::uint32_t where = element->where;
  NodeData* head = &(new (element) ChildlessRecord{{NodeKind::Element, bits, where}})->head;
  head->next = next;
  arena.shrinkNewestNode(sizeof(ElementRecord) - sizeof(ChildlessRecord));
  end.last = head;
}
// As append, for a builder whose lists all belong to elements it made in one
// arena, with their children, and whose children are complete: nothing is
// appended to them later, as the reader appends an element only once its
// content is read. linkBase: that arena's (see linkFromBase).
inline void appendToElement(ListEnd& end, Node* child, std::uintptr_t linkBase) {
  linkChild(end, child, linkBase);
  NodeData* node = dataOf(child);
  if (node->hasChildLink() && !node->far() && recordOf<ElementRecord>(node)->first == 0)
    giveBackChildLink(end, node);
}
inline void replaceLast(ListEnd& end, Node* replacement) {
  *end.link = linkTo(end.parent, replacement);
  end.last = replacement;
}

// While a builder reads an element's children it keeps the end of their list
// here; the outer list's end is back when the element ends.
class ChildList {
 public:
  ChildList(ListEnd& end, Node* parent)
      : end_(end), outer_(std::exchange(end, ListEnd{parent, nullptr, nullptr})) {}
  ~ChildList() { end_ = outer_; }
  ChildList(const ChildList&) = delete;
  ChildList& operator=(const ChildList&) = delete;

 private:
  ListEnd& end_;
  ListEnd outer_;
};

// An element whose tag name the reader lower-cased into a copy keeps where
// the name ends in the page in the word before the copy, as its attribute
// list follows there. The one writer of that word: room for a copy of
// length bytes, with nameEnd before it.
inline char* roomForLoweredName(Arena& arena, std::size_t length, const char* nameEnd) {
  char* word = static_cast<char*>(arena.allocate(sizeof nameEnd + length, 1));
  std::memcpy(word, &nameEnd, sizeof nameEnd);
  return word + sizeof nameEnd;
}
// Where an element's attribute list starts in the page its Document was read
// from: the tag name's end in the page, from which the list follows after
// blanks; for a lower-cased copy, the word before it.
inline const char* tagNameEnd(const NodeData* element, std::string_view source) {
  const std::string_view name = element->view();
  std::uint32_t offset;
  if (pageOffset(source, name, offset)) return name.data() + name.size();
  const char* end;
  std::memcpy(&end, name.data() - sizeof end, sizeof end);
  return end;
}

// Builds the table of an element whose attributes are still raw and keeps it
// as the element's side word.
AttributeTable* buildRawAttributes(const NodeData* element);

// Appends more to the text node that ends a list, end.last; more outlives
// the Document, as for makeText. A piece that directly follows the text in
// memory only lengthens the view; others are copied into the arena, where the
// run then grows. When a near node's text has to leave the page, the node
// becomes far: where it is when it was made last, growing into the room after
// it, or else as a far copy linked in its place. Either way end.last is the
// node that holds the text now, made anew.
inline void extendText(Arena& arena, ListEnd& end, std::string_view more) {
  NodeData* node = dataOf(end.last);
  const std::string_view run = node->view();
  std::string_view joined;
  if (run.empty())
    joined = more;
  else if (run.data() + run.size() == more.data())
    joined = {run.data(), run.size() + more.size()};
  else
    joined = arena.extend(run, more);
  const std::uint32_t length = lengthOf(joined);
  std::uint32_t offset;
  if (node->far()) {
    node->setFar(joined.data(), length);
  } else if (nearOffset(arena, joined, offset)) {
    node->setNear(offset, length);
  } else if (arena.growLastNode(node, sizeof(LeafRecord), sizeof(FarLeafRecord))) {
    // The far record replaces the near one: the old pointer leads to an
    // object that has ended, so the list's end takes the new one.
    const std::int32_t next = node->next;
    FarLeafRecord* far = new (node)
        FarLeafRecord{{NodeKind::Text, NodeData::kFarBytes, length}, FarAddress::of(joined.data())};
    far->head.next = next;
    end.last = &far->head;
  } else {
    replaceLast(end, makeNode(arena, NodeKind::Text, joined, 0));
  }
}

}  // namespace document
