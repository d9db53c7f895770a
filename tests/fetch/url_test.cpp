#include "fetch/url.h"

#include <gtest/gtest.h>

namespace fetch {

void PrintTo(const UrlParts& u, std::ostream* os) {
  *os << "{scheme=" << u.scheme << " user=" << u.user << " password=" << u.password
      << " host=" << u.host << " port=" << u.port << " path=" << u.path << " query=" << u.query
      << " fragment=" << u.fragment << " opaque=" << u.opaque
      << " bracketedHost=" << u.bracketedHost << "}";
}

namespace {

struct UrlCase {
  const char* text;
  UrlParts expected;
};

UrlParts parts(std::string scheme, std::string user, std::string password, std::string host,
               std::string port, std::string path, std::string query, std::string fragment,
               bool opaque = false, bool bracketedHost = false) {
  return UrlParts{
      std::move(scheme), std::move(user),  std::move(password), std::move(host), std::move(port),
      std::move(path),   std::move(query), std::move(fragment), opaque,          bracketedHost};
}

void PrintTo(const UrlCase& c, std::ostream* os) {
  *os << '"' << c.text << '"';
}

class ParseUrlTest : public testing::TestWithParam<UrlCase> {};

TEST_P(ParseUrlTest, SplitsTheText) {
  EXPECT_EQ(parseUrl(GetParam().text), GetParam().expected) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ParseUrlTest,
    testing::Values(
        UrlCase{"http://srv/a/b?x=1#top", parts("http", "", "", "srv", "", "/a/b", "x=1", "top")},
        UrlCase{"https://me:secret@srv:8443/p",
                parts("https", "me", "secret", "srv", "8443", "/p", "", "")},
        UrlCase{"http://[::1]:80/x", parts("http", "", "", "::1", "80", "/x", "", "", false, true)},
        // Brackets do not end port mode; only their colons go to the host.
        UrlCase{"http://h:1[a:b]", parts("http", "", "", "h:", "1ab", "", "", "", false, true)},
        // Text after "@" starts over: what came before is user information.
        UrlCase{"http://a@b@c:9", parts("http", "b", "", "c", "9", "", "", "")},
        UrlCase{"http://u:p:q@h", parts("http", "u", "pq", "h", "", "", "", "")},
        UrlCase{"srv/page", parts("", "", "", "", "", "srv/page", "", "")},
        UrlCase{" http://srv/", parts("", "", "", "", "", " http://srv/", "", "")},
        UrlCase{"/next?a#b", parts("", "", "", "", "", "/next", "a", "b")},
        UrlCase{"//srv/p", parts("", "", "", "srv", "", "/p", "", "")},
        UrlCase{"next", parts("", "", "", "", "", "next", "", "")},
        UrlCase{"?only", parts("", "", "", "", "", "", "only", "")},
        UrlCase{"mailto:joe@example.org",
                parts("mailto", "joe", "", "example.org", "", "", "", "", true)},
        UrlCase{"MailTo:joe@x?subject=hi",
                parts("MailTo", "joe", "", "x", "", "", "subject=hi", "", true)},
        UrlCase{"urn:isbn:123", parts("urn", "", "", "", "", "isbn:123", "", "", true)},
        UrlCase{"http://srv/p?", parts("http", "", "", "srv", "", "/p", "", "")},
        UrlCase{"http://srv/p?#f", parts("http", "", "", "srv", "", "/p", "", "f")},
        UrlCase{"http://srv?q", parts("http", "", "", "srv", "", "", "q", "")},
        UrlCase{"http://srv#f?x", parts("http", "", "", "srv", "", "", "", "f?x")},
        UrlCase{"HTTP://Srv:abc/%41", parts("HTTP", "", "", "Srv", "abc", "/%41", "", "")},
        UrlCase{"http://srv:080", parts("http", "", "", "srv", "080", "", "", "")},
        UrlCase{"", parts("", "", "", "", "", "", "", "")}));

}  // namespace
}  // namespace fetch
