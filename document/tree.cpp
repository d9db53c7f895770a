#include "tree.h"

#include <algorithm>
#include <bit>
#include <new>
#include <utility>

#include "attribute_table.h"
#include "base/call_frame.h"
#include "base/error.h"
#include "detail/arena.h"
#include "detail/node_layout.h"
#include "failures.h"

namespace document {

// The arena comes with the first node: an empty Document, as the flow holds
// one before any page, allocates nothing.
Document::Document() = default;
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
    // Frees the arena held until now, so nodes, tables and kept strings obtained from this
    // Document before the assignment dangle afterwards.
    arena_ = std::move(other.arena_);
  }
  return *this;
}

std::size_t Document::bytesReserved() const {
  return arena_ == nullptr ? 0 : arena_->bytesReserved();
}

Arena& Document::arena() {
  if (arena_ == nullptr) arena_ = std::make_unique<Arena>(0);
  return *arena_;
}

std::string_view Document::keep(std::string_view bytes) {
  return arena().keep(bytes);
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
  return makeNode(arena(), NodeKind::Element, tagName, NodeData::kTableRoom);
}
Node* Document::makeText(std::string_view text) {
  return makeNode(arena(), NodeKind::Text, text, 0);
}
Node* Document::makeComment(std::string_view text) {
  return makeNode(arena(), NodeKind::Comment, text, 0);
}
Node* Document::makeCData(std::string_view text) {
  return makeNode(arena(), NodeKind::CData, text, 0);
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
  if (!dataOf(parent)->hasChildLink()) return end;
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
// Starts loading what readAttributes reads first.
void prefetchAttributes(const Node* element) {
  const NodeData* node = dataOf(element);
  if (!node->has(NodeData::kTableRoom)) return;
  if (node->has(NodeData::kRawAttributes)) {
    // The list follows the name in the page.
    const std::string_view name = node->view();
    __builtin_prefetch(name.data() + name.size());
  } else {
    // Reads the side word now but only hints at the table behind it; a prefetch does not fault,
    // even on null.
    __builtin_prefetch(Arena::holding(element).sideWord(element));
  }
}

bool listedBelow(const Node* start, std::string_view tag, int levels, std::vector<Node*>& found);
bool scanChildren(const Node* start, std::string_view tag, int levels, std::vector<Node*>& found);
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

// Appends text in document order, descending where an element stands: "a", an element holding "c",
// then "d" gives "acd". Recursion goes as deep as the elements nest.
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
  // The levels below start that searchChildren can enter: start's own frame
  // comes next after this one.
  const int levels = base::kCallDepthLimit - 1 - SCRAP_FRAME_DEPTH();
  if (listedBelow(start, tag, levels, found)) return found;
  SCRAP_LINE();
  if (!scanChildren(start, tag, levels, found)) searchChildren(start, tag, found);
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

// Hand-built trees: the arena remembers the ends of the lists filled last.
void appendChild(Node* parent, Node* child) {
  // The reader's lists tell the tree as it was read.
  Arena::holding(parent).elementIndex().close();
  Arena::holding(child).elementIndex().close();
  const NodeData* node = dataOf(parent);
  // The reader gives back the link of every element it ends without
  // children, so a childless element costs the parse nothing; such an
  // element takes none later.
  if (!node->hasChildLink()) {
    if (node->kind() == NodeKind::Element)
      base::raise(failure::childOfChildlessElement, node->view());
    base::raise(failure::childOfNonElement);
  }
  ListEnd& end = Arena::holding(parent).rememberedEnd(parent);
  if (end.parent != parent) end = walkToEnd(parent);
  linkChild(end, child);
}

NodeData* makeFarNode(Arena& arena, NodeKind kind, std::string_view bytes, std::uint32_t flags) {
  const std::uint32_t length = lengthOf(bytes);
  const std::uint32_t bits = flags | NodeData::kFarBytes;
  const FarAddress far = FarAddress::of(bytes.data());
  if (kind == NodeKind::Element)
    return &(new (arena.allocateNode(sizeof(FarElementRecord)))
                 FarElementRecord{{{kind, bits, length}}, far})
                ->element.head;
  return &(new (arena.allocateNode(sizeof(FarLeafRecord))) FarLeafRecord{{kind, bits, length}, far})
              ->head;
}

AttributeTable* Document::newAttributeTable() {
  return new (arena().allocate(sizeof(AttributeTable), alignof(AttributeTable))) AttributeTable();
}

namespace {

// The found elements of a search whose names are still to be compared: a name
// lies in the page, far from the last one compared, and waiting for each
// read in turn doubled the search. Each name is fetched when its element is
// met and compared kSize elements of its length later, in the same order.
class PendingNames {
 public:
  PendingNames(std::string_view tag, std::vector<Node*>& found) : tag_(tag), found_(found) {}

  void add(Node* element) {
    if (count_ == kSize) compareOldest();
    __builtin_prefetch(dataOf(element)->view().data());
    ring_[(first_ + count_++) % kSize] = element;
  }
  void compareAll() {
    while (count_ > 0) compareOldest();
  }

 private:
  // Enough reads in flight to cover a read from memory at the walk's pace.
  static constexpr std::size_t kSize = 16;

  void compareOldest() {
    Node* element = ring_[first_];
    first_ = (first_ + 1) % kSize;
    --count_;
    if (!holds(dataOf(element), tag_)) return;
    // Most searches below a context find a few: one allocation for them,
    // where growing one by one took three.
    if (found_.empty()) found_.reserve(kFirstRoom);
    found_.push_back(element);
  }
  static constexpr std::size_t kFirstRoom = 8;

  std::string_view tag_;
  std::vector<Node*>& found_;
  Node* ring_[kSize];
  std::size_t first_ = 0;
  std::size_t count_ = 0;
};

// The last node of start's subtree, an element with children: the last child
// of the last child, and so on.
const NodeData* lastBelow(const Node* start) {
  const NodeData* last = lastChildOf(start);
  while (const NodeData* below = lastChildOf(last)) last = below;
  return last;
}

// The elements of tag below start, from the list the reader kept of them
// (see element_index.h), where it answers: the same elements in the same
// order as the walk finds, read without visiting any other node. False where
// the list cannot tell, the tree having changed since, or where the walk
// would reach the call-depth limit: its stop and report are left to it.
bool listedBelow(const Node* start, std::string_view tag, int levels, std::vector<Node*>& found) {
  const int list = ElementIndex::listFor(tag);
  if (list == ElementIndex::kLists) return false;
  const Arena& arena = Arena::holding(start);
  const ElementIndex& index = arena.elementIndex();
  if (!index.answers(levels)) return false;
  if (firstChildOf(start) == nullptr) return true;
  // The reader makes each element before its content and its content before
  // its next sibling, all in one arena: the elements below start are those
  // made after it and before what follows its subtree.
  const std::span<const std::int32_t> links = index.links(list);
  const auto orderOf = [&arena, start](std::int32_t link) {
    return arena.nodeOrder(linkedNode(start, link));
  };
  const std::uint64_t first = arena.nodeOrder(start) + 1;
  const auto from = std::partition_point(links.begin(), links.end(),
                                         [&](std::int32_t link) { return orderOf(link) < first; });
  auto to = links.end();
  // Nothing follows the subtree of the root, or of its lone child (which
  // stands for the page); a next sibling follows the others' or, for a last
  // child, the last node below it ends it.
  const Node* next = nextSiblingOf(start);
  const Node* root = static_cast<const Node*>(index.root());
  if (next != nullptr || (start != root && start != firstChildOf(root))) {
    const std::uint64_t end =
        next != nullptr ? arena.nodeOrder(next) : arena.nodeOrder(lastBelow(start)) + 1;
    to = std::partition_point(from, links.end(),
                              [&](std::int32_t link) { return orderOf(link) < end; });
  }
  found.reserve(static_cast<std::size_t>(to - from));
  for (auto at = from; at != to; ++at) found.push_back(linkedNode(start, *at));
  return true;
}

// The elements a walk has entered, innermost last. Most subtrees searched
// are a few levels deep: their way back fits here, and only a deeper one
// takes heap memory, which a search of a small subtree paid for each time.
class EnteredElements {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  void push(Node* element) {
    if (size_ < kHeld) {
      held_[size_] = element;
    } else {
      deeper_.push_back(element);
    }
    ++size_;
  }
  // The innermost element, taken off.
  Node* pop() {
    --size_;
    if (size_ < kHeld) return held_[size_];
    Node* element = deeper_.back();
    deeper_.pop_back();
    return element;
  }

 private:
  // Levels held without the heap: deeper than most pages nest below a
  // context, and small enough for a walk's frame.
  static constexpr std::size_t kHeld = 32;
  Node* held_[kHeld];
  std::vector<Node*> deeper_;
  std::size_t size_ = 0;
};

// searchChildren without a call per element: the same pre-order walk, with
// the way back up kept in a list. That walk takes a frame per level, so where
// it would reach the call-depth limit this one gives up (false, found
// emptied) and leaves the stop and its report to it.
bool scanChildren(const Node* start, std::string_view tag, int levels, std::vector<Node*>& found) {
  if (levels <= 0) return false;
  // The elements entered, innermost last: the walk goes on after each when
  // its children are done. Most nodes are leaves, which cost a test of their
  // kind and a step to the next sibling.
  EnteredElements entered;
  PendingNames pending(tag, found);
  Node* at = firstChildOf(start);
  for (;;) {
    while (at != nullptr) {
      const NodeData* node = dataOf(at);
      if (node->kind() == NodeKind::Element) {
        if (node->view().size() == tag.size()) pending.add(at);
        if (Node* first = firstChildOf(at)) {
          if (entered.size() + 1 >= static_cast<std::size_t>(levels)) {
            found.clear();
            return false;
          }
          entered.push(at);
          at = first;
          continue;
        }
      }
      at = nextSiblingOf(at);
    }
    if (entered.empty()) {
      pending.compareAll();
      return true;
    }
    at = nextSiblingOf(entered.pop());
  }
}

}  // namespace

const AttributeTable* readAttributes(const Node* element, AttributeScratch& scratch) {
  const NodeData* node = dataOf(element);
  if (!node->has(NodeData::kTableRoom)) return nullptr;
  // A table set or kept already is the element's side word; while nothing
  // keeps one, finding that out costs no probe.
  if (const void* table = Arena::holding(element).sideWord(element))
    return static_cast<const AttributeTable*>(table);
  return node->has(NodeData::kRawAttributes) ? scratch.fill(element) : nullptr;
}

const AttributeTable* readAttributesAt(const std::vector<Node*>& elements, std::size_t at,
                                       AttributeScratch& scratch) {
  // Elements of a list lie far apart in a large tree, and a caller that
  // writes a line per element waits on each write.
  if (at + 2 < elements.size()) __builtin_prefetch(elements[at + 2]);
  if (at + 1 < elements.size()) prefetchAttributes(elements[at + 1]);
  return readAttributes(elements[at], scratch);
}

}  // namespace document
