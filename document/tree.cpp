#include "tree.h"

#include <sys/mman.h>

#include <bit>
#include <cstring>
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
// Small arrays are reused by exact size in steps of 16 bytes, larger ones by
// power of two.
constexpr std::size_t kArrayStep = 16;
constexpr std::size_t kLargestSteppedArray = 256;
constexpr int kSteppedClasses = kLargestSteppedArray / kArrayStep;
constexpr int kArrayClasses = kSteppedClasses + std::countr_zero(kReusableArrayLimit) -
                              std::countr_zero(kLargestSteppedArray);

int arrayClass(std::size_t size) {
  SCRAP_ASSERT(size >= kArrayStep && (size <= kLargestSteppedArray ? size % kArrayStep == 0
                                                                   : std::has_single_bit(size)),
               "unsupported array size");
  if (size <= kLargestSteppedArray) return static_cast<int>(size / kArrayStep) - 1;
  return kSteppedClasses - 1 + std::countr_zero(size) - std::countr_zero(kLargestSteppedArray);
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

  Block* blocks = nullptr;
  char* cursor = nullptr;
  char* limit = nullptr;
  std::size_t nextBlockSize = kFirstBlockSize;
  OwnBlock* own = nullptr;
  std::size_t reserved = 0;
  FreeArray* freeArrays[kArrayClasses] = {};

  ~Arena() {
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

Document::Document() : arena_(std::make_unique<Arena>()) {}
Document::~Document() = default;

Document::Document(Document&& other) noexcept : root(other.root), arena_(std::move(other.arena_)) {
  other.root = nullptr;
  other.arena_ = std::make_unique<Arena>();
}

Document& Document::operator=(Document&& other) noexcept {
  if (this != &other) {
    root = other.root;
    arena_ = std::move(other.arena_);
    other.root = nullptr;
    other.arena_ = std::make_unique<Arena>();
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
  return arena_->allocate(size, alignof(std::max_align_t));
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
  return arena_->reserved - static_cast<std::size_t>(arena_->limit - arena_->cursor);
}

std::string_view Document::keep(std::string_view bytes) {
  if (bytes.empty()) return {};
  char* copy = static_cast<char*>(arena_->allocate(bytes.size(), 1));
  std::memcpy(copy, bytes.data(), bytes.size());
  return {copy, bytes.size()};
}

Node* Document::makeElement(std::string_view tagName) {
  return new (arena_->allocate(sizeof(Node), alignof(Node))) Node{NodeKind::Element, 0, tagName};
}

Node* Document::makeText(std::string_view text) {
  return new (arena_->allocate(sizeof(Node), alignof(Node))) Node{NodeKind::Text, 0, text};
}

Node* Document::makeComment(std::string_view text) {
  return new (arena_->allocate(sizeof(Node), alignof(Node))) Node{NodeKind::Comment, 0, text};
}

Node* Document::makeCData(std::string_view text) {
  return new (arena_->allocate(sizeof(Node), alignof(Node))) Node{NodeKind::CData, 0, text};
}

AttributeTable* Document::newAttributeTable() {
  return new (arena_->allocate(sizeof(AttributeTable), alignof(AttributeTable))) AttributeTable();
}

void appendChild(Node* parent, Node* child) {
  if (parent->lastChild != nullptr)
    parent->lastChild->nextSibling = child;
  else
    parent->firstChild = child;
  parent->lastChild = child;
  ++parent->childCount;
}

void setAttributes(Node* element, AttributeTable* table) {
  element->attributes = table;
}

namespace {

void searchChildren(const Node* element, std::string_view tag, std::vector<Node*>& found) {
  SCRAP_FRAME("searchChildren");
  for (Node* child = element->firstChild; child != nullptr; child = child->nextSibling) {
    if (child->kind != NodeKind::Element) continue;
    if (child->name == tag) found.push_back(child);
    if (child->firstChild != nullptr) {
      SCRAP_LINE();
      searchChildren(child, tag, found);
    }
  }
}

void appendText(const Node* element, std::string& out) {
  SCRAP_FRAME("appendText");
  for (Node* child = element->firstChild; child != nullptr; child = child->nextSibling) {
    if (child->kind == NodeKind::Text) {
      out.append(child->name);
    } else if (child->kind == NodeKind::Element && child->firstChild != nullptr) {
      SCRAP_LINE();
      appendText(child, out);
    }
  }
}

}  // namespace

std::vector<Node*> findElements(const Node* start, std::string_view tag) {
  SCRAP_FRAME("findElements");
  std::vector<Node*> found;
  if (start == nullptr || start->kind != NodeKind::Element) return found;
  SCRAP_LINE();
  searchChildren(start, tag, found);
  return found;
}

std::string collectText(const Node* node) {
  SCRAP_FRAME("collectText");
  std::string text;
  if (node == nullptr) return text;
  if (node->kind == NodeKind::Text) return std::string(node->name);
  if (node->kind != NodeKind::Element) return text;
  SCRAP_LINE();
  appendText(node, text);
  return text;
}

}  // namespace document
