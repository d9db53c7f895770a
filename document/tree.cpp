#include "tree.h"

#include <bit>
#include <new>
#include <utility>

#include "attribute_table.h"
#include "base/call_frame.h"
#include "base/error.h"
#include "detail/arena.h"
#include "detail/node_layout.h"

namespace document {

// Making nodes takes no test for a missing arena: only a moved-from one lacks it.
Document::Document() : arena_(std::make_unique<Arena>(0)) {}
Document::Document(std::size_t pageBytes) : arena_(std::make_unique<Arena>(pageBytes)) {}
Document::Document(std::size_t pageBytes, base::MappingSource& mappings)
    : arena_(std::make_unique<Arena>(pageBytes, mappings)) {}
Document::~Document() = default;
// Moving hands the arena over; the source keeps none.
Document::Document(Document&& other) noexcept
    : root(std::exchange(other.root, nullptr)), arena_(std::move(other.arena_)) {}

Document& Document::operator=(Document&& other) noexcept {
  if (this != &other) {
    root = std::exchange(other.root, nullptr);
    arena_ = std::move(other.arena_);
  }
  return *this;
}

std::size_t Document::bytesReserved() const {
  return arena_ == nullptr ? 0 : arena_->bytesReserved();
}

std::string_view Document::keep(std::string_view bytes) {
  return arena_->keep(bytes);
}

NodeKind Node::kind() const {
  return dataOf(this)->kind();
}
std::string_view Node::tagName() const {
  return dataOf(this)->view();
}
std::string_view Node::text() const {
  return dataOf(this)->view();
}
Node* Node::next(const Node* node) {
  return nextSiblingOf(node);
}
Node* Node::first(const Node* node) {
  return firstChildOf(node);
}
Node* Node::last(const Node* node) {
  return lastChildOf(node);
}

// Each node is near or far as its bytes lie (see makeNode).
Node* Document::makeElement(std::string_view tagName) {
  return makeNode(*arena_, NodeKind::Element, tagName, NodeData::kTableRoom);
}
Node* Document::makeBareElement(std::string_view tagName) {
  return makeNode(*arena_, NodeKind::Element, tagName, 0);
}
Node* Document::makeText(std::string_view text) {
  return makeNode(*arena_, NodeKind::Text, text, 0);
}
Node* Document::makeComment(std::string_view text) {
  return makeNode(*arena_, NodeKind::Comment, text, 0);
}
Node* Document::makeCData(std::string_view text) {
  return makeNode(*arena_, NodeKind::CData, text, 0);
}

void setAttributes(Node* element, AttributeTable* table) {
  SCRAP_ASSERT(dataOf(element)->has(NodeData::kTableRoom), "element made without attribute room");
  Arena::holding(element).setSideWord(element, table);
}

namespace {
// An element's table, built from the page on first use, which changes no answer.
AttributeTable* tableOf(const Node* element) {
  const NodeData* node = dataOf(element);
  if (!node->has(NodeData::kTableRoom)) return nullptr;
  auto* table = static_cast<AttributeTable*>(Arena::holding(element).sideWord(element));
  if (table == nullptr && node->has(NodeData::kRawAttributes)) return buildRawAttributes(node);
  return table;
}

}  // namespace
const AttributeTable* attributesOf(const Node* element) {
  return tableOf(element);
}
AttributeTable* attributesOf(Node* element) {
  return tableOf(element);
}

ListEnd walkToEnd(Node* parent) {
  ListEnd end{parent, nullptr, nullptr};
  if (dataOf(parent)->kind() != NodeKind::Element) return end;
  std::int32_t* link = &recordOf<ElementRecord>(dataOf(parent))->first;
  for (NodeData* child = firstChildOf(parent); child != nullptr; child = nextSiblingOf(child)) {
    end.last = child;
    end.link = link;
    link = &child->next;
  }
  return end;
}

std::size_t childCount(const Node* element) {
  std::size_t count = 0;
  for (Node* child = firstChildOf(element); child != nullptr; child = nextSiblingOf(child)) ++count;
  return count;
}

namespace {

void searchChildren(const Node* element, std::string_view tag, std::vector<Node*>& found) {
  SCRAP_FRAME("searchChildren");
  for (Node* child = firstChildOf(element); child != nullptr; child = nextSiblingOf(child)) {
    if (dataOf(child)->kind() != NodeKind::Element) continue;
    if (holds(dataOf(child), tag)) found.push_back(child);
    if (firstChildOf(child) != nullptr) {
      SCRAP_LINE();
      searchChildren(child, tag, found);
    }
  }
}

void appendText(const Node* element, std::string& out) {
  SCRAP_FRAME("appendText");
  for (Node* child = firstChildOf(element); child != nullptr; child = nextSiblingOf(child)) {
    const NodeKind kind = dataOf(child)->kind();
    if (kind == NodeKind::Text) {
      out.append(dataOf(child)->view());
    } else if (kind == NodeKind::Element && firstChildOf(child) != nullptr) {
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

void prefetchAttributes(const Node* element) {
  const NodeData* node = dataOf(element);
  if (!node->has(NodeData::kTableRoom)) return;
  if (node->has(NodeData::kRawAttributes)) {
    // The list follows the name in the page.
    const std::string_view name = node->view();
    __builtin_prefetch(name.data() + name.size());
  } else {
    __builtin_prefetch(Arena::holding(element).sideWord(element));
  }
}

// Hand-built trees: the arena remembers the ends of the lists filled last.
void appendChild(Node* parent, Node* child) {
  ListEnd& end = Arena::holding(parent).rememberedEnd(parent);
  if (end.parent != parent) end = walkToEnd(parent);
  append(end, child);
}

NodeData* makeFarNode(Arena& arena, NodeKind kind, std::string_view bytes, std::uint32_t flags) {
  const std::uint32_t length = lengthOf(bytes);
  const std::uint32_t bits = flags | NodeData::kFar;
  const FarAddress far = FarAddress::of(bytes.data());
  if (kind == NodeKind::Element)
    return &(new (arena.allocateNode(sizeof(FarElementRecord)))
                 FarElementRecord{{{kind, bits, length}}, far})
                ->element.head;
  return &(new (arena.allocateNode(sizeof(FarLeafRecord))) FarLeafRecord{{kind, bits, length}, far})
              ->head;
}

AttributeTable* Document::newAttributeTable() {
  return new (arena_->allocate(sizeof(AttributeTable), alignof(AttributeTable))) AttributeTable();
}

}  // namespace document
