// The printed forms of nodes (as markup) and attribute tables (a brace list).
// Both reach the user byte for byte in the matcher's trace.
#pragma once

#include <string>

#include "attribute_table.h"
#include "tree.h"

namespace base {
class StringWriter;
}

namespace document {

// A node and its subtree as indented markup; an absent node gives "".
std::string renderNode(const Node* node);
// The same, appended to out.
void renderNodeInto(std::string& out, const Node* node);
// The same, for a node whose table the caller has read (table: what
// readAttributes or attributesOf gave for node); the tables below it are
// read into below, and none is kept.
void renderNodeInto(std::string& out, const Node* node, const AttributeTable* table,
                    AttributeScratch& below);
// The same, through a writer that builds a longer text, such as a trace line.
void renderNodeInto(base::StringWriter& out, const Node* node, const AttributeTable* table,
                    AttributeScratch& below);
// "{key: value, ...}" in slot order, unescaped; an absent or empty table gives "{:}".
std::string renderTable(const AttributeTable* table);
// The same, appended to out.
void renderTableInto(std::string& out, const AttributeTable* table);
void renderTableInto(base::StringWriter& out, const AttributeTable* table);

}  // namespace document
