#include "detail/arena.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/call_frame.h"
#include "base/error.h"

namespace document {

namespace {

// Blocks start small so that a tiny document costs little, and double up to
// a size where one more system allocation per block is negligible.
constexpr std::size_t kFirstBlockSize = 4 * 1024;
constexpr std::size_t kLargestBlockSize = 32 * 1024 * 1024;
// Blocks from base::kHugePage on are mapped directly, so the untouched tail
// of the newest block costs nothing. Node steps from that size on are aligned
// to and advised as huge pages: a large tree then costs one fault per huge
// page instead of one per small page.
using base::kHugePage;

// The node region grows in steps: the first one is sized from the page (a
// tree rarely needs more node bytes than page bytes), each later one as large
// as all before it, so the region is at most twice what the nodes use and
// takes a few dozen mappings even for the largest page.
constexpr std::size_t kSmallestNodeStep = 64 * 1024;
constexpr std::size_t kLargestFirstNodeStep = 32 * 1024 * 1024;
constexpr std::size_t kLargestNodeStep = 256 * 1024 * 1024;

std::size_t roundUp(std::size_t size, std::size_t unit) {
  return (size + unit - 1) & ~(unit - 1);
}

}  // namespace

// Memory of at least size bytes; sizes from kHugePage on are mapped, as huge
// pages when asked. Null when the system refuses. All of it is open to the
// sanitizer, whatever a former user of the addresses left marked.
void* Arena::obtain(std::size_t size, bool hugePages) {
  if (size < kHugePage) return ::operator new(size, std::nothrow);
  void* at = base::mapAligned(mappings_, size, base::pageSize());
  if (at == nullptr) return nullptr;
  if (hugePages) base::adviseHugePages(at, size);
  base::unpoison(at, size);
  // The rest of the last page is no one's.
  base::poison(static_cast<char*>(at) + size, base::pageRounded(size) - size);
  return at;
}

// Unmaps memory that this arena mapped, opening it to the sanitizer first:
// whoever maps these addresses next must not find them poisoned.
void Arena::unmap(void* memory, std::size_t size) {
  base::unpoison(memory, base::pageRounded(size));
  mappings_.unmap(memory, size);
}

void Arena::giveBack(void* memory, std::size_t size) {
  if (size < kHugePage) {
    base::unpoison(memory, size);
    ::operator delete(memory);
  } else {
    unmap(memory, size);
  }
}

struct Arena::Block {
  Block* next;
  std::size_t size;  // bytes including this header
};
// A request that got its own system allocation; linked both ways so it can be
// released early.
struct Arena::OwnBlock {
  OwnBlock* prev;
  OwnBlock* next;
  std::size_t size;
};

namespace {

constexpr std::size_t kHeader = alignof(std::max_align_t);
constexpr std::size_t kOwnHeader = 2 * kHeader;

}  // namespace

Arena::Arena(std::size_t pageBytes, base::MappingSource& mappings)
    : mappings_(mappings),
      nextNodeStep_(std::clamp(roundUp(pageBytes, kSmallestNodeStep), kSmallestNodeStep,
                               kLargestFirstNodeStep)),
      nextBlockSize_(kFirstBlockSize) {
  static_assert(sizeof(Block) <= kHeader && sizeof(OwnBlock) <= kOwnHeader);
}

namespace {

// Releases a chain of blocks linked by next, each of its own size.
template <typename Chained, typename Release>
void releaseChain(Chained* head, Release release) {
  while (head != nullptr) {
    Chained* next = head->next;
    release(head, head->size);
    head = next;
  }
}

}  // namespace

Arena::~Arena() {
  auto unmapped = [this](void* memory, std::size_t size) { unmap(memory, size); };
  auto givenBack = [this](void* memory, std::size_t size) { giveBack(memory, size); };
  releaseChain(runs_.newest, unmapped);
  for (const NodeStep& step : nodeSteps_) unmap(step.start, step.size);
  releaseChain(blocks_.newest, givenBack);
  releaseChain(own_, givenBack);
}

void Arena::setSource(std::string_view source) {
  // Chunks keep the source's start from when they begin.
  SCRAP_ASSERT(nodeSteps_.empty(), "source set after the first node");
  source_ = source;
}

void Arena::startNodeChunk() {
  // What is left of the current chunk stays unused: no node fits.
  if (nodeSteps_.empty() || nodeLimit_ == nodeSteps_.back().start + nodeSteps_.back().size)
    addNodeStep();
  char* chunk = nodeLimit_;
  base::unpoison(chunk, sizeof(ChunkHead));
  // Links are offsets from the first step's start: every later step lies
  // within kLinkReach of it (see addNodeStep).
  new (chunk) ChunkHead{this, source_.data(), addressOf(nodeSteps_.front().start)};
  nodeCursor_ = chunk + sizeof(ChunkHead);
  nodeLimit_ = chunk + kNodeChunk;
}

// Maps the next step; the next chunk then starts where it starts.
void Arena::addNodeStep() {
  static_assert(kSmallestNodeStep % kNodeChunk == 0 && kHugePage % kNodeChunk == 0);
  std::size_t size = nextNodeStep_;
  // Huge pages need aligned whole huge pages.
  if (size >= kHugePage) size = roundUp(size, kHugePage);
  // Right after the newest step the region stays one piece and the cursor
  // simply runs on.
  if (!nodeSteps_.empty()) {
    NodeStep& newest = nodeSteps_.back();
    char* end = newest.start + newest.size;
    const bool alignedEnd = reinterpret_cast<std::uintptr_t>(end) % kHugePage == 0;
    if ((size < kHugePage || alignedEnd) && nodeHighest_ + size - nodeLowest_ < kLinkReach) {
      if (void* at = mappings_.map(size, end)) {
        base::adviseHugePages(at, size);
        base::poison(at, size);
        newest.size += size;
        nodeHighest_ += size;
        nodeStepsSize_ += size;
        nextNodeStep_ = std::min(nodeStepsSize_, kLargestNodeStep);
        nodeLimit_ = end;
        return;
      }
    }
  }
  // The record of the step must not be what fails once it is mapped.
  nodeSteps_.reserve(nodeSteps_.size() + 1);
  void* at = base::mapAligned(mappings_, size, kNodeChunk);
  // A large step the system refuses may still fit as a small one.
  if (at == nullptr && size > kSmallestNodeStep)
    at = base::mapAligned(mappings_, size = kSmallestNodeStep, kNodeChunk);
  if (at == nullptr) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(at);
  const std::uintptr_t lowest = nodeSteps_.empty() ? start : std::min(nodeLowest_, start);
  const std::uintptr_t highest =
      nodeSteps_.empty() ? start + size : std::max(nodeHighest_, start + size);
  // Links could not reach a step mapped this far away from the others.
  if (highest - lowest >= kLinkReach) {
    mappings_.unmap(at, size);
    throw std::bad_alloc();
  }
  // The first huge page keeps small pages so that a small document stays small.
  if (nodeSteps_.empty() && size > kHugePage)
    base::adviseHugePages(static_cast<char*>(at) + kHugePage, size - kHugePage);
  else if (!nodeSteps_.empty())
    base::adviseHugePages(at, size);
  base::poison(at, size);
  nodeLowest_ = lowest;
  nodeHighest_ = highest;
  nodeSteps_.push_back({static_cast<char*>(at), size});
  nodeStepsSize_ += size;
  nextNodeStep_ = std::min(nodeStepsSize_, kLargestNodeStep);
  nodeLimit_ = static_cast<char*>(at);
}

std::uint64_t Arena::nodeOrder(const void* node) const {
  // Chunks are cut from each step front to back, and steps are kept in the
  // order they were mapped in (one that joins the newest lengthens it).
  const std::uintptr_t at = addressOf(node);
  std::uint64_t before = 0;
  for (const NodeStep& step : nodeSteps_) {
    const std::uintptr_t into = at - addressOf(step.start);
    if (into < step.size) return before + into;
    before += step.size;
  }
  SCRAP_ASSERT(false, "node of another arena");
  return before;
}

void* Arena::allocateElsewhere(std::size_t size, std::size_t align) {
  // A request of its own is filled whole: huge pages cost it nothing more.
  if (size > kLargestBlockShare) return allocateOwn(size, true);
  newBlock(size + align);
  return allocate(size, align);
}

std::string_view Arena::keep(std::string_view bytes) {
  if (bytes.empty()) return {};
  char* copy = static_cast<char*>(allocate(bytes.size(), 1));
  std::memcpy(copy, bytes.data(), bytes.size());
  return {copy, bytes.size()};
}

std::string_view Arena::extendElsewhere(std::string_view run, std::string_view more) {
  if (more.empty()) return run;
  const std::size_t total = run.size() + more.size();
  if (!run.empty() && run.data() + run.size() == runs_.cursor) {
    if (more.size() > runs_.room()) growRunMapping(kHeader + total);
    char* start = reinterpret_cast<char*>(runs_.newest) + kHeader;
    base::unpoison(start + run.size(), more.size());
    std::memcpy(start + run.size(), more.data(), more.size());
    runs_.cursor = start + total;
    return {start, total};
  }
  const auto room = blocks_.room();
  if (!run.empty() && run.data() + run.size() == blocks_.cursor && more.size() <= room) {
    base::unpoison(blocks_.cursor, more.size());
    std::memcpy(blocks_.cursor, more.data(), more.size());
    blocks_.cursor += more.size();
    return {run.data(), total};
  }
  char* copy = nullptr;
  if (total <= kLargestBlockShare) {
    // The copy goes where it has room to double, so the next pieces of the
    // run are appended in place. (Under the sanitizer it starts on a fresh
    // granule, which may take a few bytes more.)
    if (total + (kSmallestTextAlign - 1) > room) newBlock(2 * total);
    copy = static_cast<char*>(allocate(total, 1));
  } else {
    // A large run moves to a mapping of its own, whose untouched tail costs
    // nothing and which grows without copying the run again. It keeps small
    // pages: written front to back, it then takes no memory beyond its end.
    const std::size_t size = base::pageRounded(kHeader + 2 * total);
    void* at = base::mapAligned(mappings_, size, base::pageSize());
    if (at == nullptr) throw std::bad_alloc();
    push(runs_, at, size);
    runMapped_ += size;
    copy = runs_.cursor;
    runs_.cursor += total;
    base::unpoison(copy, total);
  }
  if (!run.empty()) std::memcpy(copy, run.data(), run.size());
  std::memcpy(copy + run.size(), more.data(), more.size());
  return {copy, total};
}

std::string_view Arena::closeGap(std::string_view run, std::string_view more) {
  char* at = blocks_.cursor - more.size() - (more.data() - (run.data() + run.size()));
  char* const oldCursor = blocks_.cursor;
  base::unpoison(at, more.size());
  std::memmove(at, more.data(), more.size());
  blocks_.cursor = at + more.size();
  base::poison(blocks_.cursor, static_cast<std::size_t>(oldCursor - blocks_.cursor));
  return {run.data(), run.size() + more.size()};
}

// The run stays where it is in the mapping, which may move as a whole.
void Arena::growRunMapping(std::size_t atLeast) {
  const std::size_t used =
      static_cast<std::size_t>(runs_.cursor - reinterpret_cast<char*>(runs_.newest));
  const std::size_t size = base::pageRounded(std::max(atLeast, 2 * runs_.newest->size));
  // The sanitizer's marks stay with the addresses, not with the pages moved.
  base::unpoison(runs_.newest, runs_.newest->size);
  void* moved = mappings_.remap(runs_.newest, runs_.newest->size, size);
  if (moved == nullptr) {
    base::poison(runs_.cursor, runs_.room());
    throw std::bad_alloc();
  }
  base::unpoison(moved, used);
  base::poison(static_cast<char*>(moved) + used, size - used);
  runMapped_ += size - static_cast<Block*>(moved)->size;
  runs_.newest = static_cast<Block*>(moved);
  runs_.newest->size = size;
  runs_.cursor = static_cast<char*>(moved) + used;
  runs_.limit = static_cast<char*>(moved) + size;
}

void Arena::push(Chain& chain, void* memory, std::size_t size) {
  auto* block = static_cast<Block*>(memory);
  base::unpoison(block, kHeader);
  block->next = chain.newest;
  block->size = size;
  chain.newest = block;
  chain.cursor = static_cast<char*>(memory) + kHeader;
  chain.limit = static_cast<char*>(memory) + size;
  base::poison(chain.cursor, chain.room());
}

void Arena::newBlock(std::size_t atLeast) {
  const std::size_t least = atLeast + kHeader;
  std::size_t size = nextBlockSize_;
  while (size < least) size *= 2;
  if (nextBlockSize_ < kLargestBlockSize) nextBlockSize_ *= 2;
  // Blocks keep small pages: they hold the few copies and tables, and the
  // newest one is mostly unused, which a huge page would zero 2 MiB at a time.
  void* memory = obtain(size, false);
  // A large block the system refuses may still fit as a small one.
  if (memory == nullptr && size > least) memory = obtain(size = least, false);
  if (memory == nullptr) throw std::bad_alloc();
  push(blocks_, memory, size);
  reserved_ += size;
}

void* Arena::allocateOwn(std::size_t size, bool hugePages) {
  auto* block = static_cast<OwnBlock*>(obtain(kOwnHeader + size, hugePages));
  if (block == nullptr) throw std::bad_alloc();
  block->prev = nullptr;
  block->next = own_;
  block->size = kOwnHeader + size;
  if (own_ != nullptr) own_->prev = block;
  own_ = block;
  reserved_ += block->size;
  return reinterpret_cast<char*>(block) + kOwnHeader;
}

void Arena::releaseOwn(void* memory) {
  auto* block = reinterpret_cast<OwnBlock*>(static_cast<char*>(memory) - kOwnHeader);
  if (block->prev != nullptr)
    block->prev->next = block->next;
  else
    own_ = block->next;
  if (block->next != nullptr) block->next->prev = block->prev;
  reserved_ -= block->size;
  giveBack(block, block->size);
}

// Small arrays are reused by exact size in steps of 8 bytes (attribute entries
// take 24), larger ones are rounded up to a power of two.
int Arena::arrayClass(std::size_t size) {
  SCRAP_ASSERT(size >= kArrayStep && size % kArrayStep == 0, "unsupported array size");
  if (size <= kLargestSteppedArray) return steppedClass(size);
  return kSteppedClasses - 1 + std::countr_zero(std::bit_ceil(size)) -
         std::countr_zero(kLargestSteppedArray);
}

void* Arena::allocateArrayElsewhere(std::size_t size) {
  // A growing array is filled only partly (its room doubles), and a huge
  // page would take the rest of it in 2 MiB at a time.
  if (size > kReusableArrayLimit) return allocateOwn(size, false);
  if (void* array = takeFreeArray(freeArrays_[arrayClass(size)], size)) return array;
  const std::size_t room = arrayRoom(size);
  void* array = allocate(room, kArrayStep);
  base::poison(static_cast<char*>(array) + size, room - size);
  return array;
}

void Arena::releaseArrayElsewhere(void* array, std::size_t size) {
  if (size > kReusableArrayLimit) return releaseOwn(array);
  giveFreeArray(freeArrays_[arrayClass(size)], array, arrayRoom(size));
}

void ElementIndex::grow(Arena& arena, Links& links) {
  // Doubling keeps the copies to one per element; the room starts at a few
  // lines' worth, as most pages have few of a tag.
  constexpr std::uint32_t kFirstRoom = 16;
  const std::uint32_t room = links.room == 0 ? kFirstRoom : 2 * links.room;
  auto* grown = static_cast<std::int32_t*>(arena.allocateArray(room * sizeof(std::int32_t)));
  if (links.at != nullptr) {
    std::memcpy(grown, links.at, links.count * sizeof(std::int32_t));
    arena.releaseArray(links.at, links.room * sizeof(std::int32_t));
  }
  links.at = grown;
  links.room = room;
}

namespace {

std::size_t sideHome(const void* node, std::size_t capacity) {
  // Node addresses are multiples of the link unit; mixing spreads them.
  const std::uint64_t key = reinterpret_cast<std::uintptr_t>(node) / Arena::kLinkUnit;
  return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15u) >> 32) & (capacity - 1);
}

}  // namespace

