/*
 * These tests pin down URL::parse. It keeps every component as written, including scheme and host
 * case, port text and percent escapes, and decodes only through path(). An empty component is told
 * apart from a missing one by whether its delimiter appears. Malformed text is refused outright
 * instead of being repaired, and percentDecode is checked on broken escapes.
 */
#include "core/url.h"

#include <gtest/gtest.h>

namespace vz {
namespace {

TEST(URLTest, KeepsEveryComponentAsWritten) {
  // The port text "0443" gives the number 443, while absoluteString returns the input unchanged.
  const auto url = URL::parse("HTTPS://us%65r:pw@API.Example.test:0443/a%2Fb/c?x=1&y=#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "HTTPS");
  EXPECT_EQ(url->user(), "us%65r");
  EXPECT_EQ(url->password(), "pw");
  EXPECT_EQ(url->host(), "API.Example.test");
  EXPECT_EQ(url->port(), 443);
  EXPECT_EQ(url->percentEncodedPath(), "/a%2Fb/c");
  // path() decodes "%2F", so "/a%2Fb/c" becomes "/a/b/c"; percentEncodedPath keeps the difference.
  EXPECT_EQ(url->path(), "/a/b/c");
  EXPECT_EQ(url->query(), "x=1&y=");
  EXPECT_EQ(url->fragment(), "frag");
  EXPECT_EQ(url->absoluteString(), "HTTPS://us%65r:pw@API.Example.test:0443/a%2Fb/c?x=1&y=#frag");
}

// "@" gives an empty user, ":" with no digits gives no port, and "?" and "#" give empty query and
// fragment. Without those delimiters, each component is nullopt.
TEST(URLTest, EmptyComponentsArePresentWhenTheirDelimiterIs) {
  const auto url = URL::parse("https://@host:/?#");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->user(), "");
  EXPECT_EQ(url->password(), std::nullopt);
  EXPECT_EQ(url->host(), "host");
  EXPECT_EQ(url->port(), std::nullopt);
  EXPECT_EQ(url->path(), "/");
  EXPECT_EQ(url->query(), "");
  EXPECT_EQ(url->fragment(), "");

  const auto bare = URL::parse("https://host");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->path(), "");
  EXPECT_EQ(bare->query(), std::nullopt);
  EXPECT_EQ(bare->fragment(), std::nullopt);
  EXPECT_EQ(bare->user(), std::nullopt);
}

// Dot segments stay in the path, so any resolution is left to the caller.
TEST(URLTest, DotSegmentsAreNotResolved) {
  const auto url = URL::parse("https://h/a/./b/../c");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->path(), "/a/./b/../c");
}

// The user information ends at the first "@", so the text before it is not the host.
TEST(URLTest, UserInformationEndsAtTheFirstAt) {
  const auto url = URL::parse("https://api.example.test@evil.test/x");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->user(), "api.example.test");
  EXPECT_EQ(url->host(), "evil.test");
}

TEST(URLTest, HostlessForms) {
  for (const char* text : {"mailto:someone", "https:/api/v1/me", "https:///api/v1/me"}) {
    const auto url = URL::parse(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(url->host(), std::nullopt) << text;
  }
  const auto ipv6 = URL::parse("https://[::1]:8443/");
  ASSERT_TRUE(ipv6);
  EXPECT_EQ(ipv6->host(), "[::1]");
  EXPECT_EQ(ipv6->port(), 8443);
}

// Each case makes parse return an empty result; 65536 is one above the largest port.
TEST(URLTest, RefusesMalformedText) {
  for (const char* text : {
           "",
           "/api/v1/me",          // relative reference
           "api/v1:x",            // scheme with "/"
           "1https://h/",         // scheme starts with a digit
           "://h/",               // empty scheme
           "https://h/a b",       // space
           "https://h/a\\b",      // backslash
           "https://h/%",         // truncated escape
           "https://h/%4",        // truncated escape
           "https://h/%zz",       // not hex
           "https://h/\xc3\xa9",  // non-ASCII
           "https://h:65536/",    // port out of range
           "https://h:44a/",      // port not a number
           "https://h:-1/",       // signed port
           "https://a@b@h/",      // two "@"
           "https://h/#a#b",      // two "#"
           "https://h/[x]",       // brackets outside a host
           "https://[::1/",       // unclosed IP literal
           "https://[::1]x/",     // junk after IP literal
           "https://[zz]/",       // not an IP literal
           "https://h\t/",        // control character
       }) {
    EXPECT_FALSE(URL::parse(text)) << text;
  }
}

// Valid escapes are decoded, while a trailing "%" and "%4g" stay literal. "%00" yields one zero
// byte rather than ending the string.
TEST(URLTest, PercentDecodeLeavesBrokenEscapesAlone) {
  EXPECT_EQ(percentDecode("%41%2f%"), "A/%");
  EXPECT_EQ(percentDecode("%4g"), "%4g");
  EXPECT_EQ(percentDecode("%00").size(), 1u);
}

}  // namespace
}  // namespace vz
