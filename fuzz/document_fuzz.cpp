// The page's way through the program after the fetch: parse, then run the
// built-in descriptor over the tree. Nothing here may raise, and two
// properties must hold that a fault in the reader, the arena or the matcher
// breaks:
// - the tree is the one a plain model of the reading rules builds from the
//   same tokens, one node per token: the reader joins adjacent text into one
//   node, which prints the same, so the model's adjacent texts are joined
//   before the two are compared;
// - the tree prints as the model prints by the text-form rules, written here
//   again as plainly as they can be;
// - the descriptor harvests exactly the values that the model's own attribute
//   lists give the targets inside matching contexts, in document order.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/scrap.h"
#include "base/ascii.h"
#include "check.h"
#include "document/attribute_table.h"
#include "document/named_references.h"
#include "document/reader.h"
#include "document/render.h"
#include "document/tokenizer.h"

namespace {

using document::NodeKind;
using document::TokenKind;
using fuzz::require;

// Every element starts at a less-than sign, so this bounds the nesting depth.
// The reader spends a few frames per level; 400 levels stay well inside the
// call-depth limit, whose report ends the process and would stop fuzzing.
// Deeper pages are the end-to-end tests' business.
constexpr int kMostTags = 400;

std::string_view shallowPrefix(std::string_view input) {
  int tags = 0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '<' && ++tags > kMostTags) return input.substr(0, i);
  }
  return input;
}

// A node of the model: plain values, no arena, no hash table.
struct Plain {
  NodeKind kind = NodeKind::Element;
  std::string bytes;  // the tag name or the text
  bool hasTable = false;
  // In the order first written, each with its last value.
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<Plain> children;

  const std::string* attribute(std::string_view key) const {
    for (const auto& [k, v] : attributes) {
      if (k == key) return &v;
    }
    return nullptr;
  }
};

