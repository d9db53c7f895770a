// The memory of one Document: tree nodes, attribute tables, copied strings and
// growable arrays, all released at once with the Document. Internal to the
// document library; the library's own code reaches a Document's arena through
// arenaOf (document_arena.h).
//
// Memory comes from the system in steps that grow with what the tree uses, so
// a run's address space stays close to the memory it touches. When the system
// refuses memory, std::bad_alloc is thrown.
//
// Under AddressSanitizer every byte not handed out (the rest of a block or
// step, a released array) is poisoned, so a read past a node's text or through
// a stale array entry is reported as for the heap.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "addresses.h"
#include "base/mapping.h"
#include "base/poison.h"
#include "element_index.h"

namespace document {

struct Node;

// Whether all of bytes lie in page, at an offset of 32 bits, and that offset;
// empty bytes at the page's end lie in it. The one test of whether bytes lie
// in a page: pointers into different objects are not ordered by <, so the
// addresses are compared as integers.
inline bool pageOffset(std::string_view page, std::string_view bytes, std::uint32_t& offset) {
  const std::uintptr_t at = addressOf(bytes.data()) - addressOf(page.data());
  if (at > page.size() || bytes.size() > page.size() - at ||
      at > std::numeric_limits<std::uint32_t>::max())
    return false;
  offset = static_cast<std::uint32_t>(at);
  return true;
}

// The end of a list of children being built: its parent, its last child, and
// the link that leads to that child (the previous sibling's next, or the
// parent's first), so that the last child can be replaced. Every child link
// is written through append and replaceLast (node_layout.h), which keep the
// end they are given right; a builder keeps the ends of the lists it fills.
struct ListEnd {
  Node* parent = nullptr;
  Node* last = nullptr;
  std::int32_t* link = nullptr;
};

class Arena {
 public:
  // Links between nodes are 32-bit offsets from the node region's base in
  // steps of this many bytes, so all nodes lie in one node region that is at
  // most kLinkReach bytes wide.
  static constexpr std::size_t kLinkUnit = 4;
  static constexpr std::size_t kLinkReach = (std::size_t{1} << 31) * kLinkUnit;

  // pageBytes sizes the first step of the node region; 0 for a tree built by
  // hand. Mappings come from mappings, which must outlive the arena.
  explicit Arena(std::size_t pageBytes, base::MappingSource& mappings = base::systemMappings());
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // The node region is cut into chunks of this size, each starting with the
  // address of its arena, of the arena's source and of the region's base, so
  // that a node leads to all three without pointers of its own.
  static constexpr std::size_t kNodeChunk = 64 * 1024;
  static constexpr std::size_t kLargestNode = 24;

  // Memory for one node of at most kLargestNode bytes, kLinkUnit aligned, in
  // the node region.
  void* allocateNode(std::size_t size) {
    if (static_cast<std::size_t>(nodeLimit_ - nodeCursor_) < size) startNodeChunk();
    void* at = nodeCursor_;
    nodeCursor_ += size;
    base::unpoison(at, size);
    return at;
  }
  // Lengthens the node allocateNode gave last from size to newSize bytes,
  // when the chunk has room right after it; false when it has not.
  bool growLastNode(void* node, std::size_t size, std::size_t newSize) {
    const std::size_t more = newSize - size;
    if (!newestNode(node, size) || static_cast<std::size_t>(nodeLimit_ - nodeCursor_) < more)
      return false;
    base::unpoison(nodeCursor_, more);
    nodeCursor_ += more;
    return true;
  }
  // Whether the size bytes at node are the last that allocateNode gave.
  bool newestNode(const void* node, std::size_t size) const {
    return addressOf(node) + size == addressOf(nodeCursor_);
  }
  // Gives back the last bytes of the newest node (see newestNode). No object
  // may live in them.
  void shrinkNewestNode(std::size_t bytes) {
    nodeCursor_ -= bytes;
    base::poison(nodeCursor_, bytes);
  }
  // Where node lies among the nodes allocateNode gave: a larger number for a
  // later node. Steps of the node region lie anywhere in memory, a later one
  // below an earlier one too, so their addresses alone do not tell.
  std::uint64_t nodeOrder(const void* node) const;
  // The arena whose allocateNode gave node.
  static Arena& holding(const void* node) { return *chunkOf(node).arena; }
  // Where that arena's source starts.
  static const char* sourceOf(const void* node) { return chunkOf(node).source; }
  // The base of that arena's node region, which links are offsets from.
  static std::uintptr_t linkBaseOf(const void* node) { return chunkOf(node).linkBase; }

  // The page the tree is read from, which near nodes point into and raw
  // attributes are read from later; empty for a tree built by hand. Set
  // before the first node.
  void setSource(std::string_view source);
  std::string_view source() const { return source_; }
  // Whether bytes lie in the source at an offset of 32 bits, and where; empty
  // bytes lie anywhere in a source.
  bool offsetInSource(std::string_view bytes, std::uint32_t& offset) const {
    if (source_.data() == nullptr) return false;
    if (bytes.empty()) {
      offset = 0;
      return true;
    }
    return pageOffset(source_, bytes, offset);
  }

