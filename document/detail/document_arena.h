// A Document's arena, for the document library's own code: the reader and the
// attribute table allocate in it directly. Not part of Document's surface.
#pragma once

#include "../tree.h"
#include "arena.h"

namespace document {

inline Arena& arenaOf(Document& doc) {
  return doc.arena();
}

}  // namespace document
