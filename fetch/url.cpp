/*
 * Splits a URL from left to right into the fields of one UrlParts. parseUrl takes off the scheme,
 * hands the text between "//" and the next "/", "?" or "#" to parseAuthority, and gives the
 * remainder to parsePathAndAfter. The scheme must be stored before that last step, which reads it.
 */
#include "url.h"

#include "base/ascii.h"
#include "base/call_frame.h"

namespace fetch {

namespace {

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || base::isDigit(c) || c == '+' ||
         c == '-' || c == '.';
}

// "@" turns what was read so far into user information, so "u:p@h:1" ends
// with user u, password p, host h and port 1.
void parseAuthority(std::string_view authority, UrlParts& url) {
  bool inPort = false;
  bool inBrackets = false;
  for (char c : authority) {
    switch (c) {
      case '@':
        // Until "@" arrives, user information is collected in host and port; a moved-from string
        // has no specified value, hence the clearing.
        url.user = std::move(url.host);
        url.password = std::move(url.port);
        url.host.clear();
        url.port.clear();
        inPort = false;
        break;
      case ':':
        if (inBrackets) {
          url.host += c;
        } else {
          inPort = true;
        }
        break;
      case '[':
        inBrackets = true;
        url.bracketedHost = true;
        break;
      case ']':
        inBrackets = false;
        break;
      default:
        (inPort ? url.port : url.host) += c;
        break;
    }
  }
}

void parsePathAndAfter(std::string_view rest, UrlParts& url) {
  std::size_t end = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, end);
  // "mailto:joe@h" has no "//", yet its address splits like an authority: user joe, host h, path
  // empty.
  if (base::equalsIgnoringCase(url.scheme, "mailto")) {
    parseAuthority(path, url);
  } else {
    url.path = path;
  }
  if (end == std::string_view::npos) return;
  rest.remove_prefix(end);
  if (rest.front() == '?') {
    std::size_t hash = rest.find('#');
    // For "?a=1#x" hash is 4, so three characters are taken; npos takes them all.
    url.query = rest.substr(1, hash == std::string_view::npos ? hash : hash - 1);
    if (hash == std::string_view::npos) return;
    rest.remove_prefix(hash);
  }
  url.fragment = rest.substr(1);
}

}  // namespace

UrlParts parseUrl(std::string_view text) {
  SCRAP_FRAME("parseUrl");
  UrlParts url;
  bool startsWithSlashes = text.starts_with("//");
  if (text.starts_with("/") && !startsWithSlashes) {
    parsePathAndAfter(text, url);
    return url;
  }
  std::size_t i = 0;
  while (i < text.size() && isSchemeChar(text[i])) ++i;
  if (!startsWithSlashes) {
    // "a/b:c" stops at "/" and is a relative reference, while "h:80" yields scheme h and path 80.
    if (i >= text.size() || text[i] != ':') {
      parsePathAndAfter(text, url);
      return url;
    }
    url.scheme = text.substr(0, i);
    ++i;
  } else {
    i = 0;
  }
  std::string_view rest = text.substr(i);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("/?#");
    parseAuthority(rest.substr(0, end), url);
    // remove_prefix must not exceed the size, so npos cannot be passed on.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  } else {
    url.opaque = true;
  }
  parsePathAndAfter(rest, url);
  return url;
}

}  // namespace fetch