  // A word kept for a node beside the node, for the few nodes that need one
  // (an element's attribute table once built): null until set.
  void* sideWord(const void* node) const;
  void setSideWord(const void* node, void* word);

  // The end of parent's list of children as appendChild left it, in the slot
  // it shares with other parents: the slot's parent is parent only while the
  // arena still remembers it.
  ListEnd& rememberedEnd(const Node* parent) { return listEnds_[listEndSlot(parent)]; }
  // The lists of elements the reader keeps (see element_index.h).
  ElementIndex& elementIndex() { return elementIndex_; }
  const ElementIndex& elementIndex() const { return elementIndex_; }
  // Raw memory, aligned for any object when asked.
  void* allocate(std::size_t size, std::size_t align = alignof(std::max_align_t)) {
    // The sanitizer guards the end of an allocation only when the next one
    // starts on a fresh granule.
    if constexpr (base::kPoisoning) {
      if (align < base::kPoisonGranule) align = base::kPoisonGranule;
    }
    const std::uintptr_t cursor = addressOf(blocks_.cursor);
    const std::size_t padding = (0 - cursor) & (align - 1);
    if (blocks_.cursor == nullptr || size > kLargestBlockShare ||
        cursor + padding + size > addressOf(blocks_.limit)) {
      return allocateElsewhere(size, align);
    }
    char* at = blocks_.cursor + padding;
    blocks_.cursor = at + size;
    base::unpoison(at, size);
    return at;
  }
  // A copy of bytes; empty bytes give an empty view.
  std::string_view keep(std::string_view bytes);
  // run followed by more. run is empty, or its bytes belong to the caller
  // alone (they may be extended in place); more is copied. A run that keeps
  // growing is extended in place: small runs where they were last copied, large
  // ones in a mapping of their own that grows without copying.
  std::string_view extend(std::string_view run, std::string_view more) {
    if constexpr (base::kPoisoning) {
      // A piece kept right after the run starts on the next granule here, a
      // few bytes away: close the gap, as the release build has none, or
      // every piece would move the whole run.
      const char* end = run.data() + run.size();
      if (!run.empty() && more.data() > end &&
          more.data() - end < static_cast<std::ptrdiff_t>(base::kPoisonGranule) &&
          more.data() + more.size() == blocks_.cursor)
        return closeGap(run, more);
    }
    // Most pieces of a run are a character or two, appended where the run ends.
    if (!run.empty() && more.size() <= kShortPiece) {
      const char* end = run.data() + run.size();
      if (end == blocks_.cursor && more.size() <= blocks_.room())
        return appendShort(run, more, blocks_.cursor);
      if (end == runs_.cursor && more.size() <= runs_.room())
        return appendShort(run, more, runs_.cursor);
    }
    return extendElsewhere(run, more);
  }

  // Growable arrays, 8-byte aligned: size must be a multiple of 8 bytes. A
  // released array is reused by the next request of its size (sizes above
  // 256 bytes count as the next power of two), or returned to the system when
  // large, so growing arrays waste no arena space.
  // An array of a size reused by exact size (most are entries of small
  // tables, made and released for every table read in scratch) is taken
  // from or given to its list in line.
  void* allocateArray(std::size_t size) {
    if (isSteppedArray(size)) {
      if (void* array = takeFreeArray(freeArrays_[steppedClass(size)], size)) return array;
    }
    return allocateArrayElsewhere(size);
  }
  void releaseArray(void* array, std::size_t size) {
    if (!isSteppedArray(size)) return releaseArrayElsewhere(array, size);
    giveFreeArray(freeArrays_[steppedClass(size)], array, size);
  }

  // Memory held, for measurements: what was obtained from the system, less
  // the not yet touched tails of the newest block and node step.
  std::size_t bytesReserved() const;

 private:
  struct Block;
  struct OwnBlock;
  struct FreeArray {
    FreeArray* next;
  };
  // The first array of a class's free list, taken off, or null when the
  // list is empty.
  static void* takeFreeArray(FreeArray*& head, std::size_t size) {
    if (head == nullptr) return nullptr;
    void* array = head;
    base::unpoison(array, size);
    head = head->next;
    return array;
  }
  // room: the bytes the array takes (see arrayRoom).
  static void giveFreeArray(FreeArray*& head, void* array, std::size_t room) {
    auto* freed = static_cast<FreeArray*>(array);
    freed->next = head;
    head = freed;
    // The array is no one's until it is handed out again.
    base::poison(array, room);
  }