void* Arena::sideWord(const void* node) const {
  if (sideCapacity_ == 0) return nullptr;
  for (std::size_t i = sideHome(node, sideCapacity_);; i = (i + 1) & (sideCapacity_ - 1)) {
    if (sideSlots_[i].node == node) return sideSlots_[i].word;
    if (sideSlots_[i].node == nullptr) return nullptr;
  }
}

void Arena::setSideWord(const void* node, void* word) {
  // At most three quarters full, so every probe ends at a free slot soon.
  if (4 * (sideCount_ + 1) > 3 * sideCapacity_) growSideWords();
  std::size_t i = sideHome(node, sideCapacity_);
  while (sideSlots_[i].node != nullptr && sideSlots_[i].node != node)
    i = (i + 1) & (sideCapacity_ - 1);
  if (sideSlots_[i].node == nullptr) ++sideCount_;
  sideSlots_[i] = {node, word};
}

void Arena::growSideWords() {
  const std::size_t capacity = sideCapacity_ == 0 ? 16 : 2 * sideCapacity_;
  auto* slots = static_cast<SideSlot*>(allocateArray(capacity * sizeof(SideSlot)));
  std::memset(slots, 0, capacity * sizeof(SideSlot));
  for (std::size_t old = 0; old < sideCapacity_; ++old) {
    if (sideSlots_[old].node == nullptr) continue;
    std::size_t i = sideHome(sideSlots_[old].node, capacity);
    while (slots[i].node != nullptr) i = (i + 1) & (capacity - 1);
    slots[i] = sideSlots_[old];
  }
  if (sideSlots_ != nullptr) releaseArray(sideSlots_, sideCapacity_ * sizeof(SideSlot));
  sideSlots_ = slots;
  sideCapacity_ = capacity;
}

std::size_t Arena::bytesReserved() const {
  // The tails after each chain's cursor are untouched, so they take no memory
  // yet.
  const std::size_t nodeTail = nodeSteps_.empty()
                                   ? 0
                                   : static_cast<std::size_t>(nodeSteps_.back().start +
                                                              nodeSteps_.back().size - nodeCursor_);
  return nodeStepsSize_ - nodeTail + reserved_ - blocks_.room() + runMapped_ - runs_.room();
}

}  // namespace document
