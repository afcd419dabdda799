// The helpers every handler shares: identifiers, time windows, integers,
// the caller's address, error tables and the refresh cookie.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/api/auth_handlers.h"
#include "internal/api/handlers.h"
#include "internal/api/ids.h"

namespace lw::api {
namespace {

// EXPECT is used because the fatal ASSERT macros do not compile in a function that returns a
// value.
http::Request newRequest(std::string_view target) {
  auto r = http::Request::New("GET", target);
  EXPECT_TRUE(r.has_value()) << target;
  return std::move(*r);
}

// The accepted texts all spell one UUID, which lets a single expected value serve the whole table.
// The refused ones each break one rule: a wrong prefix, 35 characters, an underscore for a hyphen,
// a "g" among the digits, or 32 characters ending in a hyphen.
TEST(IdentifierText, AcceptsTheFourUUIDFormsOnly) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"0b8f5c1e-7f0e-4d6c-9a51-1f3a2b4c5d6e", true},
      {"0B8F5C1E-7F0E-4D6C-9A51-1F3A2B4C5D6E", true},
      {"0b8f5c1e7f0e4d6c9a511f3a2b4c5d6e", true},
      {"{0b8f5c1e-7f0e-4d6c-9a51-1f3a2b4c5d6e}", true},
      {"x0b8f5c1e-7f0e-4d6c-9a51-1f3a2b4c5d6ey", true},  // the outer two are not examined
      {"urn:uuid:0b8f5c1e-7f0e-4d6c-9a51-1f3a2b4c5d6e", true},
      {"URN:UUID:0b8f5c1e-7f0e-4d6c-9a51-1f3a2b4c5d6e", true},
      {"urx:uuid:0b8f5c1e-7f0e-4d6c-9a51-1f3a2b4c5d6e", false},
      {"0b8f5c1e-7f0e-4d6c-9a51-1f3a2b4c5d6", false},
      {"0b8f5c1e-7f0e-4d6c-9a51_1f3a2b4c5d6e", false},
      {"0b8f5c1e-7f0e-4d6c-9a51-1f3a2b4c5d6g", false},
      {"0b8f5c1e7f0e4d6c9a511f3a2b4c5d6-", false},
      {"", false},
      {"42", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isUUIDText(c.text), c.ok) << c.text;

  // The same table now runs through parseUUIDParam, which must agree with isUUIDText and also
  // write the answer. The empty text is left to the loop above.
  for (const auto& c : cases) {
    if (c.text.empty()) continue;
    http::Request r = newRequest("/x");
    r.SetPathValue("id", c.text);
    http::Response w;
    auto id = parseUUIDParam(w, r);
    EXPECT_EQ(id.has_value(), c.ok) << c.text;
    if (id) {
      EXPECT_EQ(*id, "0b8f5c1e-7f0e-4d6c-9a51-1f3a2b4c5d6e");  // handed on in its canonical form
      // Status 0 means that nothing has been written, so the handler is still free to give its own
      // answer.
      EXPECT_EQ(w.Status(), 0);
    } else {
      EXPECT_EQ(w.Status(), 400);
      EXPECT_EQ(w.Body(), R"({"error":{"code":"invalid_id","message":"id must be a uuid"}})");
    }
  }
}

// Every accepted form reads as the canonical id; anything else as the nil
// UUID, which names nothing.
TEST(IdentifierText, IdsReadAsTheirCanonicalFormOrNil) {
  const std::string id = "5c704a78-ab55-4022-bd11-bbef4dfb8869";
  for (const std::string& form :
       {id, std::string("5C704A78-AB55-4022-BD11-BBEF4DFB8869"), std::string("5c704a78ab554022bd11bbef4dfb8869"),
        "{" + id + "}", "a" + id + "b", "URN:UUID:" + id}) {
    EXPECT_EQ(idOrNil(form), id) << form;
  }
  // In turn: empty text, a plain word, 37 characters, 35 characters, and the right length with
  // neither hyphens nor hexadecimal digits.
  for (const std::string& other : {std::string(), std::string("hq"), id + "0", id.substr(1), std::string(36, 'z')}) {
    EXPECT_EQ(idOrNil(other), nilUUID) << other;
  }
}

