#include "tree.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

#include "attribute_table.h"
#include "base/call_frame.h"
#include "base/error.h"

namespace document {

namespace {

// Blocks start small so that a tiny document costs little, and double up to
// a size where one more system allocation per block is negligible.
constexpr std::size_t kFirstBlockSize = 4 * 1024;
constexpr std::size_t kLargestBlockSize = 32 * 1024 * 1024;
// Requests above this get their own system allocation, so a huge string or
// array does not leave most of a block unused.
constexpr std::size_t kOwnBlockThreshold = 256 * 1024;
// Blocks from this size on are mapped directly, aligned to and advised as
// huge pages: a large page then costs one fault per 2 MiB of tree instead of
// one per 4 KiB, and the untouched tail of the newest block costs nothing.
constexpr std::size_t kHugePage = 2 * 1024 * 1024;

// Memory of at least size bytes; sizes from kHugePage on are mapped.
void* obtain(std::size_t size) {
  if (size < kHugePage) return ::operator new(size);
  // Map one huge page more, then cut the ends so the block starts aligned.
  const std::size_t mapped = size + kHugePage;
  void* at = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(at);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) munmap(at, aligned - start);
  const std::uintptr_t tail = aligned + size;
  if (start + mapped > tail) munmap(reinterpret_cast<void*>(tail), start + mapped - tail);
  madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void giveBack(void* memory, std::size_t size) {
  if (size < kHugePage)
    ::operator delete(memory);
  else
    munmap(memory, size);
}
// Released arrays up to this size are kept for reuse; larger ones go back to
// the system at once.
constexpr std::size_t kReusableArrayLimit = 64 * 1024;
// Small arrays are reused by exact size in steps of 8 bytes (attribute entries
// take 24), larger ones are rounded up to a power of two.
constexpr std::size_t kArrayStep = 8;
constexpr std::size_t kLargestSteppedArray = 256;
constexpr int kSteppedClasses = kLargestSteppedArray / kArrayStep;
constexpr int kArrayClasses = kSteppedClasses + std::countr_zero(kReusableArrayLimit) -
                              std::countr_zero(kLargestSteppedArray);

// The node region is only address space until used, so it is sized for the
// worst page: every node comes from at least one byte of page, and none takes
// more per byte than a text node of one byte (16 bytes). Half as much again is
// reserved, plus room for the synthetic root.
constexpr std::size_t kNodeRegionPerPageByte = 24;
constexpr std::size_t kNodeRegionSlack = 64 * 1024;
// Trees built by hand get this much; the tests and benchmarks stay far below.
constexpr std::size_t kDefaultNodeRegion = std::size_t{1} << 30;
// Links are 32-bit distances in 8-byte steps, so they reach this far.
constexpr std::size_t kLargestNodeRegion = std::size_t{16} << 30;

std::size_t nodeRegionFor(std::size_t pageBytes) {
  if (pageBytes > (kLargestNodeRegion - kNodeRegionSlack) / kNodeRegionPerPageByte) {
    return kLargestNodeRegion;
  }
  const std::size_t room = pageBytes * kNodeRegionPerPageByte + kNodeRegionSlack;
  return (room + kHugePage - 1) & ~(kHugePage - 1);
}

std::uint32_t lengthOf(std::string_view bytes) {
  return static_cast<std::uint32_t>(base::checkedRange(static_cast<std::int64_t>(bytes.size()), 0,
                                                       std::numeric_limits<std::uint32_t>::max()));
}

std::size_t arraySize(std::size_t size) {
  return size <= kLargestSteppedArray ? size : std::bit_ceil(size);
}

int arrayClass(std::size_t size) {
  SCRAP_ASSERT(size >= kArrayStep && size % kArrayStep == 0, "unsupported array size");
  if (size <= kLargestSteppedArray) return static_cast<int>(size / kArrayStep) - 1;
  return kSteppedClasses - 1 + std::countr_zero(std::bit_ceil(size)) -
         std::countr_zero(kLargestSteppedArray);
}

}  // namespace

struct Document::Arena {
  struct Block {
    Block* next;
    std::size_t size;  // bytes including this header
  };
  // A request that got its own system allocation; linked both ways so it can
  // be released early.
  struct OwnBlock {
    OwnBlock* prev;
    OwnBlock* next;
    std::size_t size;
  };
  struct FreeArray {
    FreeArray* next;
  };
  static constexpr std::size_t kHeader = alignof(std::max_align_t);
  static_assert(sizeof(Block) <= kHeader && sizeof(OwnBlock) <= 2 * kHeader);
  static constexpr std::size_t kOwnHeader = 2 * kHeader;

  explicit Arena(std::size_t room) : nodeRoom(room) {}

  // The node region: one mapping, reserved at the first node.
  std::size_t nodeRoom;
  char* nodeMapping = nullptr;
  std::size_t nodeMapped = 0;
  char* nodeCursor = nullptr;
  char* nodeLimit = nullptr;

  Block* blocks = nullptr;
  char* cursor = nullptr;
  char* limit = nullptr;
  std::size_t nextBlockSize = kFirstBlockSize;
  OwnBlock* own = nullptr;
  std::size_t reserved = 0;
  FreeArray* freeArrays[kArrayClasses] = {};

