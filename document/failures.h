// The document model's failures: the kind each one raises and its text.
// Reading a page never fails; only a query can.
#pragma once

#include "base/error.h"

namespace document::failure {

// lookup of a key the attribute table does not hold; the detail is the key.
inline constexpr base::Failure keyNotFound{base::kind::KeyError, "key not found: "};

}  // namespace document::failure
