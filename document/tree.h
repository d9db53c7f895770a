// The element tree of a parsed page. All nodes, attribute tables and copied
// strings live in the arena owned by a Document and are released with it;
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

namespace base {
class MappingSource;
}

namespace document {

class Arena;
class AttributeTable;

enum class NodeKind : std::uint8_t { Element, Text, Comment, CData };

// A node of the tree; only ever handled by pointer. Nodes are kept small (12
// to 24 bytes) because a page has hundreds of thousands of them; their layout
// is internal to the document library.
struct Node {
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  NodeKind kind() const;
  // tagName for an Element, text for the others.
  std::string_view tagName() const;
  std::string_view text() const;
  // The next child of the same parent, or null.
  const Node* nextSibling() const { return next(this); }
  Node* nextSibling() { return next(this); }
  // The first and last children; null for a childless element and for other
  // kinds. lastChild walks the children.
  const Node* firstChild() const { return first(this); }
  Node* firstChild() { return first(this); }
  const Node* lastChild() const { return last(this); }
  Node* lastChild() { return last(this); }

 protected:
  Node() = default;
  ~Node() = default;

 private:
  // The relatives of a node lie in its Document's memory and are as mutable
  // as the Document; the accessors above keep a const node's relatives const.
  static Node* next(const Node* node);
  static Node* first(const Node* node);
  static Node* last(const Node* node);
};

// The children of an element in order: for (Node* child : children(element)),
// or const Node* for a const element.
template <typename NodeType>
class ChildRange {
 public:
  class iterator {
   public:
    explicit iterator(NodeType* at) : at_(at) {}
    NodeType* operator*() const { return at_; }
    iterator& operator++() {
      at_ = at_->nextSibling();
      return *this;
    }
    bool operator==(const iterator&) const = default;

   private:
    NodeType* at_;
  };
  explicit ChildRange(NodeType* parent) : first_(parent->firstChild()) {}
  iterator begin() const { return iterator(first_); }
  iterator end() const { return iterator(nullptr); }

 private:
  NodeType* first_;
};
inline ChildRange<const Node> children(const Node* element) {
  return ChildRange<const Node>(element);
}
inline ChildRange<Node> children(Node* element) {
  return ChildRange<Node>(element);
}
// Counts by walking the children.
std::size_t childCount(const Node* element);

// An empty Document, and one moved from, hold no memory until a node is made.
class Document {
 public:
  Document();
  // For the tree of a page of this many bytes: its memory grows in steps
  // sized from the page.
  explicit Document(std::size_t pageBytes);
  // Memory from mappings, which must outlive the Document: for tests that
  // make the system refuse.
  Document(std::size_t pageBytes, base::MappingSource& mappings);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;

  // The strings given are stored as views; call keep() first for a string that
  // does not outlive the Document.
  Node* makeElement(std::string_view tagName);
  Node* makeText(std::string_view text);
  Node* makeComment(std::string_view text);
  Node* makeCData(std::string_view text);
  // An empty table (64 free slots) in this Document's arena.
  AttributeTable* newAttributeTable();

  // Copies bytes into the arena and returns a view of the copy.
  std::string_view keep(std::string_view bytes);

  // Memory this Document holds, for measurements: what it obtained from the
  // system, less the not yet touched tails.
  std::size_t bytesReserved() const;

  Node* root = nullptr;

 private:
  friend Arena& arenaOf(Document& doc);
  // Made on first use.
  Arena& arena();

  // Where all of this Document's memory comes from.
  std::unique_ptr<Arena> arena_;
};

// The parent must be an Element; the child goes to the end of its children.
// An element that a page's reader finished without children takes none: the
// call raises an AssertionDefect that says so, as it does for a parent that
// is not an element.
void appendChild(Node* parent, Node* child);
void setAttributes(Node* element, AttributeTable* table);
// Absent (null) when the element was made without attributes. A table is
// built from the page on first use, so the first call costs more.
const AttributeTable* attributesOf(const Node* element);
AttributeTable* attributesOf(Node* element);

// Room for attribute tables that are read and dropped: a table built here
// lasts until the next read into the same room, so reading the tables of a
// whole page keeps none of them.
class AttributeScratch {
 public:
  AttributeScratch();
  ~AttributeScratch();
  AttributeScratch(const AttributeScratch&) = delete;
  AttributeScratch& operator=(const AttributeScratch&) = delete;

 private:
  friend const AttributeTable* readAttributes(const Node* element, AttributeScratch& scratch);
  const AttributeTable* fill(const Node* element);

  std::unique_ptr<Arena> arena_;     // made on the first table built
  AttributeTable* table_ = nullptr;  // emptied for each read
  // Where builds that check reads make a table for each read, so that one
  // handed out earlier stays recognisable as stale; and the count of reads.
  std::unique_ptr<Arena> stamped_;
  std::uint64_t reads_ = 0;
};

// What attributesOf(element) holds, for reading only: a table that is built
// or kept already is read in place; one still in the page is built in scratch
// and kept nowhere else. Valid until the next read with the same scratch:
// debug and sanitizer builds raise an AssertionDefect for a use after that.
const AttributeTable* readAttributes(const Node* element, AttributeScratch& scratch);
// readAttributes of elements[at], for reading a list's tables in order: it
// also starts loading what the reads of the next elements touch, so their
// cache misses overlap the work done with this one.
const AttributeTable* readAttributesAt(const std::vector<Node*>& elements, std::size_t at,
                                       AttributeScratch& scratch);

// Every Element below start whose tagName equals tag byte for byte, in
// pre-order; start itself is never included. A non-element start gives none.
std::vector<Node*> findElements(const Node* start, std::string_view tag);
// All text of the subtree in document order; comments and CDATA give nothing.
std::string collectText(const Node* node);

}  // namespace document
