// Writing a whole byte run to a descriptor: the one writer of standard output
// lines, failure reports and stack listings.
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

// Writes every byte, retrying interrupted and short writes. Any other error
// ends the attempt silently: a closed standard output or error must not change
// the run. Safe in a signal handler (write(2) only, errno kept).
void writeWhole(int fd, const char* data, std::size_t size) noexcept;
inline void writeWhole(int fd, std::string_view bytes) noexcept {
  writeWhole(fd, bytes.data(), bytes.size());
}

}  // namespace base
