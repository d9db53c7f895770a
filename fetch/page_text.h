// The bytes of a reply body, kept in one anonymous mapping that reads write
// into directly. It grows by remapping, which moves pages instead of copying
// them, so a page of unknown length costs no copy however large it gets.
//
// Under AddressSanitizer the room after the kept bytes is poisoned except
// while it is lent out (from room() to the next keep() or view()), so a read
// past the end of the page is reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/poison.h"

namespace fetch {

class PageText {
 public:
  PageText() = default;
  ~PageText();
  PageText(PageText&& other) noexcept;
  PageText& operator=(PageText&& other) noexcept;
  PageText(const PageText&) = delete;
  PageText& operator=(const PageText&) = delete;

  // Never a null pointer, even before anything is kept: readers of the view
  // may hand its data to memchr and the like, which must not get null. Ends
  // any loan of the room: bytes written there later are not kept.
  std::string_view view() const {
    poisonRoom();
    return {data_ != nullptr ? data_ : "", size_};
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Makes room for at least bytes more. Throws std::bad_alloc when the
  // system has no memory for it.
  void reserve(std::size_t bytes);
  // The room after the kept bytes; grows the mapping when there is none, by
  // as much as it holds but by no more than wanted: a page of known length
  // then ends in a mapping of its own size, and no huge page reaches past it.
  char* room(std::size_t& length, std::size_t wanted = SIZE_MAX);
  // Keeps the next length bytes written into the room.
  void keep(std::size_t length) {
    size_ += length;
    poisonRoom();
  }
  void append(std::string_view bytes);

 private:
  void release() noexcept;
  void growTo(std::size_t wanted);
  void poisonRoom() const { base::poison(data_ + size_, capacity_ - size_); }

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace fetch
