#include "page_text.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace fetch {

namespace {

// The first mapping of a body that gives no length: a few large reads fill
// it, and each growth doubles it.
constexpr std::size_t kFirstMapping = 256 * 1024;
// The size of a transparent huge page on x86-64.
constexpr std::size_t kHugePageSize = 2 * 1024 * 1024;

std::size_t pageRounded(std::size_t bytes) {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

}  // namespace

PageText::~PageText() {
  release();
}

PageText::PageText(PageText&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

PageText& PageText::operator=(PageText&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void PageText::release() noexcept {
  // Whoever maps these addresses next must not find them poisoned.
  base::unpoison(data_, capacity_);
  if (data_ != nullptr) munmap(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void PageText::reserve(std::size_t bytes) {
  if (bytes <= capacity_ - size_) return;
  if (bytes > SIZE_MAX / 2 - size_) throw std::bad_alloc();
  // Doubling keeps the number of remaps logarithmic when many small pieces
  // arrive (chunks drained from the line buffer).
  growTo(pageRounded(std::max(size_ + bytes, 2 * capacity_)));
}

void PageText::growTo(std::size_t wanted) {
  // The sanitizer's marks stay with the addresses, not with the pages moved.
  base::unpoison(data_, capacity_);
  void* mapped = data_ == nullptr ? mmap(nullptr, wanted, PROT_READ | PROT_WRITE,
                                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                  : mremap(data_, capacity_, wanted, MREMAP_MAYMOVE);
  if (mapped == MAP_FAILED) {
    poisonRoom();
    throw std::bad_alloc();
  }
  data_ = static_cast<char*>(mapped);
  capacity_ = wanted;
  base::unpoison(data_, size_);
  poisonRoom();
  // A large page arrives faster into huge pages: one fault per 2 MiB
  // instead of one per 4 KiB is most of the cost of fresh memory. Only a
  // hint; where the system says no, small pages do.
  if (capacity_ >= kHugePageSize) madvise(data_, capacity_, MADV_HUGEPAGE);
}

char* PageText::room(std::size_t& length, std::size_t wanted) {
  if (size_ == capacity_) {
    const std::size_t more =
        std::min(capacity_ == 0 ? kFirstMapping : capacity_, std::max<std::size_t>(wanted, 1));
    if (more > SIZE_MAX / 2 - size_) throw std::bad_alloc();
    growTo(pageRounded(size_ + more));
  }
  length = capacity_ - size_;
  base::unpoison(data_ + size_, length);
  return data_ + size_;
}

void PageText::append(std::string_view bytes) {
  if (bytes.empty()) return;
  reserve(bytes.size());
  base::unpoison(data_ + size_, bytes.size());
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  keep(bytes.size());
}

}  // namespace fetch
