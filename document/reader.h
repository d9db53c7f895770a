// The forgiving HTML reader: page text to element tree. Never fails on markup.
#pragma once

#include <string_view>

#include "tree.h"

namespace document {

// The returned Document's root is the tree; its strings may point into page,
// which must outlive the Document.
Document parseDocument(std::string_view page);

}  // namespace document
