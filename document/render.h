// The printed forms of nodes (as markup) and attribute tables (a brace list).
#pragma once

#include <string>

#include "attribute_table.h"
#include "tree.h"

namespace document {

// A node and its subtree as indented markup; an absent node gives "".
std::string renderNode(const Node* node);
void renderNodeInto(std::string& out, const Node* node);
// "{key: value, ...}" in slot order; an absent or empty table gives "{:}".
std::string renderTable(const AttributeTable* table);

}  // namespace document
