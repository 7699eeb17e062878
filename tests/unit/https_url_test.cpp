// Addresses the HTTPS clients accept and the response head they read.
#include <gtest/gtest.h>

#include "util/https_url.h"

namespace qvx {
namespace {

TEST(HttpsUrl, Accepted) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    const char* target;
    const char* hostHeader;
  } cases[] = {
      {"https://dl.example.com", "dl.example.com", 443, "/", "dl.example.com"},
      {"https://dl.example.com/dl/x.exe?v=1#frag", "dl.example.com", 443, "/dl/x.exe?v=1",
       "dl.example.com"},
      {"https://127.0.0.1:8443/ipdb?ip=1.2.3.4", "127.0.0.1", 8443, "/ipdb?ip=1.2.3.4",
       "127.0.0.1:8443"},
      {"https://[::1]:9/a", "::1", 9, "/a", "[::1]:9"},
      {"https://h?q", "h", 443, "/?q", "h"},
  };
  for (const auto& c : cases) {
    auto u = parseHttpsUrl(c.url);
    // Must end the test on failure, as value() below needs a parsed address.
    ASSERT_TRUE(u.ok()) << c.url << ": " << u.error();
    EXPECT_EQ(u.value().host, c.host) << c.url;
    EXPECT_EQ(u.value().port, c.port) << c.url;
    EXPECT_EQ(u.value().target, c.target) << c.url;
    EXPECT_EQ(u.value().hostHeader, c.hostHeader) << c.url;
  }
}

// The scheme is matched in lower case only, and a port must be a number from 1 to 65535. Blanks
// and line breaks are refused because the target goes into the request head, where "\r\nX: 1"
// would become a header of its own.
TEST(HttpsUrl, Refused) {
  for (const char* url :
       {"http://h/", "HTTPS://h/", "https://", "https:///x", "https://u:p@h/", "https://h:0/",
        "https://h:70000/", "https://h:/", "https://h:8a/", "https://h/a b", "https://h/a\r\nX: 1",
        "https://h\r\n/", "https://[::1/", "https://[::1]x/", " https://h/"})
    EXPECT_FALSE(parseHttpsUrl(url).ok()) << url;
}

// A relative location keeps the base's host and port. "y.exe" replaces what follows the last
// slash, so /dl/x.exe?v=1 becomes /dl/y.exe without the old query. Other schemes are refused,
// which keeps a redirect from leaving HTTPS.
TEST(HttpsUrl, Redirects) {
  auto base = parseHttpsUrl("https://a.example:444/dl/x.exe?v=1").value();
  struct Case {
    const char* location;
    const char* expect;  // host:port target, or "" when refused
  } cases[] = {
      {"/other", "a.example:444 /other"},
      {"y.exe", "a.example:444 /dl/y.exe"},
      {"https://b.example/z", "b.example /z"},
      {"//c.example/w", "c.example /w"},
      {"http://b.example/z", ""},
      {"ftp://b.example/z", ""},
      {"/a b", ""},
  };
  for (const auto& c : cases) {
    auto r = redirectTarget(base, c.location);
    if (!*c.expect) {
      EXPECT_FALSE(r.ok()) << c.location;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.location << ": " << r.error();
    EXPECT_EQ(r.value().hostHeader + " " + r.value().target, c.expect) << c.location;
  }
}

// Encoding "&", "=" and "#" keeps a value from adding parameters or ending the query early.
TEST(HttpsUrl, PercentEncoding) {
  EXPECT_EQ(percentEncode("1.2.3.4"), "1.2.3.4");
  EXPECT_EQ(percentEncode("fe80::1"), "fe80%3A%3A1");
  EXPECT_EQ(percentEncode("1.2.3.4&x=y #\r\n"), "1.2.3.4%26x%3Dy%20%23%0D%0A");
}

// Field names are stored in lower case and values trimmed, so lookups must use lower case. The
// reason phrase may be absent, but one field line without a colon voids the whole head.
TEST(HttpHeadParse, StatusAndFields) {
  auto h = parseHttpHead("HTTP/1.1 302 Found\r\nLocation:  /x \r\nContent-LENGTH: 5\r\n\r\n");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 302);
  EXPECT_EQ(h->headers["location"], "/x");
  EXPECT_EQ(h->headers["content-length"], "5");
  EXPECT_EQ(parseHttpHead("HTTP/1.0 200\r\n\r\n")->status, 200);
  for (const char* bad : {"", "HTTP/2 200 OK\r\n\r\n", "HTTP/1.1 2000 OK\r\n\r\n",
                          "HTTP/1.1 abc OK\r\n\r\n", "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n"})
    EXPECT_FALSE(parseHttpHead(bad)) << bad;
}

}  // namespace
}  // namespace qvx