// The case with %2B02:00 shows that instants are compared: as text 10:00 comes after 09:00, but
// 10:00 at +02:00 is 08:00 UTC and so comes first. The half-second case shows that fractions
// count.
TEST(TimeWindow, NeedsBothEndsInOrder) {
  struct Case {
    std::string query;
    bool ok;
  } cases[] = {
      {"from=2024-05-01T10:00:00Z&to=2024-05-01T11:00:00Z", true},
      {"from=2024-05-01T10:00:00.5Z&to=2024-05-01T10:00:01Z", true},
      {"from=2024-05-01T10:00:00%2B02:00&to=2024-05-01T09:00:00Z", true},  // 08:00 UTC
      {"from=2024-05-01T10:00:00+02:00&to=2024-05-01T11:00:00Z", false},   // "+" reads as a blank
      {"from=2024-05-01T10:00:00Z&to=2024-05-01T10:00:00Z", false},        // equal instants
      {"from=2024-05-01T11:00:00Z&to=2024-05-01T10:00:00Z", false},
      {"from=2024-05-01T10:00:00Z", false},
      {"to=2024-05-01T10:00:00Z", false},
      {"from=&to=2024-05-01T10:00:00Z", false},
      {"from=yesterday&to=2024-05-01T10:00:00Z", false},
  };
  for (const auto& c : cases) {
    auto win = parseWindow(http::Values::Parse(c.query));
    EXPECT_EQ(win.has_value(), c.ok) << c.query;
  }
  // The loop above checks acceptance alone; this checks the value, with the offset worked into
  // UTC. ASSERT stops the test before an empty window could be dereferenced.
  auto win = parseWindow(http::Values::Parse("from=2024-05-01T10:00:00%2B02:00&to=2024-05-01T09:00:00Z"));
  ASSERT_TRUE(win);
  EXPECT_EQ(platform::FormatRFC3339(win->first), "2024-05-01T08:00:00Z");

  // parseWindow writes no answer itself, so the 422 is tested on its own.
  http::Response w;
  windowInvalid(w);
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(w.Body(),
            R"({"error":{"code":"window_invalid","message":"from and to must be RFC3339 with from before to"}})");
}

TEST(TimeParam, EmptyIsNoBoundAndGarbageFails) {
  EXPECT_TRUE(parseTimeParam("").ok);
  // Empty text is a success without a time, so a caller must look at ok first and then at time.
  EXPECT_FALSE(parseTimeParam("").time.has_value());
  auto t = parseTimeParam("2024-05-01T10:00:00Z");
  EXPECT_TRUE(t.ok);
  EXPECT_TRUE(t.time.has_value());
  // A date without a time of day is not a full RFC 3339 timestamp.
  EXPECT_FALSE(parseTimeParam("2024-05-01").ok);
}

// The pair around INT64_MAX pins the overflow rule: 9223372036854775807 parses and the next
// integer does not. "0x10" fails because parsing reads the 0 and stops at the x, and blanks fail
// on either side because none are skipped. A lone "+" is empty once its sign is removed.
TEST(IntegerParam, ParsesSignedDecimalsOnly) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},   {"50", 50},  {"+7", 7},   {"-3", -3}, {"10000", 10000}, {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt}, {"1.5", std::nullopt}, {" 5", std::nullopt}, {"5 ", std::nullopt},
      {"+-5", std::nullopt}, {"+", std::nullopt}, {"abc", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseIntParam(c.text), c.want) << c.text;

  http::Request bad = newRequest("/x?limit=ten");
  http::Response w;
  EXPECT_FALSE(parseLimit(w, bad).has_value());
  EXPECT_EQ(w.Body(), R"({"error":{"code":"invalid_argument","message":"limit must be an integer"}})");
  http::Request none = newRequest("/x");
  http::Response w2;
  // Comparing the optional with 0 also requires it to hold a value, so an absent limit is told
  // apart from a refused one.
  EXPECT_EQ(parseLimit(w2, none), 0);
  EXPECT_EQ(w2.Status(), 0);
}

// An address without a port gives empty text, and so does an IPv6 address without brackets, where
// the colon before a port could not be told from the others.
TEST(ClientAddress, IsTheHostOfThePeerAddress) {
  struct Case {
    std::string remote;
    std::string ip;
  } cases[] = {
      {"192.0.2.7:51000", "192.0.2.7"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"[::1]:80", "::1"},
      {"192.0.2.7", ""},
      {"", ""},
      {"2001:db8::1", ""},
  };
  for (const auto& c : cases) {
    http::Request r = newRequest("/x");
    r.SetRemoteAddr(c.remote);
    EXPECT_EQ(clientIP(r), c.ip) << c.remote;
    auth::Principal p{.user_id = "u1", .tenant_id = "t1"};
    // The actor is built even when the address cannot be split: the user id is kept and ip is
    // empty.
    camera::Actor a = actorFrom(r, p);
    EXPECT_EQ(a.user_id, "u1");
    EXPECT_EQ(a.ip, c.ip);
  }
}