bool among(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

bool isVoid(std::string_view tag) {
  return among(tag, {"area", "base", "basefont", "br", "col", "frame", "hr", "img", "isindex",
                     "link", "meta", "param", "source", "wbr"});
}

// Whether a start tag named name closes an open element tagged open.
bool closes(std::string_view open, std::string_view name) {
  if (among(open, {"p", "input", "option"}))
    return among(name, {"dd", "dt", "input", "li", "option", "p"});
  if (among(open, {"dd", "dt", "li"})) return among(name, {"dd", "dt", "input", "li", "option"});
  if (among(open, {"td", "th"})) return among(name, {"td", "tfoot", "th", "thead", "tr"});
  if (open == "tr") return name == "tr";
  if (open == "optgroup") return among(name, {"optgroup", "option"});
  return false;
}

// The reading rules as plainly as they can be written: one node per token.
class Model {
 public:
  explicit Model(std::string_view page) : tokens_(document::openTokenizer(page)) {}

  Plain read() {
    Plain root;
    root.bytes = "document";
    next();
    if (kind() == TokenKind::DeclarationToken) next();
    readNode(root);
    while (kind() != TokenKind::EndOfInputToken) {
      const std::int64_t before = tokens_.position();
      readNode(root);
      if (tokens_.position() == before) next();
    }
    return root;
  }

 private:
  TokenKind kind() const { return tokens_.tokenKind(); }
  std::string data() const { return std::string(tokens_.tokenData()); }
  void next() { tokens_.nextToken(); }

  static NodeKind leafKind(TokenKind token) {
    if (token == TokenKind::CommentToken) return NodeKind::Comment;
    if (token == TokenKind::CDataToken) return NodeKind::CData;
    return NodeKind::Text;
  }

  static Plain leaf(NodeKind kind, std::string bytes) {
    Plain node;
    node.kind = kind;
    node.bytes = std::move(bytes);
    return node;
  }

  void readNode(Plain& parent) {
    switch (kind()) {
      case TokenKind::TextToken:
      case TokenKind::BlankToken:
      case TokenKind::CommentToken:
      case TokenKind::CDataToken:
        parent.children.push_back(leaf(leafKind(kind()), data()));
        break;
      case TokenKind::ReferenceToken:
        if (const document::NamedReference* row = document::findNamedReference(data()))
          parent.children.push_back(leaf(NodeKind::Text, std::string(row->utf8)));
        break;
      case TokenKind::StartTagToken:
      case TokenKind::OpenTagToken: {
        Plain element;
        element.bytes = base::lowerAscii(tokens_.tokenData());
        element.hasTable = kind() == TokenKind::OpenTagToken;
        next();
        if (element.hasTable) readAttributes(element);
        readContent(element);
        parent.children.push_back(std::move(element));
        return;
      }
      case TokenKind::EndTagToken:
      case TokenKind::EndOfInputToken:
        return;  // not consumed
      default:
        break;
    }
    next();
  }

  void readAttributes(Plain& element) {
    while (kind() == TokenKind::AttributeToken) {
      std::string key = data();
      std::string value(tokens_.tokenValue());
      bool replaced = false;
      for (auto& [k, v] : element.attributes) {
        if (k == key) {
          v = value;
          replaced = true;
        }
      }
      if (!replaced) element.attributes.emplace_back(std::move(key), std::move(value));
      next();
    }
    next();  // the list's end, an error or whatever else stopped it
  }

  bool atEndTagOf(std::string_view tag) const {
    return kind() == TokenKind::EndTagToken && base::equalsIgnoringCase(tokens_.tokenData(), tag);
  }

  void readContent(Plain& element) {
    const std::string tag = element.bytes;
    if (isVoid(tag) && !atEndTagOf(tag)) return;
    for (;;) {
      if (kind() == TokenKind::EndOfInputToken) return;
      if (kind() == TokenKind::EndTagToken) {
        // Any end tag closes the element; another's first passes over end
        // tags and blank runs up to the element's own, and one token more.
        while (!atEndTagOf(tag) &&
               (kind() == TokenKind::EndTagToken || kind() == TokenKind::BlankToken))
          next();
        next();
        return;
      }
      const bool startTag = kind() == TokenKind::StartTagToken || kind() == TokenKind::OpenTagToken;
      if (startTag && closes(tag, base::lowerAscii(tokens_.tokenData()))) return;
      readNode(element);
    }
  }

  document::MarkupTokenizer tokens_;
};

// What the reader promises instead of one node per token: adjacent texts as
// one node, and a lone top-level node standing for the page.
void joinTexts(Plain& node) {
  std::vector<Plain> joined;
  for (Plain& child : node.children) {
    if (child.kind == NodeKind::Text && !joined.empty() && joined.back().kind == NodeKind::Text) {
      joined.back().bytes += child.bytes;
      continue;
    }
    joinTexts(child);
    joined.push_back(std::move(child));
  }
  node.children = std::move(joined);
}

Plain modelTree(std::string_view page) {
  Plain root = Model(page).read();
  joinTexts(root);
  if (root.children.size() == 1) return std::move(root.children.front());
  return root;
}

void requireSameAttributes(const Plain& model, const document::AttributeTable* table) {
  require((table != nullptr) == model.hasTable, "attribute table present or absent by mistake");
  require(document::count(table) == static_cast<std::int64_t>(model.attributes.size()),
          "attribute count differs from the model");
  for (const auto& [key, value] : model.attributes) {
    require(document::containsKey(table, key), "attribute missing");
    require(document::lookup(table, key) == value, "attribute value differs from the model");
  }
  std::size_t seen = 0;
  std::uint32_t lastSlot = 0;
  for (document::AttributeEntry entry : document::entries(table)) {
    require(seen == 0 || entry.slot > lastSlot, "entries not in ascending slot order");
    const std::string* value = model.attribute(entry.key);
    require(value != nullptr && *value == entry.value, "entry not among the model's attributes");
    lastSlot = entry.slot;
    ++seen;
  }
  require(seen == model.attributes.size(), "entries do not list every attribute once");
}

void requireSameTree(const Plain& model, const document::Node* node) {
  require(node != nullptr, "node missing");
  require(node->kind() == model.kind, "node kind differs from the model");
  if (model.kind != NodeKind::Element) {
    require(node->text() == model.bytes, "text differs from the model");
    return;
  }
  require(node->tagName() == model.bytes, "tag name differs from the model");
  requireSameAttributes(model, document::attributesOf(node));
  const document::Node* child = node->firstChild();
  for (const Plain& expected : model.children) {
    requireSameTree(expected, child);
    child = child->nextSibling();
  }
  require(child == nullptr, "more children than the model");
}

// The attributes in the order a table's slots hold them: home slot by hash,
// then the next free slot with wrap-around, in insertion order; the table
// doubles before its count would pass two thirds or leave fewer than four
// slots free.
std::vector<const std::pair<std::string, std::string>*> inSlotOrder(const Plain& element) {
  std::vector<const std::pair<std::string, std::string>*> slots(64, nullptr);
  std::size_t used = 0;
  auto place = [](std::vector<const std::pair<std::string, std::string>*>& into,
                  const std::pair<std::string, std::string>* attribute) {
    std::size_t i = document::hashKey(attribute->first) & (into.size() - 1);
    while (into[i] != nullptr) i = (i + 1) & (into.size() - 1);
    into[i] = attribute;
  };
  for (const auto& attribute : element.attributes) {
    if (2 * slots.size() < 3 * used || slots.size() - used < 4) {
      std::vector<const std::pair<std::string, std::string>*> grown(2 * slots.size(), nullptr);
      for (const auto* old : slots) {
        if (old != nullptr) place(grown, old);
      }
      slots = std::move(grown);
    }
    place(slots, &attribute);
    ++used;
  }
  std::erase(slots, nullptr);
  return slots;
}

std::string escaped(std::string_view bytes, bool apostrophe) {
  std::string out;
  for (char c : bytes) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '"')
      out += "&quot;";
    else if (c == '\'' && apostrophe)
      out += "&apos;";
    else
      out += c;
  }
  return out;
}

