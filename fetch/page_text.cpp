#include "page_text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "base/mapping.h"

namespace fetch {

namespace {

// The first mapping of a body that gives no length: a few large reads fill
// it, and each growth doubles it.
constexpr std::size_t kFirstMapping = 256 * 1024;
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
  if (data_ != nullptr) base::systemMappings().unmap(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void PageText::reserve(std::size_t bytes) {
  if (bytes <= capacity_ - size_) return;
  if (bytes > SIZE_MAX / 2 - size_) throw std::bad_alloc();
  // Doubling keeps the number of remaps logarithmic when many small pieces
  // arrive (chunks drained from the line buffer).
  growTo(base::pageRounded(std::max(size_ + bytes, 2 * capacity_)));
}

void PageText::growTo(std::size_t wanted) {
  // The sanitizer's marks stay with the addresses, not with the pages moved.
  base::unpoison(data_, capacity_);
  base::MappingSource& system = base::systemMappings();
  void* mapped =
      data_ == nullptr ? system.map(wanted, nullptr) : system.remap(data_, capacity_, wanted);
  if (mapped == nullptr) {
    poisonRoom();
    throw std::bad_alloc();
  }
  data_ = static_cast<char*>(mapped);
  capacity_ = wanted;
  base::unpoison(data_, size_);
  poisonRoom();
  // A large page arrives faster into huge pages.
  base::adviseHugePages(data_, capacity_);
}

char* PageText::room(std::size_t& length, std::size_t wanted) {
  if (size_ == capacity_) {
    const std::size_t more =
        std::min(capacity_ == 0 ? kFirstMapping : capacity_, std::max<std::size_t>(wanted, 1));
    if (more > SIZE_MAX / 2 - size_) throw std::bad_alloc();
    growTo(base::pageRounded(size_ + more));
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
