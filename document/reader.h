// The forgiving HTML reader: page text to element tree. Never fails on markup.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer.h"
#include "tree.h"

namespace document {

// A place where reading repaired the markup: the offset of the next unread
// byte when the repair was made, and what was wrong there.
struct ReadDiagnostic {
  std::int64_t position;
  Diagnostic code;
  bool operator==(const ReadDiagnostic&) const = default;
};

// The returned Document's root is the tree; its strings may point into page,
// which must outlive the Document. Every diagnostic is appended to
// diagnostics when it is given; a broken page can hold one per byte, and the
// user never sees them.
Document parseDocument(std::string_view page, std::vector<ReadDiagnostic>* diagnostics = nullptr);

// Deduced for a std::string passed as a temporary, which is freed at the end
// of the call's statement while the tree would still point into it.
template <typename Page>
concept TemporaryString = std::same_as<Page, std::string>;

template <TemporaryString Page, typename... Diagnostics>
Document parseDocument(Page&& page, Diagnostics&&... diagnostics) = delete;

}  // namespace document
