#include "scrap.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "app/console.h"
#include "base/call_frame.h"
#include "base/error.h"
#include "base/string_writer.h"
#include "document/attribute_table.h"
#include "document/render.h"
#include "document/tree.h"

namespace app {

namespace {

// What a text form appends, only counted: a long line is measured, then rendered.
struct Measure {
  std::size_t size = 0;
  void push_back(char) { ++size; }
  Measure& operator+=(std::string_view bytes) {
    size += bytes.size();
    return *this;
  }
};

// Whether the quoted form writes byte as an escape: control bytes, DEL,
// both quotes and the backslash. Bytes from 128 up are written as they are.
constexpr bool escaped(unsigned char byte) {
  return byte < 32 || byte == 127 || byte == '"' || byte == '\'' || byte == '\\';
}

// Most bytes of harvested text are written as they are: the first byte
// from p on that takes an escape, or end. Sixteen bytes at a time with SSE2,
// which every x86-64 processor has, testing the bytes of escaped() in a
// block; elsewhere one at a time.
#ifdef __SSE2__
constexpr std::ptrdiff_t kBlock = 16;

// The escaped bytes among the block at p, one bit a byte.
unsigned escapedInBlock(const char* p) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // A signed compare after flipping the top bit is an unsigned one.
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  __m128i hits =
      _mm_cmplt_epi8(_mm_xor_si128(bytes, flip), _mm_set1_epi8(static_cast<char>(32 ^ 0x80)));
  for (const char stop : {'\x7F', '"', '\'', '\\'})
    hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(stop)));
  return static_cast<unsigned>(_mm_movemask_epi8(hits));
}
#endif

const char* nextEscaped(const char* p, const char* end) {
#ifdef __SSE2__
  const char* const start = p;
  while (end - p >= kBlock) {
    if (const unsigned mask = escapedInBlock(p); mask != 0) return p + std::countr_zero(mask);
    p += kBlock;
  }
  // A run of a block or more ends with the block that ends at end: the bytes
  // it shares with the blocks before take no escape, so its first hit is
  // the run's.
  if (p != end && end - start >= kBlock) {
    const char* last = end - kBlock;
    const unsigned mask = escapedInBlock(last);
    return mask == 0 ? end : last + std::countr_zero(mask);
  }
#endif
  while (p < end && !escaped(static_cast<unsigned char>(*p))) ++p;
  return p;
}

template <typename Out>
void appendQuoted(Out& out, std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  out.push_back('"');
  const char* const end = text.data() + text.size();
  for (const char* p = text.data(); p != end; ++p) {
    // The plain run up to the next escape goes in one piece.
    const char* run = p;
    p = nextEscaped(p, end);
    out += std::string_view(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    const auto byte = static_cast<unsigned char>(*p);
    switch (byte) {
      case 7:
        out += "\\a";
        break;
      case 8:
        out += "\\b";
        break;
      case 9:
        out += "\\t";
        break;
      case 10:
        out += "\\n";
        break;
      case 11:
        out += "\\v";
        break;
      case 12:
        out += "\\f";
        break;
      case 13:
        out += "\\r";
        break;
      case 27:
        out += "\\e";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += "\\x";
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 15]);
    }
  }
  out.push_back('"');
}

template <typename Out, typename List>
void appendList(Out& out, const List& list) {
  out += "@[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    appendQuoted(out, list[i]);
  }
  out += "]";
}

// The record form's string fields, in order, each after its label.
constexpr std::pair<const char*, std::string Descriptor::*> kQuotedFields[] = {
    {"(name: ", &Descriptor::name},
    {", html_tag: ", &Descriptor::html_tag},
    {", html_context_tag: ", &Descriptor::html_context_tag},
    {", html_context_attrs: ", &Descriptor::html_context_attrs},
    {", html_context_key: ", &Descriptor::html_context_key},
    {", contains_string: ", &Descriptor::contains_string},
    {", attrs: ", &Descriptor::attrs},
};

