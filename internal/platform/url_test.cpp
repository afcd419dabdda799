#include "internal/platform/url.h"

#include <gtest/gtest.h>

#include "internal/platform/netaddr.h"

namespace lw::platform {
namespace {

// Every printable special character, a non-ASCII one and a tab.
const std::string kSpecials = " ?&=#+%!<>#\"{}|\\^[]`\u263a\t:/@$'()*,;";

TEST(URLEscape, QueryAndPathComponents) {
  struct Case {
    std::string in, query, segment;
  } cases[] = {
      {"", "", ""},
      {"abc-_.~XYZ019", "abc-_.~XYZ019", "abc-_.~XYZ019"},
      {"one two", "one+two", "one%20two"},
      {"10%", "10%25", "10%25"},
      {"a/b", "a%2Fb", "a%2Fb"},
      {"abc+def", "abc%2Bdef", "abc+def"},
      {kSpecials,
       "+%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09%3A%2F%40%24%27%28%29%2A%2C%3B",
       "%20%3F&=%23+%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09:%2F@$%27%28%29%2A%2C%3B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.segment) << c.in;
    auto back = QueryUnescape(QueryEscape(c.in));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.in);
  }
}

TEST(URLEscape, WholePathAndUserInfo) {
  EXPECT_EQ(EscapePath("/a b/c?d#e%"), "/a%20b/c%3Fd%23e%25");
  EXPECT_EQ(EscapePath("/x:@&=+$,;/"), "/x:@&=+$,;/");
  EXPECT_EQ(EscapePath("*"), "*");
  EXPECT_EQ(EscapePath("/\u00e9t\u00e9"), "/%C3%A9t%C3%A9");

  EXPECT_EQ(EscapeUserInfo("app", "p@ss:w/rd? #%"), "app:p%40ss%3Aw%2Frd%3F%20%23%25");
  EXPECT_EQ(EscapeUserInfo("a;&=+$,", ""), "a;&=+$,:");
  EXPECT_EQ(EscapeUserInfo("x!*'()"), "x%21%2A%27%28%29");
}

TEST(URLEscape, QueryUnescape) {
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"", "", ""},
      {"1%41", "1A", ""},
      {"1%41%42%43", "1ABC", ""},
      {"%4a%6F", "Jo", ""},
      {"a+b%20c", "a b c", ""},
      {"%", "", R"(invalid URL escape "%")"},
      {"%a", "", R"(invalid URL escape "%a")"},
      {"%1", "", R"(invalid URL escape "%1")"},
      {"123%45%6", "", R"(invalid URL escape "%6")"},
      {"%zzzzz", "", R"(invalid URL escape "%zz")"},
      {"ok%41 then %g1", "", R"(invalid URL escape "%g1")"},
  };
  for (const auto& c : cases) {
    auto got = QueryUnescape(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), c.err) << c.in;
    }
  }
}

