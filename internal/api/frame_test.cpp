// The response envelopes, request-body decoding and the middlewares that
// run on every request, exercised in-process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/api/decode.h"
#include "internal/api/errors.h"
#include "internal/api/middleware.h"
#include "internal/platform/uuid.h"

namespace lw::api {
namespace {

using ::testing::HasSubstr;

// Builds the request in memory, so the tests need neither a server nor a socket.
http::Request newRequest(std::string_view method, std::string_view target, std::string body = {}) {
  auto r = http::Request::New(method, target, std::move(body));
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

// ---- Envelopes ----------------------------------------------------------------------

TEST(Envelope, SuccessWrapsAnyValueUnderData) {
  // Status 201 is used throughout to show that WriteJSON sends the status it is given. The null
  // case pins that "data" is present even when there is nothing to report.
  struct Case {
    Json data;
    std::string body;
  } cases[] = {
      {Json::array({1, "a"}), R"({"data":[1,"a"]})"},
      {Json(nullptr), R"({"data":null})"},
      {Json("text"), R"({"data":"text"})"},
      {Json(42), R"({"data":42})"},
      // Records keep their declared (insertion) order.
      {Json{{"zeta", 1}, {"alpha", 2}}, R"({"data":{"zeta":1,"alpha":2}})"},
  };
  for (const auto& c : cases) {
    http::Response w;
    WriteJSON(w, 201, c.data);
    EXPECT_EQ(w.Status(), 201);
    EXPECT_EQ(w.Headers().Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(w.Body(), c.body);
  }
}

TEST(Envelope, EscapesHTMLCharactersInStringsAndKeys) {
  http::Response w;
  WriteJSON(w, 200, Json{{"<k&>", "<script>alert('x')&</script>"}});
  EXPECT_EQ(w.Body(),
            R"({"data":{"\u003ck\u0026\u003e":"\u003cscript\u003ealert('x')\u0026\u003c/script\u003e"}})");
}

// Both a null and an empty object leave "details" out altogether. The last case inserts "zed"
// first and expects "abc" first: details are sorted, unlike success data, which keeps its
// insertion order.
TEST(Envelope, ErrorHasCodeMessageAndOnlyNonEmptyDetailsInAscendingOrder) {
  struct Case {
    Json details;
    std::string body;
  } cases[] = {
      {Json(), R"({"error":{"code":"forbidden","message":"no"}})"},
      {Json::object(), R"({"error":{"code":"forbidden","message":"no"}})"},
      {Json{{"zed", 1}, {"abc", "x"}}, R"({"error":{"code":"forbidden","message":"no","details":{"abc":"x","zed":1}}})"},
  };
  for (const auto& c : cases) {
    http::Response w;
    WriteError(w, 403, "forbidden", "no", c.details);
    EXPECT_EQ(w.Status(), 403);
    EXPECT_EQ(w.Headers().Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(w.Body(), c.body);
  }
}

TEST(Envelope, UnencodableValueGivesTheFallback500) {
  // Pins the exact length, so a stray newline or space in the constant is noticed.
  EXPECT_EQ(kFallbackErrorBody.size(), 69u);
  // JSON has no form for NaN or infinity. The bad value sits in an object inside a list, so a
  // check of the top level alone would miss it. The requested 200 must give way to 500, which
  // means that encoding has to succeed before the answer is settled.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    http::Response w;
    WriteJSON(w, 200, Json{{"list", Json::array({1, Json{{"v", bad}}})}});
    EXPECT_EQ(w.Status(), 500);
    EXPECT_EQ(w.Headers().Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(w.Body(), R"({"error":{"code":"internal_error","message":"internal server error"}})");
  }
  // The error path has the same way out: details that cannot be encoded turn the 422 into the
  // fallback 500.
  http::Response w;
  WriteError(w, 422, "bad", "bad", Json{{"v", std::nan("")}});
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.Body(), kFallbackErrorBody);
}

// ---- Body decoding ---------------------------------------------------------------------

struct inner {
  std::string name;
  static const FieldTable<inner>& jsonFields() {
    static const FieldTable<inner> t{Field("name", &inner::name)};
    return t;
  }
};

// Covers the kinds of field the decoder has to fill. The defaults "keep", 7 and {"x"} are
// deliberately not zero or empty, so a test can tell a field left alone from one that was reset.
struct sample {
  std::string text = "keep";
  int count = 7;
  bool flag = false;
  double ratio = 0;
  std::optional<int64_t> limit;
  std::vector<std::string> tags{"x"};
  inner nested;
  Json raw;
  uint8_t small = 0;
  std::vector<inner> items;
  static const FieldTable<sample>& jsonFields() {
    static const FieldTable<sample> t{
        Field("text", &sample::text),     Field("count", &sample::count), Field("flag", &sample::flag),
        Field("ratio", &sample::ratio),   Field("limit", &sample::limit), Field("tags", &sample::tags),
        Field("nested", &sample::nested), Field("raw", &sample::raw),     Field("small", &sample::small),
        Field("items", &sample::items)};
    return t;
  }
};

// A record with two fields whose names differ only in letter case.
struct twoCases {
  std::string lower;
  std::string upper;
  static const FieldTable<twoCases>& jsonFields() {
    static const FieldTable<twoCases> t{Field("id", &twoCases::lower), Field("ID", &twoCases::upper)};
    return t;
  }
};

// An Error converts to true when it holds a failure, so ASSERT_FALSE on this helper means that the
// body was accepted.
Error decodeBody(std::string body, sample& out) {
  http::Request r = newRequest("POST", "/x", std::move(body));
  http::Response w;
  return decodeJSONBody(w, r, out);
}

// The leading space and the text after the closing brace must both be tolerated, since decoding
// stops after the first value. 255 is the largest value a uint8_t holds; 256 is refused in a later
// test.
TEST(Decode, AcceptsTheFirstValueWithFieldsMatchedWithoutRegardToCase) {
  sample s;
  ASSERT_FALSE(decodeBody(R"( {"TEXT":"a<b","Count":-3,"flag":true,"ratio":1.5,"limit":9,"tags":["p","q"],)"
                          R"("nested":{"NAME":"n"},"raw":{"any":[1,{"x":null}]},"small":255} trailing garbage {)",
                          s));
  EXPECT_EQ(s.text, "a<b");
  EXPECT_EQ(s.count, -3);
  EXPECT_TRUE(s.flag);
  EXPECT_EQ(s.ratio, 1.5);
  EXPECT_EQ(s.limit, 9);
  EXPECT_EQ(s.tags, (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(s.nested.name, "n");
  EXPECT_EQ(platform::DumpJson(s.raw), R"({"any":[1,{"x":null}]})");
  EXPECT_EQ(s.small, 255);
}

TEST(Decode, NullLeavesPlainFieldsAndClearsOptionalsAndLists) {
  sample s;
  // Set beforehand, because clearing an optional that is already empty would prove nothing. The
  // default tag "x" does the same for the list.
  s.limit = 4;
  ASSERT_FALSE(decodeBody(R"({"text":null,"count":null,"limit":null,"tags":null,"nested":null})", s));
  EXPECT_EQ(s.text, "keep");
  EXPECT_EQ(s.count, 7);
  EXPECT_FALSE(s.limit.has_value());
  EXPECT_TRUE(s.tags.empty());
  // A bare null as the whole body is accepted too and leaves the record untouched.
  sample whole;
  ASSERT_FALSE(decodeBody("null", whole));
  EXPECT_EQ(whole.text, "keep");
}

// If names were matched by letter case folding alone, both keys would fall on the first entry,
// "id": lower would end as "lower" and upper would stay empty.
TEST(Decode, ExactNameWinsOverCaseFold) {
  http::Request r = newRequest("POST", "/x", R"({"ID":"upper","id":"lower"})");
  http::Response w;
  twoCases t;
  ASSERT_FALSE(decodeJSONBody(w, r, t));
  EXPECT_EQ(t.lower, "lower");
  EXPECT_EQ(t.upper, "upper");
}

// Each refusal names the field it is about, as a path from the top of the
// body, when it is about one.
TEST(Decode, RefusesMalformedAndMistypedBodies) {
  // The bodies share one status and message, and what varies is the field path. List positions
  // count from 0, so tags[1] is the second tag. 2147483648 is one more than a 32-bit int holds.
  struct Case {
    const char* body;
    const char* field;  // nullptr: the answer names none
  } bad[] = {
      {"", nullptr},                                           // empty
      {"   \n\t ", nullptr},                                   // blank
      {"{", nullptr},                                          // truncated
      {"{\"text\":\"a\",}", nullptr},                          // syntax
      {R"({"unknown":1})", "unknown"},                         // unknown field
      {R"({"nested":{"other":"x"}})", "nested.other"},         // unknown field of a nested record
      {R"({"text":5})", "text"},                               // wrong type
      {R"({"TEXT":5})", "text"},                               // named as declared
      {R"({"count":1.5})", "count"},                           // fraction into an integer
      {R"({"count":1e2})", "count"},                           // exponent form into an integer
      {R"({"count":2147483648})", "count"},                    // out of int range
      {R"({"small":256})", "small"},                           // out of uint8 range
      {R"({"small":-1})", "small"},                            // negative into unsigned
      {R"({"flag":"true"})", "flag"},                          // string for bool
      {R"({"tags":"a"})", "tags"},                             // scalar for list
      {R"({"tags":["a",1]})", "tags[1]"},                      // wrong element type
      {R"({"items":[{"name":"a"},{"name":2}]})", "items[1].name"},  // inside a list of records
      {R"({"items":[{"name":"a"},{"id":2}]})", "items[1].id"},  // unknown field inside a list
      {R"(["text"])", nullptr},                                // array for a record
      {R"("text")", nullptr},                                  // string for a record
  };
  for (const Case& c : bad) {
    sample s;
    // The error is rendered into a fresh response below, so the body compared is what
    // writeDecodeError alone produces.
    Error err = decodeBody(c.body, s);
    EXPECT_TRUE(err) << c.body;
    http::Response w;
    writeDecodeError(w, err);
    EXPECT_EQ(w.Status(), 400) << c.body;
    // Without a field the whole "details" member has to be missing, not present with an empty
    // name.
    const std::string details = c.field ? std::string(R"(,"details":{"field":")") + c.field + "\"}" : "";
    EXPECT_EQ(w.Body(),
              R"({"error":{"code":"invalid_request","message":"malformed body or unknown field")" + details + "}}")
        << c.body;
  }
}

// Both bodies are well-formed, so depth alone can decide. A parser that recurses without a limit
// could exhaust the stack on 100000 levels. The test leaves the exact limit open: 100 levels must
// pass and 100000 must not.
TEST(Decode, RefusesNestingBeyondTheDepthLimit) {
  std::string deep = R"({"raw":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  sample s;
  EXPECT_TRUE(decodeBody(deep, s));
  std::string ok = R"({"raw":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_FALSE(decodeBody(ok, s));
}

TEST(Decode, BodyLimitIsExactlyOneMebibyte) {
  // {"text":"xxx...x"} padded to the exact size.
  auto bodyOfSize = [](size_t n) { return R"({"text":")" + std::string(n - 11, 'x') + R"("})"; };
  // The text around the padding takes 9 + 2 = 11 bytes, so a size of 20 holds 9 letters. This
  // checks the helper itself, since an error of one byte there would make both limit tests below
  // meaningless.
  ASSERT_EQ(bodyOfSize(maxJSONBody).size(), maxJSONBody);
  sample s;
  EXPECT_FALSE(decodeBody(bodyOfSize(maxJSONBody), s));
  EXPECT_EQ(s.text.size(), maxJSONBody - 11);

  // One byte more must fail with its own error, answered as 413, and not with the 400 given for
  // malformed bodies.
  Error err = decodeBody(bodyOfSize(maxJSONBody + 1), s);
  ASSERT_TRUE(platform::Is(err, errBodyTooLarge));
  http::Response w;
  writeDecodeError(w, err);
  EXPECT_EQ(w.Status(), 413);
  EXPECT_EQ(w.Body(), R"({"error":{"code":"request_too_large","message":"request body too large"}})");

  // The server marks a body it did not read because of the route's limit.
  http::Request r = newRequest("POST", "/x");
  // The body is empty here, which would otherwise count as malformed, so the mark has to be looked
  // at before the content.
  r.SetBodyTooLarge(true);
  http::Response w2;
  EXPECT_TRUE(platform::Is(decodeJSONBody(w2, r, s), errBodyTooLarge));
}

// ---- Middlewares ----------------------------------------------------------------------

TEST(RequestIDMiddleware, KeepsAValidClientIDElseMakesAUUID) {
  // The cases sit on the edges of what is kept: 128 characters pass and 129 do not; "!" and "~"
  // are the first and last visible ASCII characters, with space and DEL just outside. Bytes above
  // ASCII are refused too, and an empty header is treated like a missing one.
  struct Case {
    std::optional<std::string> given;
    bool kept;
  } cases[] = {
      {"abc-123", true},
      {std::string(128, 'a'), true},
      {"!~", true},
      {std::string(129, 'a'), false},
      {"has space", false},
      {"tab\there", false},
      {"del\x7f", false},
      {"caf\xc3\xa9", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    http::Request r = newRequest("GET", "/x");
    if (c.given) r.MutableHeaders().Set("X-Request-Id", *c.given);
    http::Response w;
    std::string seen;
    // The inner handler records the id it finds in the context. Comparing it with the response
    // header shows that both carry the same id, whether it was kept or made.
    RequestID([&](http::Request& rr, http::Response&) { seen = RequestIDFrom(rr.Ctx()); })(r, w);
    std::string sent(w.Headers().Get("X-Request-Id"));
    EXPECT_EQ(seen, sent);
    if (c.kept) {
      EXPECT_EQ(sent, *c.given);
    } else {
      EXPECT_TRUE(platform::IsUUID(sent)) << sent;
      // Parsing and printing again gives the canonical form, so equality shows that the id was
      // already written that way.
      EXPECT_EQ(sent, platform::ParseUUID(sent)->String());  // canonical lower case
    }
  }
  // A context that did not pass through the middleware gives an empty id, not a failure.
  EXPECT_EQ(RequestIDFrom(platform::Context::Background()), "");
}

TEST(SecurityHeadersMiddleware, SetsTheFiveHeadersReplacingEarlierValues) {
  http::Request r = newRequest("GET", "/x");
  http::Response w;
  // A value set earlier and expected to vanish. Values must then list DENY alone; a middleware
  // that added instead of replaced would leave two entries.
  w.Headers().Add("X-Frame-Options", "SAMEORIGIN");
  SecurityHeaders([](http::Request&, http::Response& resp) { resp.WriteHeader(204); })(r, w);
  EXPECT_EQ(w.Headers().Values("X-Frame-Options"), (std::vector<std::string_view>{"DENY"}));
  EXPECT_EQ(w.Headers().Get("Strict-Transport-Security"), "max-age=63072000; includeSubDomains; preload");
  EXPECT_EQ(w.Headers().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.Headers().Get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(w.Headers().Get("Content-Security-Policy"), "default-src 'none'; frame-ancestors 'none'");
}

TEST(RecoverMiddleware, TurnsAnExceptionIntoALogged500AndLetsAbortPass) {
  std::vector<std::string> lines;
  platform::Logger logger = platform::log::NewTextLogger([&](std::string_view l) { lines.emplace_back(l); });
  // RequestID wraps Recover, so the id is already in the context when the exception is caught and
  // can appear in the log line. The other way round, the line could not name the request.
  http::Handler chain = RequestID(Recover(logger)([](http::Request&, http::Response&) {
    throw std::runtime_error("boom at step 3");
  }));
  http::Request r = newRequest("GET", "/x");
  r.MutableHeaders().Set("X-Request-Id", "req-77");
  http::Response w;
  chain(r, w);
  EXPECT_EQ(w.Status(), 500);
  // The exception's text goes to the log and stays out of the answer.
  EXPECT_EQ(w.Body(), R"({"error":{"code":"internal_error","message":"internal server error"}})");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("ERROR panic recovered request_id=req-77 panic=\"boom at step 3\""));

  // AbortHandler has to leave the middleware as an exception. The line count stays at 1 from the
  // first half, and status 0 shows that no answer was begun.
  http::Handler aborting = Recover(logger)([](http::Request&, http::Response&) { throw http::AbortHandler(); });
  http::Request r2 = newRequest("GET", "/x");
  http::Response w2;
  EXPECT_THROW(aborting(r2, w2), http::AbortHandler);
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(w2.Status(), 0);
}

}  // namespace
}  // namespace lw::api
