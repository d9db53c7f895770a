#include "render.h"

#include "base/call_frame.h"
#include "detail/byte_scan.h"

namespace document {

namespace {
void reserveForTable(std::string& out, const AttributeTable* table);
// Every element of the printed markup is indented this much more than its parent.
constexpr int kIndentStep = 2;

// The two escapes: text escapes the apostrophe too, attribute values (always
// written in double quotes) do not.
enum : unsigned char { kInText = 1, kInValue = 2 };

std::string_view replacementOf(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    default:
      return "&apos;";
  }
}

// The first byte from p that the escape of text (with the apostrophe) or of
// attribute values replaces, or end; a block scan, as most bytes are plain.
template <unsigned char Which>
const char* nextEscaped(const char* p, const char* end) {
  if constexpr (Which == kInText) return scan::findAny<'&', '<', '>', '"', '\''>(p, end);
  return scan::findAny<'&', '<', '>', '"'>(p, end);
}

// Copies plain runs in one append each; only the escaped bytes are handled one by one.
template <unsigned char Which>
void escapeInto(std::string& out, std::string_view bytes) {
  const char* end = bytes.data() + bytes.size();
  const char* run = bytes.data();
  for (const char* p = nextEscaped<Which>(run, end); p != end; p = nextEscaped<Which>(run, end)) {
    out.append(run, p);
    out.append(replacementOf(*p));
    run = p + 1;
  }
  out.append(run, end);
}

void escapeText(std::string& out, std::string_view bytes) {
  escapeInto<kInText>(out, bytes);
}

void escapeAttributeValue(std::string& out, std::string_view bytes) {
  escapeInto<kInValue>(out, bytes);
}

// Where an element's markup goes and how its indentation is written.
struct Layout {
  int indent = 0;          // spaces before the start tag and the end tag
  bool newLines = true;    // indentation starts with a line feed
  bool afterText = false;  // right after a text sibling: no indentation before the start tag
};

void writeIndent(std::string& out, Layout layout) {
  if (layout.newLines) out.push_back('\n');
  out.append(static_cast<std::size_t>(layout.indent), ' ');
}

// Text, comments and CDATA are written where they fall, with no indentation.
void renderLeaf(std::string& out, const Node* node) {
  switch (node->kind()) {
    case NodeKind::Text:
      escapeText(out, node->text());
      return;
    case NodeKind::Comment:
      out.append("<!-- ");
      escapeText(out, node->text());
      out.append(" -->");
      return;
    case NodeKind::CData:
      out.append("<![CDATA[");
      out.append(node->text());
      out.append("]]>");
      return;
    case NodeKind::Element:
      return;
  }
}

void renderInto(std::string& out, const Node* node, const AttributeTable* table, Layout layout,
                AttributeScratch& below) {
  SCRAP_FRAME("renderInto");  // node and its subtree, a call per level; node's table is given
  if (layout.indent > 0 && !layout.afterText) writeIndent(out, layout);
  bool hasText = false;
  for (const Node* child : children(node)) {
    if (child->kind() == NodeKind::Text) {
      hasText = true;
      break;
    }
  }
  out.push_back('<');
  out.append(node->tagName());
  for (AttributeEntry entry : entries(table)) {
    out.push_back(' ');
    out.append(entry.key);
    out.append("=\"");
    escapeAttributeValue(out, entry.value);
    out.push_back('"');
  }
  if (node->firstChild() == nullptr) {
    out.append(" />");
    return;
  }
  out.push_back('>');
  // Inside an element that holds text no line feed is written, at any depth.
  Layout inner{.indent = hasText ? layout.indent : layout.indent + kIndentStep,
               .newLines = layout.newLines && !hasText};
  for (const Node* child : children(node)) {
    if (child->kind() == NodeKind::Element) {
      SCRAP_LINE();
      renderInto(out, child, readAttributes(child, below), inner, below);
    } else {
      renderLeaf(out, child);
    }
    inner.afterText = child->kind() == NodeKind::Text;
  }
  if (!hasText) writeIndent(out, layout);
  out.append("</");
  out.append(node->tagName());
  out.push_back('>');
}
}  // namespace

void renderNodeInto(std::string& out, const Node* node, const AttributeTable* table,
                    AttributeScratch& below) {
  SCRAP_FRAME("renderNode");
  if (node == nullptr) return;
  if (node->kind() != NodeKind::Element) return renderLeaf(out, node);
  SCRAP_LINE();
  renderInto(out, node, table, Layout{}, below);
}

std::string renderNode(const Node* node) {
  std::string out;
  renderNodeInto(out, node);
  return out;
}

void renderTableInto(std::string& out, const AttributeTable* table) {
  SCRAP_FRAME("renderTable");
  if (count(table) == 0) {
    out.append("{:}");
    return;
  }
  reserveForTable(out, table);
  out.push_back('{');
  bool first = true;
  for (AttributeEntry entry : entries(table)) {
    if (!first) out.append(", ");
    first = false;
    out.append(entry.key);
    out.append(": ");
    out.append(entry.value);
  }
  out.push_back('}');
}

std::string renderTable(const AttributeTable* table) {
  std::string out;
  renderTableInto(out, table);
  return out;
}

void renderNodeInto(std::string& out, const Node* node) {
  AttributeScratch below;
  renderNodeInto(out, node, node == nullptr ? nullptr : attributesOf(node), below);
}

namespace {

// A table this large makes the longest line of a run. Its room is made at
// once, so that the line does not double and copy itself as it grows: for a
// table of a million attributes that held the line twice for a moment.
constexpr std::int64_t kMeasuredTable = 1024;
// Room for the words that a line puts around a table (the matcher's indexes
// and count, or the heading that takes the place of the first ones).
constexpr std::size_t kRoomAroundTable = 128;

void reserveForTable(std::string& out, const AttributeTable* table) {
  if (count(table) < kMeasuredTable) return;
  std::size_t bytes = std::string_view("{}").size() + kRoomAroundTable;
  for (AttributeEntry entry : entries(table))
    bytes += entry.key.size() + entry.value.size() + std::string_view(", : ").size();
  out.reserve(out.size() + bytes);
}

}  // namespace

}  // namespace document
