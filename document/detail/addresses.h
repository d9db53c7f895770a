// Addresses as integers and back, for the document library's layout.
// Internal to the document library.
#pragma once

#include <cstdint>
#include <new>

namespace document {

// The object of type T that lies at address. The one place where the
// document library's layout turns an integer into a pointer. It is sound
// because address is always one that a pointer into still mapped storage had
// (a node of the region, a chunk's head, bytes of the page or the arena):
// the compilers this builds with give back that pointer for the integer it
// became, and std::launder yields the object that lives there now, whichever
// record was made there last. Links and offsets work on integers so that no
// pointer arithmetic crosses the separate mappings that hold the nodes and
// the page, which C++ leaves undefined.
template <typename T>
T* objectAt(std::uintptr_t address) {
  return std::launder(reinterpret_cast<T*>(address));
}
inline std::uintptr_t addressOf(const void* at) {
  return reinterpret_cast<std::uintptr_t>(at);
}

}  // namespace document
