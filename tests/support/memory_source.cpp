/*
 * Serves reads from a scripted peer's replies and records sends in the same peer, so progress
 * carries over between sources while each source tracks its own close.
 */
#include "memory_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/call_frame.h"
#include "base/error.h"
#include "fetch/failures.h"

namespace testing_support {

std::size_t MemorySource::receive(char* buffer, std::size_t length, fetch::PeerGone gone) {
  SCRAP_ASSERT(!closed_, "read after close");
  // With length 10, piece 4 and 6 bytes left, successive reads give 4, 2, then 0.
  std::size_t n = std::min({length, peer_.piece, peer_.replies.size() - peer_.served});
  // Bytes still unserved go out before the reset shows; unless gone is fails, the reset reads as
  // 0, like an orderly end.
  if (n == 0 && peer_.ending == MemoryPeer::Ending::reset && gone == fetch::PeerGone::fails) {
    // What the socket reports for a reset.
    base::raise(fetch::failure::systemError, std::strerror(ECONNRESET));
  }
  std::memcpy(buffer, peer_.replies.data() + peer_.served, n);
  peer_.served += n;
  return n;
}

void MemorySource::sendAll(std::string_view bytes) {
  SCRAP_ASSERT(!closed_, "send after close");
  peer_.sent.append(bytes);
}

void MemorySource::close() {
  // Blocks further use of this source only; another one sharing the peer can still read and send.
  closed_ = true;
  peer_.closed = true;
}

}  // namespace testing_support
