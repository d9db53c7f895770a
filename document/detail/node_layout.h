// How tree nodes lie in the arena. Internal to the document library.
//
// All nodes of a Document lie in its arena's node region, which lets links
// between them be 32-bit distances instead of pointers: text, comments and
// CDATA take 16 bytes, an element 20.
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

// The part every node begins with.
struct NodeData : Node {
  // Tag bits beside the kind.
  static constexpr std::uint8_t kKindMask = 3;
  // Set for an element that may have an attribute table. The table is kept
  // as the element's side word in the arena: most elements with attributes
  // never have theirs read, and a field for it would cost every one of them.
  static constexpr std::uint8_t kTableRoom = 4;
  // Set while the element's table is not built yet: its attributes are still
  // only in the page, after its tag name (see buildRawAttributes).
  static constexpr std::uint8_t kRawAttributes = 8;

  NodeData(NodeKind kind, std::string_view data, std::uint8_t flags)
      : length(lengthOf(data)),
        bytes(data.data(), static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) | flags)) {}

  NodeKind kind() const { return static_cast<NodeKind>(bytes.tag() & kKindMask); }
  std::string_view view() const { return {bytes.address(), length}; }
  Node* linked(std::int32_t distance) const {
    if (distance == 0) return nullptr;
    return reinterpret_cast<Node*>(reinterpret_cast<std::intptr_t>(this) +
                                   std::intptr_t{distance} * std::intptr_t{Arena::kLinkUnit});
  }

  std::int32_t next = 0;  // 0: none, else distance to the next sibling in link units
  std::uint32_t length;
  TaggedAddress bytes;  // the tag name or text; the tag holds the kind and kTableRoom
};

struct ElementNode : NodeData {
  ElementNode(std::string_view tagName, std::uint8_t flags)
      : NodeData(NodeKind::Element, tagName, flags) {}
  std::int32_t first = 0;  // the distance to the first child, as for next
};

static_assert(sizeof(NodeData) == 16 && sizeof(ElementNode) == 20 &&
              sizeof(ElementNode) <= Arena::kLargestNode &&
              alignof(ElementNode) <= Arena::kLinkUnit);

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

// While a builder reads an element's children it keeps their last one here;
// the outer list's last child is back when the element ends.
class ChildList {
 public:
  explicit ChildList(Node*& last) : last_(last), outer_(std::exchange(last, nullptr)) {}
  ~ChildList() { last_ = outer_; }
  ChildList(const ChildList&) = delete;
  ChildList& operator=(const ChildList&) = delete;

 private:
  Node*& last_;
  Node* outer_;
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
inline void extendText(Arena& arena, Node* text, std::string_view more) {
  NodeData* node = dataOf(text);
  const std::string_view run = node->view();
  std::string_view joined;
  if (run.empty())
    joined = more;
  else if (run.data() + run.size() == more.data())
    joined = {run.data(), run.size() + more.size()};
  else
    joined = arena.extend(run, more);
  node->length = lengthOf(joined);
  node->bytes.setAddress(joined.data());
}

}  // namespace document
