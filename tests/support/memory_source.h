// A byte source that plays a peer from memory, for tests, fuzzers and
// benchmarks: the reader, the framing and the client run exactly as over a
// socket, without one. Only they link it; the product has no use for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fetch/byte_source.h"

namespace testing_support {

// What a scripted peer sends and what it was sent. Several sources may share
// one peer: each reads on where the previous one stopped.
struct MemoryPeer {
  enum class Ending {
    orderly,  // the data ends as a closed connection does
    reset,    // the peer drops the connection, as a crashed one does
  };

  std::string replies;
  std::size_t served = 0;  // bytes of replies handed out so far
  // Most bytes per read, to cut the replies into small pieces.
  std::size_t piece = SIZE_MAX;
  Ending ending = Ending::orderly;
  std::string sent;  // every byte the client sent
  bool closed = false;
};

class MemorySource final : public fetch::ByteSource {
 public:
  explicit MemorySource(MemoryPeer& peer) : peer_(peer) {}

  std::size_t receive(char* buffer, std::size_t length, fetch::PeerGone gone) override;
  void sendAll(std::string_view bytes) override;
  void close() override;

 private:
  MemoryPeer& peer_;
  bool closed_ = false;
};

}  // namespace testing_support