void renderModel(std::string& out, const Plain& node, std::size_t indent, bool newLines,
                 bool afterText) {
  switch (node.kind) {
    case NodeKind::Text:
      out += escaped(node.bytes, true);
      return;
    case NodeKind::Comment:
      out += "<!-- " + escaped(node.bytes, true) + " -->";
      return;
    case NodeKind::CData:
      out += "<![CDATA[" + node.bytes + "]]>";
      return;
    case NodeKind::Element:
      break;
  }
  const std::string indentation = (newLines ? "\n" : "") + std::string(indent, ' ');
  if (indent > 0 && !afterText) out += indentation;
  bool hasText = false;
  for (const Plain& child : node.children) hasText = hasText || child.kind == NodeKind::Text;
  out += "<" + node.bytes;
  for (const auto* attribute : inSlotOrder(node))
    out += " " + attribute->first + "=\"" + escaped(attribute->second, false) + "\"";
  if (node.children.empty()) {
    out += " />";
    return;
  }
  out += ">";
  bool previousWasText = false;
  for (const Plain& child : node.children) {
    renderModel(out, child, hasText ? indent : indent + 2, newLines && !hasText, previousWasText);
    previousWasText = child.kind == NodeKind::Text;
  }
  if (!hasText) out += indentation;
  out += "</" + node.bytes + ">";
}

// Searches from this many elements at most: each costs a walk of the page.
constexpr std::size_t kSearchStarts = 32;

// The elements tagged tag below start, in document order, start excluded.
void elementsBelow(const Plain& start, std::string_view tag, std::vector<const Plain*>& found) {
  for (const Plain& child : start.children) {
    if (child.kind != NodeKind::Element) continue;
    if (child.bytes == tag) found.push_back(&child);
    elementsBelow(child, tag, found);
  }
}

// The elements tagged tag below start in the tree itself, by its links.
void linkedBelow(const document::Node* start, std::string_view tag,
                 std::vector<document::Node*>& found) {
  for (const document::Node* child : document::children(start)) {
    if (child->kind() != NodeKind::Element) continue;
    if (child->tagName() == tag) found.push_back(const_cast<document::Node*>(child));
    linkedBelow(child, tag, found);
  }
}

// From the first elements, the search finds what the links lead to.
void requireSearchFollowsLinks(const document::Node* root) {
  std::vector<document::Node*> starts{const_cast<document::Node*>(root)};
  if (root->kind() == NodeKind::Element) linkedBelow(root, "div", starts);
  if (starts.size() > kSearchStarts) starts.resize(kSearchStarts);
  for (const document::Node* start : starts) {
    for (std::string_view tag : {"div", "a", "p"}) {
      std::vector<document::Node*> expected;
      if (start->kind() == NodeKind::Element) linkedBelow(start, tag, expected);
      require(document::findElements(start, tag) == expected,
              "search finds other elements than the links lead to");
    }
  }
}

// What a descriptor with a context attribute, a key and a target attribute
// harvests from the model.
app::Harvest modelHarvest(const Plain& root, const app::Descriptor& d) {
  std::vector<const Plain*> candidates;
  elementsBelow(root, d.html_context_tag, candidates);
  app::Harvest harvest;
  for (const Plain* context : candidates) {
    const std::string* key = context->attribute(d.html_context_attrs);
    if (key == nullptr || *key != d.html_context_key) continue;
    std::vector<const Plain*> targets;
    elementsBelow(*context, d.html_tag, targets);
    for (const Plain* target : targets) {
      if (const std::string* value = target->attribute(d.attrs)) harvest.push_back(*value);
    }
  }
  return harvest;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The matcher prints its trace; keep it off the fuzzer's console.
  int sink = ::open("/dev/null", O_WRONLY);
  if (sink >= 0) {
    ::dup2(sink, 1);
    ::close(sink);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The page in an allocation of exactly its size, so that the sanitizer
  // reports any read past its end.
  const std::string_view input = shallowPrefix({reinterpret_cast<const char*>(data), size});
  const auto bytes = std::make_unique<char[]>(input.size());
  if (!input.empty()) std::memcpy(bytes.get(), input.data(), input.size());
  const std::string_view page(bytes.get(), input.size());
  try {
    document::Document doc = document::parseDocument(page);
    const Plain model = modelTree(page);
    requireSameTree(model, doc.root);
    std::string printed;
    renderModel(printed, model, 0, true, false);
    require(document::renderNode(doc.root) == printed, "tree prints unlike the model");
    requireSearchFollowsLinks(doc.root);

    app::Entry entry;
    entry.desc.push_back(app::builtinDescriptor());
    const app::Entry result = app::getEntryFromHtml(entry, doc.root);
    require(result.desc.front().content == modelHarvest(model, result.desc.front()),
            "harvest differs from the targets' attributes");
    // A change to the links, here between two new nodes, leaves the searches
    // above to the walk: it finds the same.
    document::appendChild(doc.makeElement("div"), doc.makeText("x"));
    requireSearchFollowsLinks(doc.root);
  } catch (const base::ErrorRecord& error) {
    fuzz::unexpected(error);
  }
  return 0;
}
