// The element tree of a parsed page. All nodes, attribute tables and copied
// strings live in one arena owned by a Document and are released with it;
// Node pointers and query results are non-owning and valid while it lives.
// Strings are views: into the page text (which must outlive the Document)
// where no byte changed, otherwise into the arena.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace document {

class Arena;
class AttributeTable;

enum class NodeKind : std::uint8_t { Element, Text, Comment, CData };

// A page has hundreds of thousands of nodes, so they are kept small: text,
// comments and CDATA take 16 bytes, an element 24, or 32 when it can hold an
// attribute table. All nodes of a Document lie in one region of its arena,
// which lets links between them be 32-bit distances instead of pointers.
struct Node {
 public:
  NodeKind kind() const { return static_cast<NodeKind>(tags_ >> kKindShift & kKindMask); }
  // tagName for an Element, text for the others.
  std::string_view tagName() const { return {data(), length_}; }
  std::string_view text() const { return {data(), length_}; }
  // The next child of the same parent, or null.
  Node* nextSibling() const { return linked(next_); }
  // The first and last children; null for a childless element and for other kinds.
  Node* firstChild() const;
  Node* lastChild() const;

 protected:
  friend class Document;
  friend void appendChild(Node* parent, Node* child);
  friend void setAttributes(Node* element, AttributeTable* table);
  friend AttributeTable* attributesOf(const Node* element);

  static constexpr int kKindShift = 56;
  static constexpr std::uint64_t kKindMask = 3;
  // Set for an element that has room for an attribute table.
  static constexpr std::uint64_t kTableRoom = std::uint64_t{1} << 58;
  static constexpr std::uint64_t kAddressMask = (std::uint64_t{1} << kKindShift) - 1;
  // Links count in steps of this many bytes, every node's alignment.
  static constexpr std::size_t kLinkUnit = 8;

  Node(NodeKind kind, std::string_view bytes, std::uint64_t flags);
  const char* data() const { return reinterpret_cast<const char*>(tags_ & kAddressMask); }
  Node* linked(std::int32_t distance) const {
    if (distance == 0) return nullptr;
    return reinterpret_cast<Node*>(reinterpret_cast<std::intptr_t>(this) +
                                   std::intptr_t{distance} * std::intptr_t{kLinkUnit});
  }
  std::int32_t distanceTo(const Node* other) const;

  std::int32_t next_ = 0;  // 0: none, else distance to the node in link units
  std::uint32_t length_;
  std::uint64_t tags_;  // the bytes' address, the kind above it, and kTableRoom
};

// What an element holds beyond the common part; internal to the tree.
struct ElementNode : Node {
  ElementNode(std::string_view tagName, std::uint64_t flags)
      : Node(NodeKind::Element, tagName, flags) {}
  std::int32_t first = 0;  // distances from this node, as for next_
  std::int32_t last = 0;
};
struct TableElementNode : ElementNode {
  explicit TableElementNode(std::string_view tagName) : ElementNode(tagName, kTableRoom) {}
  AttributeTable* attributes = nullptr;
};
static_assert(sizeof(Node) == 16 && sizeof(ElementNode) == 24 && sizeof(TableElementNode) == 32);

inline Node* Node::firstChild() const {
  if (kind() != NodeKind::Element) return nullptr;
  return linked(static_cast<const ElementNode*>(this)->first);
}
inline Node* Node::lastChild() const {
  if (kind() != NodeKind::Element) return nullptr;
  return linked(static_cast<const ElementNode*>(this)->last);
}

// The children of an element in order: for (Node* child : children(element)).
class ChildRange {
 public:
  class iterator {
   public:
    explicit iterator(Node* at) : at_(at) {}
    Node* operator*() const { return at_; }
    iterator& operator++() {
      at_ = at_->nextSibling();
      return *this;
    }
    bool operator==(const iterator&) const = default;

   private:
    Node* at_;
  };
  explicit ChildRange(const Node* parent) : first_(parent->firstChild()) {}
  iterator begin() const { return iterator(first_); }
  iterator end() const { return iterator(nullptr); }

 private:
  Node* first_;
};
inline ChildRange children(const Node* element) {
  return ChildRange(element);
}
// Counts by walking the children.
std::size_t childCount(const Node* element);

class Document {
 public:
  Document();
  // For the tree of a page of this many bytes: its memory grows in steps
  // sized from the page.
  explicit Document(std::size_t pageBytes);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;

  // The strings given are stored as views; call keep() first for a string that
  // does not outlive the Document.
  Node* makeElement(std::string_view tagName);
  // An element that never gets an attribute table: 8 bytes smaller.
  Node* makeBareElement(std::string_view tagName);
  Node* makeText(std::string_view text);
  Node* makeComment(std::string_view text);
  Node* makeCData(std::string_view text);
  // Appends more to a text node's text. more must outlive the Document, as
  // for makeText; the text is copied into the arena unless more directly
  // follows it in memory.
  void extendText(Node* text, std::string_view more);
  // An empty table (64 free slots) in this Document's arena.
  AttributeTable* newAttributeTable();

  // Copies bytes into the arena and returns a view of the copy.
  std::string_view keep(std::string_view bytes);
  // Raw arena memory, aligned for any object; released with the Document.
  void* allocate(std::size_t size, std::size_t align = alignof(std::max_align_t));
  // Growable arrays, 8-byte aligned: size must be a multiple of 8 bytes. A
  // released array is reused by the next request of its size (sizes above
  // 256 bytes count as the next power of two), or returned to the system when
  // large, so growing arrays waste no arena space.
  void* allocateArray(std::size_t size);
  void releaseArray(void* array, std::size_t size);

  // Memory this Document holds, for measurements: what it obtained from the
  // system, less the not yet touched tail of its newest block.
  std::size_t bytesReserved() const;

  Node* root = nullptr;

 private:
  std::unique_ptr<Arena> arena_;
};

// The parent must be an Element; the child goes to the end of its children.
void appendChild(Node* parent, Node* child);
void setAttributes(Node* element, AttributeTable* table);
// Absent (null) when the element was made without attributes.
inline AttributeTable* attributesOf(const Node* element) {
  if ((element->tags_ & Node::kTableRoom) == 0) return nullptr;
  return static_cast<const TableElementNode*>(element)->attributes;
}

// Every Element below start whose tagName equals tag byte for byte, in
// pre-order; start itself is never included. A non-element start gives none.
std::vector<Node*> findElements(const Node* start, std::string_view tag);
// All text of the subtree in document order; comments and CDATA give nothing.
std::string collectText(const Node* node);

}  // namespace document
