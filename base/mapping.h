// Anonymous memory mappings, for the allocators that take their memory from
// the system directly (the document arena, a page's text): where mappings come
// from, page sizes, alignment and the huge-page hint, written once.
#pragma once

#include <cstddef>

namespace base {

// The size of a transparent huge page on x86-64. A large mapping faults in
// one huge page at a time instead of 512 small ones, which is most of the
// cost of fresh memory.
inline constexpr std::size_t kHugePage = 2 * 1024 * 1024;

// The system's page size; every mapping is a multiple of it.
std::size_t pageSize();
std::size_t pageRounded(std::size_t bytes);

// Where mappings come from: the system, or in tests one that refuses on cue.
// Readable and writable, private, zero-filled.
class MappingSource {
 public:
  // size bytes at `at` exactly when given (and nowhere else), otherwise
  // anywhere; null when refused.
  virtual void* map(std::size_t size, void* at) = 0;
  // The mapping grown or shrunk to newSize, moved when it must be; null when
  // refused, and the mapping stays as it was.
  virtual void* remap(void* mapping, std::size_t size, std::size_t newSize) = 0;
  // Whole pages of a mapping, or all of it.
  virtual void unmap(void* at, std::size_t size) = 0;

 protected:
  // Sources are never deleted through this class. A destructor that does
  // nothing lets the system's source outlive every static object that maps.
  ~MappingSource() = default;
};

// The system's mappings.
MappingSource& systemMappings();

// size bytes aligned to align (a power of two), and to a huge page when size
// is at least one. Null when refused.
void* mapAligned(MappingSource& source, std::size_t size, std::size_t align);

// Asks for huge pages in a mapping of at least kHugePage; smaller ones are
// left alone. Only a hint: where the system says no, small pages do.
void adviseHugePages(void* at, std::size_t size);

}  // namespace base
