#include "scrap.h"

#include "base/error.h"

namespace app {

namespace {

void appendQuoted(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  out.push_back('"');
  for (unsigned char byte : text) {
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
        if (byte < 32 || byte == 127) {
          out += "\\x";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 15]);
        } else {
          out.push_back(static_cast<char>(byte));
        }
    }
  }
  out.push_back('"');
}

void appendList(std::string& out, const std::vector<std::string>& list) {
  out += "@[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    appendQuoted(out, list[i]);
  }
  out += "]";
}

void appendDescriptor(std::string& out, const Descriptor& d) {
  out += "(name: ";
  appendQuoted(out, d.name);
  out += ", html_tag: ";
  appendQuoted(out, d.html_tag);
  out += ", html_context_tag: ";
  appendQuoted(out, d.html_context_tag);
  out += ", html_context_attrs: ";
  appendQuoted(out, d.html_context_attrs);
  out += ", html_context_key: ";
  appendQuoted(out, d.html_context_key);
  out += ", contains_string: ";
  appendQuoted(out, d.contains_string);
  out += ", attrs: ";
  appendQuoted(out, d.attrs);
  out += ", content: ";
  appendList(out, d.content);
  out += ")";
}

void appendDescriptors(std::string& out, const std::vector<Descriptor>& list) {
  out += "@[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    appendDescriptor(out, list[i]);
  }
  out += "]";
}

}  // namespace

Descriptor builtinDescriptor() {
  Descriptor d;
  d.html_tag = "a";
  d.html_context_tag = "div";
  d.html_context_attrs = "class";
  d.html_context_key = "css-1d60yla ehesakb4";
  d.attrs = "href";
  return d;
}

std::string quoteText(std::string_view text) {
  std::string out;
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

std::string toText(const std::vector<Descriptor>& list) {
  std::string out;
  appendDescriptors(out, list);
  return out;
}

std::string toText(const Entry& entry) {
  std::string out = "(desc: ";
  appendDescriptors(out, entry.desc);
  out += ")";
  return out;
}

}  // namespace app
