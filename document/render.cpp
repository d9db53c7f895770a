#include "render.h"

#include "base/call_frame.h"
#include "base/string_writer.h"
#include "detail/byte_scan.h"
#include "detail/node_layout.h"
#include "detail/table_entries.h"

namespace document {

namespace {
using base::StringWriter;
void reserveForTable(StringWriter& out, const AttributeTable* table);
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
void escapeInto(StringWriter& out, std::string_view bytes) {
  const char* end = bytes.data() + bytes.size();
  const char* run = bytes.data();
  for (const char* p = nextEscaped<Which>(run, end); p != end; p = nextEscaped<Which>(run, end)) {
    out.put({run, static_cast<std::size_t>(p - run)});
    out.put(replacementOf(*p));
    run = p + 1;
  }
  out.put({run, static_cast<std::size_t>(end - run)});
}

void escapeText(StringWriter& out, std::string_view bytes) {
  escapeInto<kInText>(out, bytes);
}

void escapeAttributeValue(StringWriter& out, std::string_view bytes) {
  escapeInto<kInValue>(out, bytes);
}

// Where an element's markup goes and how its indentation is written.
struct Layout {
  int indent = 0;          // spaces before the start tag and the end tag
  bool newLines = true;    // indentation starts with a line feed
  bool afterText = false;  // right after a text sibling: no indentation before the start tag
};

void writeIndent(StringWriter& out, Layout layout) {
  if (layout.newLines) out.put('\n');
  out.fill(static_cast<std::size_t>(layout.indent), ' ');
}

// Text, comments and CDATA are written where they fall, with no indentation.
void renderLeaf(StringWriter& out, const NodeData* node) {
  switch (node->kind()) {
    case NodeKind::Text:
      escapeText(out, node->view());
      return;
    case NodeKind::Comment:
      out.put("<!-- ");
      escapeText(out, node->view());
      out.put(" -->");
      return;
    case NodeKind::CData:
      out.put("<![CDATA[");
      out.put(node->view());
      out.put("]]>");
      return;
    case NodeKind::Element:
      return;
  }
}

// One attribute of a start tag: its name, and its value quoted.
void renderAttribute(StringWriter& out, AttributeEntry entry) {
  out.reserve(entry.key.size() + std::string_view(" =\"\"").size());
  out.putInRoom(" ");
  out.putInRoom(entry.key);
  out.putInRoom("=\"");
  escapeAttributeValue(out, entry.value);
  out.put('"');
}

void renderInto(StringWriter& out, const Node* node, const AttributeTable* table, Layout layout,
                AttributeScratch& below) {
  SCRAP_FRAME("renderInto");  // node and its subtree, a call per level; node's table is given
  if (layout.indent > 0 && !layout.afterText) writeIndent(out, layout);
  // The library's own walk of the children: the public accessors are calls.
  const NodeData* const first = firstChildOf(node);
  bool hasText = false;
  for (const NodeData* child = first; child != nullptr; child = nextSiblingOf(child)) {
    if (child->kind() == NodeKind::Text) {
      hasText = true;
      break;
    }
  }
  const std::string_view tag = dataOf(node)->view();
  out.reserve(tag.size() + 1);
  out.putInRoom("<");
  out.putInRoom(tag);
  forEachEntry(table, [&out](AttributeEntry entry) { renderAttribute(out, entry); });
  if (first == nullptr) {
    out.put(" />");
    return;
  }
  out.put('>');
  // Inside an element that holds text no line feed is written, at any depth.
  Layout inner{.indent = hasText ? layout.indent : layout.indent + kIndentStep,
               .newLines = layout.newLines && !hasText};
  for (const NodeData* child = first; child != nullptr; child = nextSiblingOf(child)) {
    const NodeKind kind = child->kind();
    if (kind == NodeKind::Element) {
      SCRAP_LINE();
      renderInto(out, child, readAttributes(child, below), inner, below);
    } else {
      renderLeaf(out, child);
    }
    inner.afterText = kind == NodeKind::Text;
  }
  if (!hasText) writeIndent(out, layout);
  out.reserve(tag.size() + std::string_view("</>").size());
  out.putInRoom("</");
  out.putInRoom(tag);
  out.putInRoom(">");
}
}  // namespace

void renderNodeInto(StringWriter& out, const Node* node, const AttributeTable* table,
                    AttributeScratch& below) {
  SCRAP_FRAME("renderNode");
  if (node == nullptr) return;
  if (node->kind() != NodeKind::Element) return renderLeaf(out, dataOf(node));
  SCRAP_LINE();
  renderInto(out, node, table, Layout{}, below);
}

void renderNodeInto(std::string& out, const Node* node, const AttributeTable* table,
                    AttributeScratch& below) {
  StringWriter writer(out);
  renderNodeInto(writer, node, table, below);
}

std::string renderNode(const Node* node) {
  std::string out;
  renderNodeInto(out, node);
  return out;
}

void renderTableInto(std::string& out, const AttributeTable* table) {
  StringWriter writer(out);
  renderTableInto(writer, table);
}

void renderTableInto(StringWriter& writer, const AttributeTable* table) {
  SCRAP_FRAME("renderTable");
  if (count(table) == 0) {
    writer.put("{:}");
    return;
  }
  reserveForTable(writer, table);
  writer.put('{');
  std::string_view separator;
  forEachEntry(table, [&writer, &separator](AttributeEntry entry) {
    writer.reserve(separator.size() + entry.key.size() + std::string_view(": ").size() +
                   entry.value.size());
    writer.putInRoom(separator);
    separator = ", ";
    writer.putInRoom(entry.key);
    writer.putInRoom(": ");
    writer.putInRoom(entry.value);
  });
  writer.put('}');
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

void reserveForTable(StringWriter& out, const AttributeTable* table) {
  if (count(table) < kMeasuredTable) return;
  std::size_t bytes = std::string_view("{}").size() + kRoomAroundTable;
  for (AttributeEntry entry : entries(table))
    bytes += entry.key.size() + entry.value.size() + std::string_view(", : ").size();
  out.reserve(bytes);
}

}  // namespace

}  // namespace document
