// How tree nodes lie in the arena. Internal to the document library.
//
// All nodes of a Document lie in its arena's node region, which lets links
// between them be 32-bit distances instead of pointers: text, comments and
// CDATA take 16 bytes, an element 24, or 32 when it can hold an attribute
// table.
#pragma once

#include <cstdint>
#include <string_view>

#include "../tree.h"
#include "arena.h"
#include "document_arena.h"
#include "stored_bytes.h"

namespace document {

// The part every node begins with.
struct NodeData : Node {
  // Tag bits beside the kind.
  static constexpr std::uint8_t kKindMask = 3;
  // Set for an element that has room for an attribute table.
  static constexpr std::uint8_t kTableRoom = 4;
  // Set while such an element holds where its attributes start in the page
  // instead of a table (see TableElementNode).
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
  std::int32_t first = 0;  // distances from this node, as for next
  std::int32_t last = 0;
};

struct TableElementNode;
// Builds the table of an element whose attributes are still raw, from the
// page its Document was read from, and keeps it in the element.
AttributeTable* buildRawAttributes(TableElementNode* element);

// Most attribute tables are never read, so the reader builds none: it keeps
// where the element's attribute list starts in the page, and the table is
// built from there on first use.
struct TableElementNode : ElementNode {
  explicit TableElementNode(std::string_view tagName) : ElementNode(tagName, kTableRoom) {}
  bool raw() const { return (bytes.tag() & kRawAttributes) != 0; }
  // Valid while raw(): where the attribute list starts.
  const char* rawAttributes() const { return reinterpret_cast<const char*>(attributes); }
  // Building the table changes no answer, so a const query may do it: nodes
  // lie in writable arena memory.
  AttributeTable* table() const {
    if (raw()) return buildRawAttributes(const_cast<TableElementNode*>(this));
    return reinterpret_cast<AttributeTable*>(attributes);
  }
  void setRaw(const char* start) {
    attributes = reinterpret_cast<std::uintptr_t>(start);
    bytes.setTag(bytes.tag() | kRawAttributes);
  }
  void setTable(AttributeTable* table) {
    attributes = reinterpret_cast<std::uintptr_t>(table);
    bytes.setTag(bytes.tag() & ~kRawAttributes);
  }

  std::uintptr_t attributes = 0;  // the table, or the list's start while raw
};

static_assert(sizeof(NodeData) == 16 && sizeof(ElementNode) == 24 &&
              sizeof(TableElementNode) == 32 && sizeof(TableElementNode) <= Arena::kLargestNode);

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
inline Node* lastChildOf(const Node* node) {
  if (dataOf(node)->kind() != NodeKind::Element) return nullptr;
  return dataOf(node)->linked(static_cast<const ElementNode*>(node)->last);
}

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
