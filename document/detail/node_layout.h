// How tree nodes lie in the arena. Internal to the document library.
//
// All nodes of a Document lie in its arena's node region, which lets links
// between them be 32-bit distances instead of pointers: text, comments and
// CDATA take 12 bytes, an element 16, and 8 more when their bytes lie
// outside the page.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "../tree.h"
#include "arena.h"
#include "document_arena.h"
#include "stored_bytes.h"

namespace document {

// The part every node begins with: 12 bytes. A near node's bytes (its tag
// name or text) lie in the page its Document was read from, and it keeps
// their offset there; a far node's bytes lie anywhere (the arena, a static
// table, a hand-built tree's strings), and their address follows its head.
struct NodeData : Node {
  // The top bits of meta: the kind, then the flags.
  static constexpr int kKindShift = 30;
  // Set for an element that may have an attribute table. The table is kept
  // as the element's side word in the arena: most elements with attributes
  // never have theirs read, and a field for it would cost every one of them.
  static constexpr std::uint32_t kTableRoom = 1u << 29;
  // Set while the element's table is not built yet: its attributes are still
  // only in the page, after its tag name (see buildRawAttributes).
  static constexpr std::uint32_t kRawAttributes = 1u << 28;
  static constexpr std::uint32_t kFar = 1u << 27;
  // A near node's length is the rest of meta.
  static constexpr std::uint32_t kLengthMask = kFar - 1;

  // bits: the flags, and a near node's length.
  NodeData(NodeKind kind, std::uint32_t bits, std::uint32_t offsetOrLength)
      : meta(static_cast<std::uint32_t>(kind) << kKindShift | bits), where(offsetOrLength) {}

  NodeKind kind() const { return static_cast<NodeKind>(meta >> kKindShift); }
  bool far() const { return (meta & kFar) != 0; }
  bool has(std::uint32_t flag) const { return (meta & flag) != 0; }
  void set(std::uint32_t flag) { meta |= flag; }
  void clear(std::uint32_t flag) { meta &= ~flag; }

  std::string_view view() const {
    if (!far()) return {Arena::sourceOf(this) + where, meta & kLengthMask};
    return {farAddress(), where};
  }
  // The bytes of a far node follow its head: 12 bytes for a leaf, 16 for an
  // element.
  const char* farAddress() const {
    const char* address;
    std::memcpy(&address, farSlot(), sizeof address);
    return address;
  }
  // A near node's bytes: their offset in the page and their length, at most
  // kLengthMask. A far node's: their address and length.
  void setNear(std::uint32_t offset, std::uint32_t length) {
    meta = (meta & ~kLengthMask) | length;
    where = offset;
  }
  void setFar(const char* address, std::uint32_t length) {
    std::memcpy(farSlot(), &address, sizeof address);
    where = length;
  }
  const unsigned char* farSlot() const {
    return reinterpret_cast<const unsigned char*>(this) + headBytes(kind());
  }
  unsigned char* farSlot() { return reinterpret_cast<unsigned char*>(this) + headBytes(kind()); }
  static constexpr std::size_t headBytes(NodeKind kind) {
    return kind == NodeKind::Element ? 16 : 12;
  }

  Node* linked(std::int32_t distance) const {
    if (distance == 0) return nullptr;
    return reinterpret_cast<Node*>(reinterpret_cast<std::intptr_t>(this) +
                                   std::intptr_t{distance} * std::intptr_t{Arena::kLinkUnit});
  }