template <typename Out>
void appendDescriptor(Out& out, const Descriptor& d) {
  for (const auto& [label, field] : kQuotedFields) {
    out += label;
    appendQuoted(out, d.*field);
  }
  out += ", content: ";
  appendList(out, d.content);
  out += ")";
}

template <typename Out>
void appendDescriptors(Out& out, const std::vector<Descriptor>& list) {
  out += "@[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    appendDescriptor(out, list[i]);
  }
  out += "]";
}

template <typename Out>
void appendEntry(Out& out, const Entry& entry) {
  out += "(desc: ";
  appendDescriptors(out, entry.desc);
  out += ")";
}

}  // namespace

// The contains_string field stays empty, which makes examineTarget store the href value itself
// instead of the element's text.
Descriptor builtinDescriptor() {
  Descriptor d;
  d.html_tag = "a";
  d.html_context_tag = "div";
  d.html_context_attrs = "class";
  d.html_context_key = "css-1d60yla ehesakb4";
  d.attrs = "href";
  return d;
}

std::string toText(const std::vector<Descriptor>& list) {
  std::string out;
  appendDescriptors(out, list);
  return out;
}

std::string toText(const Entry& entry) {
  std::string out;
  appendText(out, entry);
  return out;
}

void appendText(std::string& out, const Entry& entry) {
  appendEntry(out, entry);
}

// Measured first: grown by doubling, a long result line was held twice for a moment.
void printText(const Entry& entry) {
  Measure measure;
  appendEntry(measure, entry);
  ConsoleLine line;
  line.bytes().reserve(measure.size + 1);  // and the line feed
  appendText(line.bytes(), entry);
  line.print();
}

namespace {

struct Scratch {
  document::AttributeScratch tables, below;  // the tables read here; those a rendering reads
};

// The text test: prints the collected text after label and harvests it when
// it holds the wanted substring.
void harvestText(Descriptor& d, const document::Node* target, std::string_view label) {
  SCRAP_FRAME("harvestText");
  SCRAP_LINE();
  std::string text = document::collectText(target);
  printLine({label, text});
  if (text.find(d.contains_string) != std::string::npos) {
    printLine({"PATTERN MATCH"});
    d.content.push_back(text);
  }
}

// Harvests from targets[at]; prints its trace lines.
void examineTarget(Descriptor& d, const std::vector<document::Node*>& targets, std::size_t at,
                   Scratch& scratch) {
  SCRAP_FRAME("examineTarget");
  const document::Node* target = targets[at];
  // In list order, as the candidates: the next target's table loads while
  // this one's lines are written.
  const document::AttributeTable* table = document::readAttributesAt(targets, at, scratch.tables);
  if (!d.attrs.empty()) {
    std::string_view value;
    if (!document::lookupIfPresent(table, d.attrs, value)) return;
    ConsoleLine found;
    base::StringWriter& out = found.out();
    out.put("found key [");
    out.put(d.attrs);
    out.put("] in : ");
    SCRAP_LINE();
    document::renderNodeInto(out, target, table, scratch.below);
    found.print();
    printLine({"value: ", value});
    SCRAP_LINE();
    if (!d.contains_string.empty()) {
      harvestText(d, target, " and string(innerText): ");
    } else {
      d.content.push_back(value);
    }
  } else if (!d.contains_string.empty()) {
    SCRAP_LINE();
    harvestText(d, target, " string(innerText): ");
  }
}

// The headings of a candidate's two lines, which show the same table.
constexpr std::string_view kCandidate = "c: ";
constexpr std::string_view kHasKey = "HAS-Context_KEY: ";
constexpr std::size_t kHeadingStart = kHasKey.size() - kCandidate.size();

// The decimal digits of a count that goes up by one, kept as text: each
// candidate's line shows its index, and a conversion per line cost more
// than the carry.
class DecimalCounter {
 public:
  DecimalCounter() { std::fill(std::begin(digits_), std::end(digits_), '0'); }
  std::string_view digits() const { return {digits_ + first_, kDigits - first_}; }
  void increment() {
    for (std::size_t at = kDigits; at-- > 0;) {
      if (digits_[at] != '9') {
        ++digits_[at];
        first_ = std::min(first_, at);
        return;
      }
      digits_[at] = '0';
    }
  }