  // Released arrays up to this size are kept for reuse; larger ones go back
  // to the system at once.
  static constexpr std::size_t kReusableArrayLimit = 64 * 1024;
  static constexpr std::size_t kArrayStep = 8;
  static constexpr std::size_t kLargestSteppedArray = 256;
  static constexpr int kSteppedClasses = kLargestSteppedArray / kArrayStep;
  static constexpr int kArrayClasses = kSteppedClasses + std::countr_zero(kReusableArrayLimit) -
                                       std::countr_zero(kLargestSteppedArray);

  // Where text starts: anywhere, or on a granule of its own under the
  // sanitizer (see allocate).
  static constexpr std::size_t kSmallestTextAlign = base::kPoisoning ? base::kPoisonGranule : 1;

  // Pieces up to this long are copied byte by byte instead of by memcpy.
  static constexpr std::size_t kShortPiece = 8;

  static std::string_view appendShort(std::string_view run, std::string_view more, char*& at) {
    base::unpoison(at, more.size());
    for (char c : more) *at++ = c;
    return {run.data(), run.size() + more.size()};
  }
  // Requests above this get their own system allocation, so a huge string or
  // array does not leave most of a block unused.
  static constexpr std::size_t kLargestBlockShare = 256 * 1024;

  struct ChunkHead {
    Arena* arena;
    const char* source;
    std::uintptr_t linkBase;
  };
  static const ChunkHead& chunkOf(const void* node) {
    return *objectAt<const ChunkHead>(addressOf(node) & ~(kNodeChunk - 1));
  }

  // Builders fill a few parents at a time (an element, its ancestors), so a
  // few remembered ends spare almost every walk to the last child.
  static constexpr std::size_t kListEndSlots = 64;
  static std::size_t listEndSlot(const void* parent) {
    return (reinterpret_cast<std::uintptr_t>(parent) / kLinkUnit) % kListEndSlots;
  }
  // Open addressing over node addresses; a free slot has a null node.
  struct SideSlot {
    const void* node;
    void* word;
  };
  void growSideWords();

  std::string_view closeGap(std::string_view run, std::string_view more);
  // Sizes whose class is the size itself (see arrayClass).
  static bool isSteppedArray(std::size_t size) {
    return size >= kArrayStep && size <= kLargestSteppedArray && size % kArrayStep == 0;
  }
  static int steppedClass(std::size_t size) { return static_cast<int>(size / kArrayStep) - 1; }
  void* allocateArrayElsewhere(std::size_t size);
  void releaseArrayElsewhere(void* array, std::size_t size);
  static int arrayClass(std::size_t size);
  // The bytes an array of size takes, which a released one keeps for reuse.
  static std::size_t arrayRoom(std::size_t size) {
    return size <= kLargestSteppedArray ? size : std::bit_ceil(size);
  }
  void* allocateElsewhere(std::size_t size, std::size_t align);
  std::string_view extendElsewhere(std::string_view run, std::string_view more);
  void growRunMapping(std::size_t atLeast);
  void startNodeChunk();
  void addNodeStep();
  void newBlock(std::size_t atLeast);
  void* allocateOwn(std::size_t size, bool hugePages);
  void releaseOwn(void* memory);
  void* obtain(std::size_t size, bool hugePages);
  void unmap(void* memory, std::size_t size);
  void giveBack(void* memory, std::size_t size);

  // Memory obtained from the system: a chain of blocks, the newest first,
  // which is used from cursor on.
  struct Chain {
    Block* newest = nullptr;
    char* cursor = nullptr;
    char* limit = nullptr;
    std::size_t room() const { return static_cast<std::size_t>(limit - cursor); }
  };
  static void push(Chain& chain, void* memory, std::size_t size);

  // The node region: steps of mapped memory, chunk aligned, most of them
  // joined into one. Nodes are cut from the current chunk.
  struct NodeStep {
    char* start;
    std::size_t size;
  };
  base::MappingSource& mappings_;
  std::vector<NodeStep> nodeSteps_;
  char* nodeCursor_ = nullptr;
  char* nodeLimit_ = nullptr;  // the end of the current chunk
  std::size_t nextNodeStep_;
  std::size_t nodeStepsSize_ = 0;
  std::uintptr_t nodeLowest_ = 0;
  std::uintptr_t nodeHighest_ = 0;
  std::string_view source_;
  SideSlot* sideSlots_ = nullptr;
  std::size_t sideCapacity_ = 0;  // a power of two, or 0 before the first word
  std::size_t sideCount_ = 0;
  ListEnd listEnds_[kListEndSlots] = {};
  ElementIndex elementIndex_;

  // Mappings that each hold one large text run; the newest run ends at the
  // cursor and may still grow.
  Chain runs_;
  std::size_t runMapped_ = 0;

  // Blocks for everything else.
  Chain blocks_;
  std::size_t nextBlockSize_;
  OwnBlock* own_ = nullptr;
  std::size_t reserved_ = 0;
  FreeArray* freeArrays_[kArrayClasses] = {};
};

}  // namespace document