TEST(ParseURL, Fields) {
  struct Case {
    std::string in;
    URL want;
    std::string string;  // String(); empty means the input itself
  };
  auto make = [](auto fill) {
    URL u;
    fill(u);
    return u;
  };
  const Case cases[] = {
      {"http://www.google.com", make([](URL& u) { u.scheme = "http", u.host = "www.google.com"; }), ""},
      {"http://www.google.com/file%20one%26two",
       make([](URL& u) {
         u.scheme = "http", u.host = "www.google.com", u.path = "/file one&two", u.raw_path = "/file%20one%26two";
       }),
       ""},
      {"ftp://john%20doe@www.google.com/",
       make([](URL& u) {
         u.scheme = "ftp", u.has_user = true, u.user = "john doe", u.host = "www.google.com", u.path = "/";
       }),
       ""},
      {"http://www.google.com/?", make([](URL& u) {
         u.scheme = "http", u.host = "www.google.com", u.path = "/", u.force_query = true;
       }),
       ""},
      {"http://www.google.com/a%20b?q=c+d?",
       make([](URL& u) {
         u.scheme = "http", u.host = "www.google.com", u.path = "/a b", u.raw_query = "q=c+d?";
       }),
       ""},
      {"HTTP:www.google.com/?q=go", make([](URL& u) {
         u.scheme = "http", u.opaque = "www.google.com/", u.raw_query = "q=go";
       }),
       "http:www.google.com/?q=go"},
      {"mailto:/webmaster@golang.org", make([](URL& u) {
         u.scheme = "mailto", u.path = "/webmaster@golang.org", u.omit_host = true;
       }),
       ""},
      {"//user@foo/path?a=b", make([](URL& u) {
         u.has_user = true, u.user = "user", u.host = "foo", u.path = "/path", u.raw_query = "a=b";
       }),
       ""},
      {"///threeslashes", make([](URL& u) { u.path = "///threeslashes"; }), ""},
      {"http://j@ne:p@ssword@google.com/p@th?q=@go",
       make([](URL& u) {
         u.scheme = "http", u.has_user = true, u.user = "j@ne", u.has_password = true, u.password = "p@ssword",
         u.host = "google.com", u.path = "/p@th", u.raw_query = "q=@go";
       }),
       "http://j%40ne:p%40ssword@google.com/p@th?q=@go"},
      {"http://%3Fam:pa%3Fsword@google.com", make([](URL& u) {
         u.scheme = "http", u.has_user = true, u.user = "?am", u.has_password = true, u.password = "pa?sword",
         u.host = "google.com";
       }),
       ""},
      {"postgres://app:@db:5432/vms", make([](URL& u) {
         u.scheme = "postgres", u.has_user = true, u.user = "app", u.has_password = true, u.host = "db:5432",
         u.path = "/vms";
       }),
       ""},
      {"http://www.google.com/?q=go+language#foo%26bar",
       make([](URL& u) {
         u.scheme = "http", u.host = "www.google.com", u.path = "/", u.raw_query = "q=go+language",
         u.fragment = "foo&bar", u.raw_fragment = "foo%26bar";
       }),
       ""},
      {"file:///home/adg/rabbits", make([](URL& u) { u.scheme = "file", u.path = "/home/adg/rabbits"; }), ""},
      {"http://[fe80::1%25en0]:8080/", make([](URL& u) {
         u.scheme = "http", u.host = "[fe80::1%en0]:8080", u.path = "/";
       }),
       ""},
      {"http://[fe80::1%25%65%6e%301-._~]/", make([](URL& u) {
         u.scheme = "http", u.host = "[fe80::1%en01-._~]", u.path = "/";
       }),
       "http://[fe80::1%25en01-._~]/"},
      {"http://rest.rsc.io/foo%2fbar/baz%2Fquux?alt=media",
       make([](URL& u) {
         u.scheme = "http", u.host = "rest.rsc.io", u.path = "/foo/bar/baz/quux",
         u.raw_path = "/foo%2fbar/baz%2Fquux", u.raw_query = "alt=media";
       }),
       ""},
      {"scheme://!$&'()*+,;=hello!:1/path", make([](URL& u) {
         u.scheme = "scheme", u.host = "!$&'()*+,;=hello!:1", u.path = "/path";
       }),
       ""},
      {"http://host/!$&'()*+,;=:@[hello]", make([](URL& u) {
         u.scheme = "http", u.host = "host", u.path = "/!$&'()*+,;=:@[hello]", u.raw_path = "/!$&'()*+,;=:@[hello]";
       }),
       ""},
      {"http://192.168.0.2:/foo", make([](URL& u) { u.scheme = "http", u.host = "192.168.0.2:", u.path = "/foo"; }),
       ""},
      {"tcp://[2020::2020:20:2020:2020%25Windows%20Loves%20Spaces]:2020", make([](URL& u) {
         u.scheme = "tcp", u.host = "[2020::2020:20:2020:2020%Windows Loves Spaces]:2020";
       }),
       ""},
      {"magnet:?xt=urn:btih:c12fe1", make([](URL& u) { u.scheme = "magnet", u.raw_query = "xt=urn:btih:c12fe1"; }),
       ""},
      {"a/b/c", make([](URL& u) { u.path = "a/b/c"; }), ""},
      {"*", make([](URL& u) { u.path = "*"; }), ""},
  };
  for (const auto& c : cases) {
    auto got = ParseURL(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    const URL& u = *got;
    const URL& w = c.want;
    EXPECT_EQ(u.scheme, w.scheme) << c.in;
    EXPECT_EQ(u.opaque, w.opaque) << c.in;
    EXPECT_EQ(u.has_user, w.has_user) << c.in;
    EXPECT_EQ(u.user, w.user) << c.in;
    EXPECT_EQ(u.has_password, w.has_password) << c.in;
    EXPECT_EQ(u.password, w.password) << c.in;
    EXPECT_EQ(u.host, w.host) << c.in;
    EXPECT_EQ(u.path, w.path) << c.in;
    EXPECT_EQ(u.raw_path, w.raw_path) << c.in;
    EXPECT_EQ(u.omit_host, w.omit_host) << c.in;
    EXPECT_EQ(u.force_query, w.force_query) << c.in;
    EXPECT_EQ(u.raw_query, w.raw_query) << c.in;
    EXPECT_EQ(u.fragment, w.fragment) << c.in;
    EXPECT_EQ(u.raw_fragment, w.raw_fragment) << c.in;
    EXPECT_EQ(u.String(), c.string.empty() ? c.in : c.string) << c.in;
  }
}

TEST(ParseURL, Errors) {
  struct Case {
    std::string in, err;
  } cases[] = {
      {"http://[::1]:namedport", R"(parse "http://[::1]:namedport": invalid port ":namedport" after host)"},
      {"http://x:namedport/", R"(parse "http://x:namedport/": invalid port ":namedport" after host)"},
      {"http://[::1]a", R"(parse "http://[::1]a": invalid port "a" after host)"},
      {"http://[fe80::1", R"(parse "http://[fe80::1": missing ']' in host)"},
      {"http://[fe80::1%en0]/", R"(parse "http://[fe80::1%en0]/": invalid URL escape "%en")"},
      {"http://%41:8080/", R"(parse "http://%41:8080/": invalid URL escape "%41")"},
      {"http://a b.com/", R"(parse "http://a b.com/": invalid character " " in host name)"},
      {"http://us er@host/", R"(parse "http://us er@host/": net/url: invalid userinfo)"},
      {"http://u:%zz@host/", R"(parse "http://u:%zz@host/": invalid URL escape "%zz")"},
      {"cache_object:foo/bar", R"(parse "cache_object:foo/bar": first path segment in URL cannot contain colon)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"http://foo\x7f.com/", R"(parse "http://foo\x7f.com/": net/url: invalid control character in URL)"},
      {"http://h/a\nb", R"(parse "http://h/a\nb": net/url: invalid control character in URL)"},
      {"%", R"(parse "%": invalid URL escape "%")"},
      // A bad fragment names the whole text.
      {"http://h/#%zz", R"(parse "http://h/#%zz": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    auto got = ParseURL(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.err);
  }
}

TEST(ParseURL, HostnameAndPort) {
  struct Case {
    std::string host, hostname, port;
  } cases[] = {
      {"localhost:8080", "localhost", "8080"},
      {"localhost", "localhost", ""},
      {"localhost:", "localhost", ""},
      {"[1:2::3]:8080", "1:2::3", "8080"},
      {"[::1]", "::1", ""},
      {"[::1]:", "::1", ""},
      {"", "", ""},
      // Invalid hosts still split into one of the four shapes.
      {"[google.com]:80", "google.com", "80"},
      {"google.com]:80", "google.com]", "80"},
      {"google.com:80_invalid_port", "google.com:80_invalid_port", ""},
      {"[::1]extra]:80", "::1]extra", "80"},
  };
  for (const auto& c : cases) {
    URL u;
    u.host = c.host;
    EXPECT_EQ(u.Hostname(), c.hostname) << c.host;
    EXPECT_EQ(u.Port(), c.port) << c.host;
  }
  auto u = ParseURL("rtsp://admin:pw@[fd00::5]:554/stream1");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Hostname(), "fd00::5");
  EXPECT_EQ(u->Port(), "554");
}

TEST(HostPort, Split) {
  struct Case {
    std::string in, host, port, err;
  } cases[] = {
      {"localhost:http", "localhost", "http", ""},
      {"localhost%lo0:80", "localhost%lo0", "80", ""},
      {"[localhost%lo0]:80", "localhost%lo0", "80", ""},
      {"127.0.0.1:80", "127.0.0.1", "80", ""},
      {"[::1]:80", "::1", "80", ""},
      {"[::1%lo0]:http", "::1%lo0", "http", ""},
      {":80", "", "80", ""},
      {"golang.org:", "golang.org", "", ""},
      {"[::1]:", "::1", "", ""},
      {"golang.org:https%foo", "golang.org", "https%foo", ""},
      {"golang.org", "", "", "address golang.org: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[fe80::1%lo0]", "", "", "address [fe80::1%lo0]: missing port in address"},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"fe80::1%lo0:80", "", "", "address fe80::1%lo0:80: too many colons in address"},
      {"[foo:bar]", "", "", "address [foo:bar]: missing port in address"},
      {"[foo]bar:baz", "", "", "address [foo]bar:baz: missing port in address"},
      {"[foo]:[bar]:baz", "", "", "address [foo]:[bar]:baz: too many colons in address"},
      {"[foo]:[bar]baz", "", "", "address [foo]:[bar]baz: unexpected '[' in address"},
      {"foo[bar]:baz", "", "", "address foo[bar]:baz: unexpected '[' in address"},
      {"foo]bar:baz", "", "", "address foo]bar:baz: unexpected ']' in address"},
      {"[foo:bar:baz", "", "", "address [foo:bar:baz: missing ']' in address"},
  };
  for (const auto& c : cases) {
    auto got = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(got->host, c.host) << c.in;
      EXPECT_EQ(got->port, c.port) << c.in;
      if ((c.in[0] == '[') == (c.host.find(':') != std::string::npos)) {
        EXPECT_EQ(JoinHostPort(got->host, got->port), c.in) << c.in;
      }
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

TEST(HostPort, Join) {
  EXPECT_EQ(JoinHostPort("", "0"), ":0");
  EXPECT_EQ(JoinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("::1%lo0", "80"), "[::1%lo0]:80");
  EXPECT_EQ(JoinHostPort("localhost%lo0", "80"), "localhost%lo0:80");
}

}  // namespace
}  // namespace lw::platform