TEST(TenantCheck, ComparesTenantIdsByteForByte) {
  auth::Principal p{.tenant_id = "0b8f5c1e-7f0e-4d6c-9a51-1f3a2b4c5d6e"};
  // An Error that tests false means success, so this is the case where the tenants match.
  EXPECT_FALSE(EnforceTenant(p, "0b8f5c1e-7f0e-4d6c-9a51-1f3a2b4c5d6e"));
  // The same UUID in capitals is refused: EnforceTenant does not bring ids to one form, so both
  // sides must already be spelled alike.
  EXPECT_EQ(EnforceTenant(p, "0B8F5C1E-7F0E-4D6C-9A51-1F3A2B4C5D6E"), ErrCrossTenant);
  EXPECT_EQ(EnforceTenant(p, ""), ErrCrossTenant);
}

// notFound stands in the table twice, and its 404 shows that the first line wins over the 410. The
// wrapped and the joined error show that the match looks inside an error. The last case has the
// same text as notFound but is another object, so it falls through to the 500.
TEST(ErrorTable, FirstMatchThroughWrappingWinsElseTheFallback) {
  const Error notFound = Error::New("thing not found");
  const Error invalid = Error::New("invalid thing");
  const errorAnswer table[] = {
      {&notFound, 404, "not_found", "no such thing"},
      {&invalid, 422, "validation_failed", "bad thing"},
      {&notFound, 410, "gone", "never reached"},
  };
  struct Case {
    Error err;
    int status;
    std::string body;
  } cases[] = {
      {notFound, 404, R"({"error":{"code":"not_found","message":"no such thing"}})"},
      {platform::Errorf("loading: %w", invalid), 422, R"({"error":{"code":"validation_failed","message":"bad thing"}})"},
      {platform::Join({Error::New("x"), notFound}), 404, R"({"error":{"code":"not_found","message":"no such thing"}})"},
      {Error::New("thing not found"), 500, R"({"error":{"code":"internal_error","message":"internal server error"}})"},
  };
  for (const auto& c : cases) {
    http::Response w;
    writeMappedError(w, c.err, table, internalErrorAnswer);
    EXPECT_EQ(w.Status(), c.status) << c.err.message();
    EXPECT_EQ(w.Body(), c.body);
  }
}

// Setting and then clearing leaves two Set-Cookie values in call order; the second does not
// replace the first. Browsers accept the __Host- prefix only with Secure, Path=/ and no Domain, so
// losing one of these attributes would make them drop the cookie. Max-Age=0 makes them delete it.
TEST(RefreshCookie, SetAndClearWriteTheAttributesInOrder) {
  http::Response w;
  setRefreshCookie(w, "tok_EN-123");
  clearRefreshCookie(w);
  EXPECT_THAT(w.Headers().Values("Set-Cookie"),
              ::testing::ElementsAre("__Host-lw_refresh=tok_EN-123; Path=/; HttpOnly; Secure; SameSite=Strict",
                                     "__Host-lw_refresh=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict"));
}

// A value with a backslash is passed over and the search goes on, so "good" is found after it. An
// empty value still counts as a cookie and gives empty text, not nullopt. Blanks around the name
// are dropped, and so are the quotes around a value.
TEST(RefreshCookie, ReadsTheFirstUsableCookieOfThatName) {
  struct Case {
    std::vector<std::string> headers;
    std::optional<std::string> want;
  } cases[] = {
      {{}, std::nullopt},
      {{"other=1"}, std::nullopt},
      {{"__Host-lw_refresh=abc"}, "abc"},
      {{"a=1; __Host-lw_refresh=abc; __Host-lw_refresh=def"}, "abc"},
      {{"a=1", " __Host-lw_refresh =\"q-1\" "}, "q-1"},
      {{"__Host-lw_refresh= \"q-1\""}, std::nullopt},  // a blank before the quotes is part of the value
      {{"__Host-lw_refresh=bad\\value; __Host-lw_refresh=good"}, "good"},
      {{"__Host-lw_refresh="}, ""},
      {{"__host-lw_refresh=abc"}, std::nullopt},  // names are case-sensitive
  };
  for (const auto& c : cases) {
    http::Request r = newRequest("/x");
    // Add keeps each text as a separate Cookie header, so the case with two entries checks that
    // the search goes on past the first header.
    for (const auto& h : c.headers) r.MutableHeaders().Add("Cookie", h);
    EXPECT_EQ(requestCookie(r, refreshCookieName), c.want) << ::testing::PrintToString(c.headers);
  }
}

}  // namespace
}  // namespace lw::api
