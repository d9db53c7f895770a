// The document model's failures: the kind each one raises and its text.
// Reading a page never fails; only a query, or a misused call, can.
#pragma once

#include "base/error.h"

namespace document::failure {

// lookup of a key the attribute table does not hold; the detail is the key.
inline constexpr base::Failure keyNotFound{base::kind::KeyError, "key not found: "};

// appendChild to an element that the reader finished without children: it
// gave back the room of its child link, so it takes none. The detail is the
// element's tag name.
inline constexpr base::Failure childOfChildlessElement{
    base::kind::AssertionDefect,
    "appendChild: element $1 was read from a page without children and takes none"};
// appendChild to a text, comment or CDATA node.
inline constexpr base::Failure childOfNonElement{base::kind::AssertionDefect,
                                                 "appendChild: the parent is not an element"};

// A table that readAttributes built in a scratch, used after a later read
// with the same scratch (debug and sanitizer builds check).
inline constexpr base::Failure staleScratchTable{
    base::kind::AssertionDefect,
    "attribute table used after a later read with the same AttributeScratch: it is valid only "
    "until the next readAttributes with that scratch"};

}  // namespace document::failure
