#include "tree.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

#include "arena.h"
#include "attribute_table.h"
#include "base/call_frame.h"
#include "base/error.h"

namespace document {

namespace {

std::uint32_t lengthOf(std::string_view bytes) {
  return static_cast<std::uint32_t>(base::checkedRange(static_cast<std::int64_t>(bytes.size()), 0,
                                                       std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

Document::Document() : arena_(std::make_unique<Arena>(0)) {}
Document::Document(std::size_t pageBytes) : arena_(std::make_unique<Arena>(pageBytes)) {}
Document::~Document() = default;

Document::Document(Document&& other) noexcept : root(other.root), arena_(std::move(other.arena_)) {
  other.root = nullptr;
  other.arena_ = std::make_unique<Arena>(0);
}

Document& Document::operator=(Document&& other) noexcept {
  if (this != &other) {
    root = other.root;
    arena_ = std::move(other.arena_);
    other.root = nullptr;
    other.arena_ = std::make_unique<Arena>(0);
  }
  return *this;
}

void* Document::allocate(std::size_t size, std::size_t align) {
  return arena_->allocate(size, align);
}

void* Document::allocateArray(std::size_t size) {
  return arena_->allocateArray(size);
}

void Document::releaseArray(void* array, std::size_t size) {
  arena_->releaseArray(array, size);
}

std::size_t Document::bytesReserved() const {
  return arena_->bytesReserved();
}

std::string_view Document::keep(std::string_view bytes) {
  return arena_->keep(bytes);
}

Node::Node(NodeKind kind, std::string_view bytes, std::uint64_t flags)
    : length_(lengthOf(bytes)),
      tags_(reinterpret_cast<std::uintptr_t>(bytes.data()) |
            static_cast<std::uint64_t>(kind) << kKindShift | flags) {
  SCRAP_ASSERT(reinterpret_cast<std::uintptr_t>(bytes.data()) <= kAddressMask,
               "address out of range");
}

std::int32_t Node::distanceTo(const Node* other) const {
  const std::intptr_t distance =
      (reinterpret_cast<std::intptr_t>(other) - reinterpret_cast<std::intptr_t>(this)) /
      static_cast<std::intptr_t>(kLinkUnit);
  // Nodes of one Document always lie close enough.
  SCRAP_ASSERT(distance != 0 && distance >= std::numeric_limits<std::int32_t>::min() &&
                   distance <= std::numeric_limits<std::int32_t>::max(),
               "nodes of different documents linked");
  return static_cast<std::int32_t>(distance);
}

Node* Document::makeElement(std::string_view tagName) {
  return new (arena_->allocateNode(sizeof(TableElementNode))) TableElementNode(tagName);
}

Node* Document::makeBareElement(std::string_view tagName) {
  return new (arena_->allocateNode(sizeof(ElementNode))) ElementNode(tagName, 0);
}

Node* Document::makeText(std::string_view text) {
  return new (arena_->allocateNode(sizeof(Node))) Node(NodeKind::Text, text, 0);
}

Node* Document::makeComment(std::string_view text) {
  return new (arena_->allocateNode(sizeof(Node))) Node(NodeKind::Comment, text, 0);
}

Node* Document::makeCData(std::string_view text) {
  return new (arena_->allocateNode(sizeof(Node))) Node(NodeKind::CData, text, 0);
}

void Document::extendText(Node* text, std::string_view more) {
  SCRAP_ASSERT(text->kind() == NodeKind::Text, "text appended to a non-text node");
  const std::string_view run = text->text();
  std::string_view joined;
  if (run.empty())
    joined = more;
  else if (run.data() + run.size() == more.data())
    joined = {run.data(), run.size() + more.size()};
  else
    joined = arena_->extend(run, more);
  text->length_ = lengthOf(joined);
  text->tags_ =
      (text->tags_ & ~Node::kAddressMask) | reinterpret_cast<std::uintptr_t>(joined.data());
}

AttributeTable* Document::newAttributeTable() {
  return new (arena_->allocate(sizeof(AttributeTable), alignof(AttributeTable))) AttributeTable();
}

void appendChild(Node* parent, Node* child) {
  // A leaf has no room for children; writing them would overwrite its neighbour.
  SCRAP_ASSERT(parent->kind() == NodeKind::Element, "child appended to a non-element");
  auto* element = static_cast<ElementNode*>(parent);
  const std::int32_t toChild = parent->distanceTo(child);
  if (element->last != 0) {
    Node* last = parent->linked(element->last);
    last->next_ = last->distanceTo(child);
  } else {
    element->first = toChild;
  }
  element->last = toChild;
}

void setAttributes(Node* element, AttributeTable* table) {
  SCRAP_ASSERT((element->tags_ & Node::kTableRoom) != 0, "element made without attribute room");
  static_cast<TableElementNode*>(element)->attributes = table;
}

std::size_t childCount(const Node* element) {
  std::size_t count = 0;
  for (Node* child = element->firstChild(); child != nullptr; child = child->nextSibling()) ++count;
  return count;
}

namespace {

void searchChildren(const Node* element, std::string_view tag, std::vector<Node*>& found) {
  SCRAP_FRAME("searchChildren");
  for (Node* child = element->firstChild(); child != nullptr; child = child->nextSibling()) {
    if (child->kind() != NodeKind::Element) continue;
    if (child->tagName() == tag) found.push_back(child);
    if (child->firstChild() != nullptr) {
      SCRAP_LINE();
      searchChildren(child, tag, found);
    }
  }
}

void appendText(const Node* element, std::string& out) {
  SCRAP_FRAME("appendText");
  for (Node* child = element->firstChild(); child != nullptr; child = child->nextSibling()) {
    if (child->kind() == NodeKind::Text) {
      out.append(child->text());
    } else if (child->kind() == NodeKind::Element && child->firstChild() != nullptr) {
      SCRAP_LINE();
      appendText(child, out);
    }
  }
}

}  // namespace

std::vector<Node*> findElements(const Node* start, std::string_view tag) {
  SCRAP_FRAME("findElements");
  std::vector<Node*> found;
  if (start == nullptr || start->kind() != NodeKind::Element) return found;
  SCRAP_LINE();
  searchChildren(start, tag, found);
  return found;
}

std::string collectText(const Node* node) {
  SCRAP_FRAME("collectText");
  std::string text;
  if (node == nullptr) return text;
  if (node->kind() == NodeKind::Text) return std::string(node->text());
  if (node->kind() != NodeKind::Element) return text;
  SCRAP_LINE();
  appendText(node, text);
  return text;
}

}  // namespace document
