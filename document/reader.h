// The forgiving HTML reader: page text to element tree. Never fails on markup.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "tree.h"

namespace document {

// The returned Document's root is the tree; its strings may point into page,
// which must outlive the Document.
Document parseDocument(std::string_view page);
// A temporary string would be freed while the tree still points into it.
template <typename Page>
requires std::same_as<Page, std::string> Document parseDocument(Page&& page)
= delete;

}  // namespace document