  ~Arena() {
    if (nodeMapping != nullptr) munmap(nodeMapping, nodeMapped);
    while (blocks != nullptr) {
      Block* next = blocks->next;
      giveBack(blocks, blocks->size);
      blocks = next;
    }
    while (own != nullptr) {
      OwnBlock* next = own->next;
      giveBack(own, own->size);
      own = next;
    }
  }

  void* allocateNode(std::size_t size) {
    if (static_cast<std::size_t>(nodeLimit - nodeCursor) < size) {
      SCRAP_ASSERT(nodeMapping == nullptr, "no room left for tree nodes");
      reserveNodes();
    }
    void* at = nodeCursor;
    nodeCursor += size;
    return at;
  }

  void reserveNodes() {
    // Only touched pages take memory; the first huge page keeps small pages
    // so that a small document stays small.
    nodeMapped = nodeRoom + kHugePage;
    void* at = mmap(nullptr, nodeMapped, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) throw std::bad_alloc();
    nodeMapping = static_cast<char*>(at);
    const auto start = reinterpret_cast<std::uintptr_t>(at);
    nodeCursor = reinterpret_cast<char*>((start + kHugePage - 1) & ~(kHugePage - 1));
    nodeLimit = nodeCursor + nodeRoom;
    if (nodeRoom > kHugePage) madvise(nodeCursor + kHugePage, nodeRoom - kHugePage, MADV_HUGEPAGE);
  }

  std::size_t nodeBytes() const {
    if (nodeMapping == nullptr) return 0;
    return static_cast<std::size_t>(nodeCursor - (nodeLimit - nodeRoom));
  }

  void* allocate(std::size_t size, std::size_t align) {
    if (size > kOwnBlockThreshold) return allocateOwn(size);
    std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(cursor) + (align - 1)) & ~(align - 1);
    if (cursor == nullptr || at + size > reinterpret_cast<std::uintptr_t>(limit)) {
      newBlock(size + align);
      at = (reinterpret_cast<std::uintptr_t>(cursor) + (align - 1)) & ~(align - 1);
    }
    cursor = reinterpret_cast<char*>(at + size);
    return reinterpret_cast<void*>(at);
  }

  void newBlock(std::size_t atLeast) {
    std::size_t size = nextBlockSize;
    while (size < atLeast + kHeader) size *= 2;
    if (nextBlockSize < kLargestBlockSize) nextBlockSize *= 2;
    auto* block = static_cast<Block*>(obtain(size));
    block->next = blocks;
    block->size = size;
    blocks = block;
    reserved += size;
    cursor = reinterpret_cast<char*>(block) + kHeader;
    limit = reinterpret_cast<char*>(block) + size;
  }

  void* allocateOwn(std::size_t size) {
    auto* block = static_cast<OwnBlock*>(obtain(kOwnHeader + size));
    block->prev = nullptr;
    block->next = own;
    block->size = kOwnHeader + size;
    if (own != nullptr) own->prev = block;
    own = block;
    reserved += block->size;
    return reinterpret_cast<char*>(block) + kOwnHeader;
  }

  void releaseOwn(void* memory) {
    auto* block = reinterpret_cast<OwnBlock*>(static_cast<char*>(memory) - kOwnHeader);
    if (block->prev != nullptr)
      block->prev->next = block->next;
    else
      own = block->next;
    if (block->next != nullptr) block->next->prev = block->prev;
    reserved -= block->size;
    giveBack(block, block->size);
  }
};

Document::Document() : arena_(std::make_unique<Arena>(kDefaultNodeRegion)) {}
Document::Document(std::size_t pageBytes)
    : arena_(std::make_unique<Arena>(nodeRegionFor(pageBytes))) {}
Document::~Document() = default;

Document::Document(Document&& other) noexcept : root(other.root), arena_(std::move(other.arena_)) {
  other.root = nullptr;
  other.arena_ = std::make_unique<Arena>(kDefaultNodeRegion);
}

Document& Document::operator=(Document&& other) noexcept {
  if (this != &other) {
    root = other.root;
    arena_ = std::move(other.arena_);
    other.root = nullptr;
    other.arena_ = std::make_unique<Arena>(kDefaultNodeRegion);
  }
  return *this;
}

void* Document::allocate(std::size_t size, std::size_t align) {
  return arena_->allocate(size, align);
}

void* Document::allocateArray(std::size_t size) {
  if (size > kReusableArrayLimit) return arena_->allocateOwn(size);
  Arena::FreeArray*& head = arena_->freeArrays[arrayClass(size)];
  if (head != nullptr) {
    void* array = head;
    head = head->next;
    return array;
  }
  return arena_->allocate(arraySize(size), kArrayStep);
}

void Document::releaseArray(void* array, std::size_t size) {
  if (size > kReusableArrayLimit) return arena_->releaseOwn(array);
  auto* freed = static_cast<Arena::FreeArray*>(array);
  Arena::FreeArray*& head = arena_->freeArrays[arrayClass(size)];
  freed->next = head;
  head = freed;
}

std::size_t Document::bytesReserved() const {
  // The newest block's tail is untouched, so it takes no memory yet.
  return arena_->nodeBytes() + arena_->reserved -
         static_cast<std::size_t>(arena_->limit - arena_->cursor);
}

std::string_view Document::keep(std::string_view bytes) {
  if (bytes.empty()) return {};
  char* copy = static_cast<char*>(arena_->allocate(bytes.size(), 1));
  std::memcpy(copy, bytes.data(), bytes.size());
  return {copy, bytes.size()};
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
