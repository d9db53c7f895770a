// A parsed URL. The parser never fails and decodes nothing: every field holds
// the raw bytes of the text, so the request carries exactly what was typed.
#pragma once

#include <string>
#include <string_view>

namespace fetch {

struct UrlParts {
  std::string scheme;          // empty for a relative reference
  std::string user;            // user information before ":" and "@"
  std::string password;        // user information after ":" and before "@"
  std::string host;            // an IPv6 literal is kept without its brackets
  std::string port;            // text, converted only when a connection is opened
  std::string path;            // up to the first "?" or "#"
  std::string query;           // without the "?"
  std::string fragment;        // without the "#"
  bool opaque = false;         // a scheme not followed by "//"
  bool bracketedHost = false;  // the authority held "["

  bool operator==(const UrlParts&) const = default;
};

UrlParts parseUrl(std::string_view text);

}  // namespace fetch