  std::int32_t next = 0;  // 0: none, else distance to the next sibling in link units
  std::uint32_t meta;
  std::uint32_t where;  // a near node's offset in the page; a far node's length
};

struct ElementNode : NodeData {
  using NodeData::NodeData;
  std::int32_t first = 0;  // the distance to the first child, as for next
};

static_assert(sizeof(NodeData) == NodeData::headBytes(NodeKind::Text) &&
              sizeof(ElementNode) == NodeData::headBytes(NodeKind::Element) &&
              sizeof(ElementNode) + sizeof(const char*) <= Arena::kLargestNode &&
              alignof(ElementNode) <= Arena::kLinkUnit);

// Whether node's bytes are name: the length is compared first, so most nodes
// are passed over without reading their bytes, and then the first byte, so
// that names of the same length rarely cost a call.
inline bool holds(const NodeData* node, std::string_view name) {
  if (node->far()) return node->view() == name;
  if ((node->meta & NodeData::kLengthMask) != name.size()) return false;
  if (name.empty()) return true;
  const char* bytes = Arena::sourceOf(node) + node->where;
  return bytes[0] == name[0] && std::memcmp(bytes + 1, name.data() + 1, name.size() - 1) == 0;
}

// Whether a near node can hold bytes, and at which offset: they lie in the
// arena's source and their length fits the node's bits.
inline bool nearOffset(const Arena& arena, std::string_view bytes, std::uint32_t& offset) {
  return bytes.size() <= NodeData::kLengthMask && arena.offsetInSource(bytes, offset);
}

// Makes a node holding bytes in the arena's node region, near when it can
// and far otherwise.
NodeData* makeNode(Arena& arena, NodeKind kind, std::string_view bytes, std::uint32_t flags);

// The bytes a node takes in the node region.
inline std::size_t nodeBytes(const NodeData* node) {
  return NodeData::headBytes(node->kind()) + (node->far() ? sizeof(const char*) : 0);
}

inline const NodeData* dataOf(const Node* node) {
  return static_cast<const NodeData*>(node);
}
inline NodeData* dataOf(Node* node) {
  return static_cast<NodeData*>(node);
}

// The fast forms of Node's accessors, for the library's own walks.
inline Node* nextSiblingOf(const Node* node) {
  return dataOf(node)->linked(dataOf(node)->next);
}
inline Node* firstChildOf(const Node* node) {
  if (dataOf(node)->kind() != NodeKind::Element) return nullptr;
  return dataOf(node)->linked(static_cast<const ElementNode*>(node)->first);
}
// Walks the children: elements keep no link to their last child.
inline Node* lastChildOf(const Node* node) {
  Node* last = firstChildOf(node);
  if (last == nullptr) return nullptr;
  while (Node* next = nextSiblingOf(last)) last = next;
  return last;
}

// Links child after last, the parent's current last child (null when it has
// none yet).
void linkChild(Node* parent, Node* last, Node* child);

// The end of a list of children being read: its last child, and the link
// that leads to it (the previous sibling's next, or the parent's first), so
// that the last child can be replaced.
struct ListEnd {
  Node* last = nullptr;
  Node* holder = nullptr;  // the node holding link
  std::int32_t* link = nullptr;
};
void append(Node* parent, ListEnd& end, Node* child);
void replaceLast(ListEnd& end, Node* replacement);

// While a builder reads an element's children it keeps the end of their list
// here; the outer list's end is back when the element ends.
class ChildList {
 public:
  explicit ChildList(ListEnd& end) : end_(end), outer_(std::exchange(end, ListEnd{})) {}
  ~ChildList() { end_ = outer_; }
  ChildList(const ChildList&) = delete;
  ChildList& operator=(const ChildList&) = delete;

 private:
  ListEnd& end_;
  ListEnd outer_;
};

// Where an element's attribute list starts in the page its Document was read
// from: the tag name's end in the page, from which the list follows after
// blanks. An element whose name the reader lower-cased keeps that end in the
// 8 bytes before its copy of the name.
inline const char* tagNameEnd(const NodeData* element, std::string_view source) {
  const std::string_view name = element->view();
  if (name.data() >= source.data() && name.data() < source.data() + source.size())
    return name.data() + name.size();
  const char* end;
  std::memcpy(&end, name.data() - sizeof end, sizeof end);
  return end;
}

// Builds the table of an element whose attributes are still raw, keeps it as
// the element's side word and clears kRawAttributes.
AttributeTable* buildRawAttributes(NodeData* element);

// Appends more to a text node's text; more outlives the Document, as for
// makeText. A piece that directly follows the text in memory only lengthens
// the view; others are copied into the arena, where the run then grows.
// Returns the node that holds the text now: text itself, or, when a near
// node's text had to leave the page, a far copy of the node, which the
// caller links in its place.
inline Node* extendText(Arena& arena, Node* text, std::string_view more) {
  NodeData* node = dataOf(text);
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
  if (node->far())
    node->setFar(joined.data(), length);
  else if (nearOffset(arena, joined, offset))
    node->setNear(offset, length);
  else
    return makeNode(arena, NodeKind::Text, joined, 0);
  return text;
}

}  // namespace document
