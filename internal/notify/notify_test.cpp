// The alarm JSON body, the e-mail text, the back-off and the Web Push
// cryptography (against the worked example of the message encryption RFC).
#include <gtest/gtest.h>

#include "internal/notify/notify.h"
#include "internal/platform/crypto.h"
#include "internal/platform/encoding.h"

namespace lw::notify {
namespace {

using namespace std::chrono_literals;

// Checks the parts of notification that need neither a database nor a network: the text of the
// alarm body and e-mail, the retry delays, and the push encryption and token. The body and e-mail
// are compared whole, so a changed key order, label or line break fails here. Encryption takes its
// scalar and salt as arguments, which makes its output reproducible. The token test generates a
// key pair, so it decodes the token and checks its parts instead. b64 dereferences the decoder's
// result unchecked and therefore suits only input known to decode.
std::string b64(std::string_view s) { return *platform::Base64RawURLDecode(s); }

TEST(BuildPayload, KeysOrderEscapesAndMetadata) {
  // The offset and the fraction are deliberate: 14:00:00.750 at +02:00 must come out as 12:00:00Z,
  // converted to UTC with the 750 ms dropped.
  PayloadInput in{.AlarmID = "a1",
                  .TenantID = "t1",
                  .State = "active",
                  .Trigger = "raised",
                  .Priority = 50,
                  .RaisedAt = *platform::ParseRFC3339("2026-06-01T14:00:00.750+02:00"),
                  .EventCount = 1};
  EXPECT_EQ(BuildPayload(in),
            R"({"alarm_id":"a1","tenant_id":"t1","camera_id":"","rule_id":"","state":"active","trigger":"raised",)"
            R"("priority":50,"raised_at":"2026-06-01T12:00:00Z","event_count":1})");
  // The text null counts as no metadata, so the key is left out instead of appearing with a null
  // value.
  in.Metadata = "null";
  EXPECT_EQ(BuildPayload(in).find("metadata"), std::string::npos);
  in.Metadata = R"({"source": "<motion> & co", "x": "a\u2028b"})";
  std::string body = BuildPayload(in);
  EXPECT_NE(body.find(R"("metadata":{"source":"\u003cmotion\u003e \u0026 co","x":"a\u2028b"})"), std::string::npos)
      << body;
  in.Metadata = "{not json";
  EXPECT_EQ(BuildPayload(in), "");
}

TEST(BuildEmail, VerbSubjectAndStoredBody) {
  PayloadInput in{.AlarmID = "a1", .CameraID = "c1", .State = "escalated", .Trigger = "escalated", .Priority = 50,
                  .RaisedAt = *platform::ParseRFC3339("2026-06-01T12:00:00Z"), .EventCount = 3};
  EmailBody m = BuildEmail(in);
  EXPECT_EQ(m.Subject, "LumenWard alarm ESCALATED (priority 50)");
  EXPECT_EQ(m.Text,
            "An alarm was ESCALATED.\n\nAlarm: a1\nCamera: c1\nState: escalated\nPriority: 50\n"
            "Raised at: 2026-06-01T12:00:00Z\nEvent count: 3\n");
  // The state is still "escalated" here, which shows that the verb follows the trigger alone and
  // that an unknown trigger reads as raised.
  in.Trigger = "other";
  EXPECT_EQ(BuildEmail(in).Subject, "LumenWard alarm raised (priority 50)");

  // The stored form of the body (blanks after colons) reads back the same.
  EmailBody stored = BuildEmailFromPayload(
      R"({"state": "escalated", "alarm_id": "a1", "priority": 50, "rule_id": "", "trigger": "escalated", )"
      R"("camera_id": "c1", "raised_at": "2026-06-01T12:00:00Z", "event_count": 3})");
  EXPECT_EQ(stored.Subject, m.Subject);
  EXPECT_EQ(stored.Text, m.Text);
  // Text that does not parse still gives a complete e-mail made of defaults: the verb raised,
  // priority 0 and the zero time.
  EmailBody junk = BuildEmailFromPayload("not json");
  EXPECT_EQ(junk.Subject, "LumenWard alarm raised (priority 0)");
  EXPECT_NE(junk.Text.find("Raised at: 0001-01-01T00:00:00Z\n"), std::string::npos) << junk.Text;
}

TEST(Dispatcher, BackoffDoublesUpToTheCeiling) {
  // Null pool and box are enough, because construction starts nothing and the delay depends only
  // on the settings. The empty Config shows the defaults.
  auto d = NewDispatcher(nullptr, nullptr, egress::Policy{}, Config{}, PushOptions{});
  EXPECT_EQ(d->config().Interval, 15s);
  EXPECT_EQ(d->config().BatchSize, 100);
  // The delay is 30 s doubled for each attempt after the first: 30, 60, 120, then 240 s at attempt
  // 4.
  EXPECT_EQ(d->backoff(1), 30s);
  EXPECT_EQ(d->backoff(2), 60s);
  EXPECT_EQ(d->backoff(4), 240s);
  EXPECT_EQ(d->backoff(40), 1h);
  // Doubling this often would overflow any integer duration, so the ceiling has to hold for huge
  // counts too.
  EXPECT_EQ(d->backoff(1000000), 1h);
  auto e = NewDispatcher(nullptr, nullptr, egress::Policy{}, Config{.BackoffBase = 10min, .BackoffMax = 15min},
                         PushOptions{});
  // The second delay would be 20 min, so it is cut to the 15 min ceiling and stays there.
  EXPECT_EQ(e->backoff(1), 10min);
  EXPECT_EQ(e->backoff(2), 15min);
  EXPECT_EQ(e->backoff(3), 15min);
}

TEST(WebPush, ReproducesTheWorkedExampleOfTheEncryptionRFC) {
  // The 41-byte text gives 144 bytes: an 86-byte header, the text, one delimiter byte and a
  // 16-byte tag.
  auto body = EncryptPushMessage(
      "When I grow up, I want to be a watermelon",
      b64("BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4"),
      b64("BTBZMqHH6r4Tts7J_aSIgg"), b64("yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw"),
      b64("DGv6ra1nlYgDCS1FRnbzlw"));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(platform::Base64RawURLEncode(*body),
            "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK"
            "6PBru3jl7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN");
  // The scalar and salt are valid, so the refusal comes from the receiver's point, which is not 65
  // bytes long.
  EXPECT_FALSE(EncryptPushMessage("x", "short", "auth", b64("yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw"),
                                  b64("DGv6ra1nlYgDCS1FRnbzlw")));
}

TEST(WebPush, VAPIDTokenNamesTheOriginAndExpiresIn12Hours) {
  auto kp = platform::P256GenerateKey();
  ASSERT_TRUE(kp);
  PushOptions o{platform::Base64RawURLEncode(kp->public_point), platform::Base64RawURLEncode(kp->private_scalar),
                "ops@example.com", 60};
  const platform::Time now = *platform::ParseRFC3339("2026-06-01T12:00:00Z");
  auto h = VAPIDAuthorization("https://push.example.net:8443/send/abc?x=1", o, now);
  ASSERT_TRUE(h) << h.error().message();
  ASSERT_TRUE(h->starts_with("vapid t="));
  // "vapid t=" is 8 characters long, and the token runs from there to the comma before the public
  // key.
  const std::string token = h->substr(8, h->find(',') - 8);
  EXPECT_EQ(h->substr(h->find(", k=") + 4), o.VAPIDPublicKey);
  const size_t d1 = token.find('.'), d2 = token.rfind('.');
  auto claims = platform::ParseJson(b64(token.substr(d1 + 1, d2 - d1 - 1)));
  ASSERT_TRUE(claims);
  EXPECT_EQ((*claims)["aud"], "https://push.example.net:8443");
  EXPECT_EQ((*claims)["sub"], "mailto:ops@example.com");
  // 1780315200 is the fixed `now` in Unix seconds.
  EXPECT_EQ((*claims)["exp"].get<int64_t>(), 1780315200 + 12 * 3600);
  // 64 bytes means the raw r and s, 32 each; a DER signature would carry extra framing.
  EXPECT_EQ(b64(token.substr(d2 + 1)).size(), 64u);
  o.Subject = "https://example.com/contact";
  auto h2 = VAPIDAuthorization("https://push.example.net/x", o, now);
  ASSERT_TRUE(h2);
  EXPECT_FALSE(VAPIDAuthorization("not a url", o, now));
}

}  // namespace
}  // namespace lw::notify
