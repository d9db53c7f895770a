#include "mapping.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>

namespace base {

namespace {

std::size_t roundUp(std::size_t bytes, std::size_t unit) {
  return (bytes + unit - 1) & ~(unit - 1);
}

class SystemMappings final : public MappingSource {
 public:
  constexpr SystemMappings() = default;
  void* map(std::size_t size, void* at) override {
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (at != nullptr ? MAP_FIXED_NOREPLACE : 0);
    void* got = mmap(at, size, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (got == MAP_FAILED) return nullptr;
    // Kernels without MAP_FIXED_NOREPLACE take the address as a hint only.
    if (at != nullptr && got != at) {
      munmap(got, size);
      return nullptr;
    }
    return got;
  }
  void* remap(void* mapping, std::size_t size, std::size_t newSize) override {
    void* moved = mremap(mapping, size, newSize, MREMAP_MAYMOVE);
    return moved == MAP_FAILED ? nullptr : moved;
  }
  void unmap(void* at, std::size_t size) override { munmap(at, size); }
};

// Initialized before and never destroyed, so that static objects holding
// mappings (a page's text) may unmap them at exit.
constinit SystemMappings system;
static_assert(std::is_trivially_destructible_v<SystemMappings>);

}  // namespace

std::size_t pageSize() {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

std::size_t pageRounded(std::size_t bytes) {
  return roundUp(bytes, pageSize());
}

MappingSource& systemMappings() {
  return system;
}

void* mapAligned(MappingSource& source, std::size_t size, std::size_t align) {
  if (size >= kHugePage) align = std::max(align, kHugePage);
  if (align <= pageSize()) return source.map(size, nullptr);
  // Map one alignment more, then cut the ends so the mapping starts aligned.
  const std::size_t mapped = size + align;
  void* got = source.map(mapped, nullptr);
  if (got == nullptr) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(got);
  const std::uintptr_t aligned = roundUp(start, align);
  if (aligned > start) source.unmap(got, aligned - start);
  // The kernel maps whole pages, and only whole pages can be cut.
  const std::uintptr_t tail = roundUp(aligned + size, pageSize());
  if (start + mapped > tail) source.unmap(reinterpret_cast<void*>(tail), start + mapped - tail);
  return reinterpret_cast<void*>(aligned);
}

void adviseHugePages(void* at, std::size_t size) {
  if (size >= kHugePage) madvise(at, size, MADV_HUGEPAGE);
}

}  // namespace base
