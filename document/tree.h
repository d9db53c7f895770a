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

class AttributeTable;

enum class NodeKind : std::uint8_t { Element, Text, Comment, CData };

struct Node {
  NodeKind kind;
  std::uint32_t childCount = 0;          // Element only
  std::string_view name;                 // tagName for Element, text for the others
  Node* firstChild = nullptr;            // Element only
  Node* lastChild = nullptr;             // Element only
  Node* nextSibling = nullptr;           // the next child of the same parent
  AttributeTable* attributes = nullptr;  // Element only; null means absent

  std::string_view tagName() const { return name; }
  std::string_view text() const { return name; }
};

// The children of an element in order: for (Node* child : children(element)).
class ChildRange {
 public:
  class iterator {
   public:
    explicit iterator(Node* at) : at_(at) {}
    Node* operator*() const { return at_; }
    iterator& operator++() {
      at_ = at_->nextSibling;
      return *this;
    }
    bool operator==(const iterator&) const = default;

   private:
    Node* at_;
  };
  explicit ChildRange(const Node* parent) : first_(parent->firstChild) {}
  iterator begin() const { return iterator(first_); }
  iterator end() const { return iterator(nullptr); }

 private:
  Node* first_;
};
inline ChildRange children(const Node* element) {
  return ChildRange(element);
}

class Document {
 public:
  Document();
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
  // Raw arena memory, aligned for any object; released with the Document.
  void* allocate(std::size_t size, std::size_t align = alignof(std::max_align_t));
  // Growable arrays: size must be a multiple of 16 bytes up to 256, and a
  // power of two above. A released array is reused by the next request of its
  // size (or returned to the system when large), so growing arrays waste no
  // arena space.
  void* allocateArray(std::size_t size);
  void releaseArray(void* array, std::size_t size);

  // Memory this Document holds, for measurements: what it obtained from the
  // system, less the not yet touched tail of its newest block.
  std::size_t bytesReserved() const;

  Node* root = nullptr;

 private:
  struct Arena;
  std::unique_ptr<Arena> arena_;
};

// The parent must be an Element; the child goes to the end of its children.
void appendChild(Node* parent, Node* child);
void setAttributes(Node* element, AttributeTable* table);
// Absent (null) when the element was made without attributes.
inline AttributeTable* attributesOf(const Node* element) {
  return element->attributes;
}

// Every Element below start whose tagName equals tag byte for byte, in
// pre-order; start itself is never included. A non-element start gives none.
std::vector<Node*> findElements(const Node* start, std::string_view tag);
// All text of the subtree in document order; comments and CDATA give nothing.
std::string collectText(const Node* node);

}  // namespace document