 private:
  // Enough for any count of a list's elements.
  static constexpr std::size_t kDigits = 20;
  char digits_[kDigits];
  std::size_t first_ = kDigits - 1;  // "0"
};

// The context elements of one descriptor, printing the candidate trace.
std::vector<document::Node*> selectContexts(const Descriptor& d, std::int64_t i,
                                            const document::Node* node, Scratch& scratch) {
  SCRAP_FRAME("selectContexts");
  if (d.html_context_attrs.empty()) return document::findElements(node, d.html_context_tag);
  std::vector<document::Node*> contexts;
  SCRAP_LINE();
  std::vector<document::Node*> candidates = document::findElements(node, d.html_context_tag);
  const auto count = static_cast<std::int64_t>(candidates.size());
  // The end of every "c: " line after the candidate's index is the same.
  const std::string tail = "i: " + toText(i) + "len tmpContext: " + toText(count);
  DecimalCounter i3Digits;
  for (std::int64_t i3 = 0; i3 < count; ++i3) {
    const auto at = static_cast<std::size_t>(i3);
    document::Node* c = candidates[at];
    // Reading in list order loads the next candidates while this line is
    // written; the table lasts until the next read, and nothing keeps it.
    const document::AttributeTable* table =
        document::readAttributesAt(candidates, at, scratch.tables);
    // The next line shows the same table: it is rendered once, after room
    // for the longer heading, and each line is printed from its heading's
    // start, so a huge table is rendered and held once and never moved.
    ConsoleLine line;
    base::StringWriter& out = line.out();
    out.put(kHasKey.substr(0, kHeadingStart));
    out.put(kCandidate);
    document::renderTableInto(out, table);
    const std::size_t tableEnd = out.size();
    out.put("i3: ");
    out.put(i3Digits.digits());
    i3Digits.increment();
    out.put(tail);
    line.printFrom(kHeadingStart);
    std::string_view value;
    if (!document::lookupIfPresent(table, d.html_context_attrs, value)) continue;
    out.truncate(tableEnd);
    out.overwrite(kHeadingStart, kHasKey.substr(kHeadingStart));
    line.print();
    if (d.html_context_key.empty()) {
      contexts.push_back(c);
    } else if (value == d.html_context_key) {
      contexts.push_back(c);
      printLine({"key_MATCH"});
    }
  }
  printLine({"out of for loop"});
  return contexts;
}

}  // namespace

Entry getEntryFromHtml(Entry& entry, const document::Node* node) {
  SCRAP_FRAME("getEntryFromHtml");
  Scratch scratch;
  for (std::size_t i = 0, n = entry.desc.size(); i < n; ++i) {
    Descriptor& d = entry.desc[i];
    ConsoleLine heading;
    heading << "descriptor " << static_cast<std::int64_t>(i) << " content: ";
    appendDescriptor(heading.bytes(), d);
    heading.print();
    SCRAP_LINE();
    auto contexts = selectContexts(d, static_cast<std::int64_t>(i), node, scratch);
    for (const document::Node* c : contexts) {
      SCRAP_LINE();
      std::vector<document::Node*> targets = document::findElements(c, d.html_tag);
      for (std::size_t at = 0; at < targets.size(); ++at) examineTarget(d, targets, at, scratch);
    }
  }
  // Nothing reads entry after the result: moving spares a copy of every
  // harvested string.
  return std::move(entry);
}

std::string quoteText(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; escapes can still make it grow, as a line feed becomes
  // two bytes.
  out.reserve(text.size() + 2);
  appendQuoted(out, text);
  return out;
}

std::string toText(std::int64_t value) {
  return base::decimal(value);
}

std::string toText(const std::vector<std::string>& list) {
  std::string out;
  appendList(out, list);
  return out;
}

std::string toText(const Descriptor& descriptor) {
  std::string out;
  appendDescriptor(out, descriptor);
  return out;
}

}  // namespace app
