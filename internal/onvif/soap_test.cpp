/*
 * Checks the request envelope and its security header against exact text, then the XML reading
 * code that decodes answers. Fixed nonces and times make the digest, and so the whole envelope,
 * reproducible byte for byte. The XML tests parse small documents, walk them by path and compare
 * text, attributes and typed values. Each test builds its own data, so none depends on the order
 * of the others.
 */
#include "internal/onvif/soap.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/onvif/xmldoc.h"
#include "internal/platform/encoding.h"

namespace lw::onvif {
namespace {

using namespace std::chrono;

// Builds a time by adding the clock fields to the day's offset from the epoch. No time zone is
// applied, so the fields read as UTC and come back unchanged in the Created text.
platform::Time at(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  return platform::Time(sys_days(year_month_day(year(y), month(mo), day(d))).time_since_epoch() + hours(h) +
                        minutes(mi) + seconds(s) + milliseconds(ms));
}

// Gives the 16 bytes 0x00 to 0x0F, which appear in the expected header as
// AAECAwQFBgcICQoLDA0ODw==. The leading zero byte also shows that the nonce is handled by length
// and not as a C string.
std::string seqNonce() {
  std::string n;
  for (int i = 0; i < 16; ++i) n.push_back(static_cast<char>(i));
  return n;
}

TEST(PasswordDigest, MatchesTheUsernameTokenProfileExample) {
  // The worked example of the ONVIF programmer's guide.
  auto nonce = platform::Base64StdDecode("LKqI6G/AikKCQrN0zqZFlg==");
  ASSERT_TRUE(nonce.has_value());
  // The nonce is decoded first because the digest covers its raw bytes; hashing the Base64 text
  // would give another result.
  EXPECT_EQ(passwordDigest(*nonce, "2010-09-16T07:50:45Z", "userpassword"), "tuPHnTkVsKCkmge1NLPppEcEAAD=");
}

TEST(SoapEnvelope, WithoutCredentialsHasNoHeader) {
  // The nonce and the time are passed here too, but with null credentials neither may leave a
  // trace in the envelope.
  auto env = soapEnvelope("<x:Op/>", nullptr, seqNonce(), at(2026, 3, 1, 8, 5, 9));
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(*env,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
            "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">"
            "<s:Body><x:Op/></s:Body></s:Envelope>");
}

TEST(SoapEnvelope, SecurityHeaderByteForByte) {
  // Both values hold markup. The user name must come out escaped in the header, while the digest
  // takes the password bytes as they are.
  Credentials c{"admin&<ops>", "p&ss<word>"};
  // The fraction of the second is dropped from Created (and so from the digest).
  auto env = soapEnvelope("<x:Op/>", &c, seqNonce(), at(2026, 3, 1, 8, 5, 9, 750));
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(*env,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
            "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">"
            "<s:Header><wsse:Security s:mustUnderstand=\"1\" "
            "xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\" "
            "xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
            "<wsse:UsernameToken><wsse:Username>admin&amp;&lt;ops&gt;</wsse:Username>"
            "<wsse:Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
            "oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">3BgJrq4YZPVqXjda1eN5/tPJwjk=</wsse:Password>"
            "<wsse:Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/"
            "oasis-200401-wss-soap-message-security-1.0#Base64Binary\">AAECAwQFBgcICQoLDA0ODw==</wsse:Nonce>"
            "<wsu:Created>2026-03-01T08:05:09Z</wsu:Created>"
            "</wsse:UsernameToken></wsse:Security></s:Header>"
            "<s:Body><x:Op/></s:Body></s:Envelope>");
  EXPECT_EQ(env->find("p&ss"), std::string::npos) << "the password must never be sent";
}

// The header depends on the pointer being non-null, not on what the credentials hold, so an empty
// user name still gives a complete token.
TEST(SoapEnvelope, EmptyCredentialsStillProduceAHeader) {
  Credentials c{};
  auto env = soapEnvelope("", &c, seqNonce(), at(2026, 3, 1, 8, 5, 9));
  ASSERT_TRUE(env.has_value());
  EXPECT_NE(env->find("<wsse:Username></wsse:Username>"), std::string::npos);
}

TEST(SoapEnvelope, RefusesUserNamesWithLineBreaksOrNul) {
  // The NUL case needs an explicit length, or the string would stop after "ad". Its 7 bytes are
  // the six written characters plus the literal's own terminator.
  for (std::string user : {std::string("ad\rmin"), std::string("ad\nmin"), std::string("ad\0min", 7)}) {
    Credentials c{user, "pw"};
    auto env = soapEnvelope("<x:Op/>", &c, seqNonce(), at(2026, 3, 1, 8, 5, 9));
    ASSERT_FALSE(env.has_value()) << platform::Quote(user);
    // The message is wrapped around ErrProtocol, so the test asks for the error's kind and doesn't
    // compare text.
    EXPECT_TRUE(platform::Is(env.error(), ErrProtocol));
  }
}

TEST(XmlEscape, EscapesMarkupControlAndInvalidText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text 123", "plain text 123"},
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&#34;e&#39;f"},
      {"t\tn\nr\r", "t&#x9;n&#xA;r&#xD;"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7"},
      {std::string("nul\0", 4), "nul\xEF\xBF\xBD"},
      {"bell\x07", "bell\xEF\xBF\xBD"},
      {"bad\xFF", "bad\xEF\xBF\xBD"},
      {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},                  // truncated sequence: byte by byte
      {"over\xC0\xAF", "over\xEF\xBF\xBD\xEF\xBF\xBD"},                // overlong form
      {"sur\xED\xA0\x80", "sur\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // UTF-16 surrogate
      {"nonchar\xEF\xBF\xBE", "nonchar\xEF\xBF\xBD"},                  // U+FFFE is outside XML
  };
  // The number of replacements shows where decoding failed. The surrogate ED A0 80 is rejected at
  // each of its three bytes and gives three, while U+FFFE decodes as one character, is then
  // refused by the XML range and gives one.
  for (const auto& c : cases) EXPECT_EQ(xmlEscape(c.in), c.want) << platform::Quote(c.in);
}

TEST(IsAuthFault, FindsTheSubcodesAnywhereCaseSensitively) {
  EXPECT_TRUE(isAuthFault("<env:Subcode><env:Value>ter:NotAuthorized</env:Value></env:Subcode>"));
  EXPECT_TRUE(isAuthFault("xx FailedAuthentication yy"));
  EXPECT_FALSE(isAuthFault("notauthorized failedauthentication"));
  EXPECT_FALSE(isAuthFault(""));
}

TEST(XmlDoc, FindsElementsByLocalNameWhateverThePrefix) {
  // The same content comes once with prefixes and once without; a single set of paths must read
  // both.
  for (std::string body : {
           "<env:Envelope xmlns:env=\"e\" xmlns:t=\"t\"><env:Body><t:R><t:V a:token=\"k1\">x</t:V></t:R></env:Body>"
           "</env:Envelope>",
           "<Envelope><Body><R><V token=\"k1\">x</V></R></Body></Envelope>",
       }) {
    auto doc = xml::Doc::Parse(body);
    ASSERT_TRUE(doc.has_value()) << body;
    // The path starts below the root, so the envelope element itself is not a step in it.
    xml::Node v = (*doc)->Root().At("Body>R>V");
    EXPECT_TRUE(v.present());
    EXPECT_EQ(v.Text(), "x");
    EXPECT_EQ(v.Attr("token"), "k1");
    EXPECT_FALSE((*doc)->Root().At("Body>R>W").present());
  }
}

TEST(XmlDoc, ListsMatchesAcrossBranchesInDocumentOrder) {
  auto doc = xml::Doc::Parse("<E><B><L><I>1</I><X/><I>2</I></L><L><I>3</I></L></B></E>");
  ASSERT_TRUE(doc.has_value());
  std::vector<std::string> got;
  // The walk must go on to the second L after finishing the first, and skip X between the matches.
  for (const auto& n : (*doc)->Root().All("B>L>I")) got.push_back(n.Text());
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3"}));
}

TEST(XmlDoc, TextIsTheElementsOwnCharacterDataUnchanged) {
  auto doc = xml::Doc::Parse("<E><U>\n  rtsp://a/b?x=1&amp;y=2 <![CDATA[<c>]]><k>skip</k>\n</U></E>");
  ASSERT_TRUE(doc.has_value());
  // The result joins three pieces: the text with its entity decoded, the CDATA content taken
  // literally and the line feed after k. The text inside k belongs to the child and is left out.
  EXPECT_EQ((*doc)->Root().At("U").Text(), "\n  rtsp://a/b?x=1&y=2 <c>\n");
}

TEST(XmlDoc, RejectsBodiesThatAreNotDocuments) {
  // The first two bodies are refused as blank before parsing; the others fail in the parser, for
  // instance over a mismatched tag or an unquoted attribute value.
  for (std::string body : {"", "   ", "<E><B></E>", "<E><B>", "not xml", "<E a=b/>"})
    EXPECT_FALSE(xml::Doc::Parse(body).has_value()) << platform::Quote(body);
}

TEST(XmlDoc, TypedReads) {
  auto doc = xml::Doc::Parse(
      "<E><I1> 42 </I1><I2></I2><I3>-7</I3><I4>+8</I4><F1>4.5</F1><F2> -0.25 </F2>"
      "<B1>True</B1><B2>0</B2><B3> t </B3></E>");
  ASSERT_TRUE(doc.has_value());
  xml::Node r = (*doc)->Root();
  xml::Reader rd;
  EXPECT_EQ(rd.Int(r, "I1"), 42);
  EXPECT_EQ(rd.Int(r, "I2"), 0);
  EXPECT_EQ(rd.Int(r, "I3"), -7);
  EXPECT_EQ(rd.Int(r, "I4"), 8);
  EXPECT_EQ(rd.Int(r, "Missing"), 0);
  EXPECT_EQ(rd.Float(r, "F1"), 4.5);
  EXPECT_EQ(rd.Float(r, "F2"), -0.25);
  EXPECT_FALSE(rd.OptFloat(r, "Missing").has_value());
  EXPECT_TRUE(rd.Bool(r, "B1"));
  EXPECT_FALSE(rd.Bool(r, "B2"));
  EXPECT_TRUE(rd.Bool(r, "B3"));
  // The reader keeps its first error, so this one check covers all the reads above, including
  // those of empty and missing elements.
  EXPECT_FALSE(rd.err());
}

// Runs each text through all three typed reads, since a value may suit one type and not another:
// 1.5 is a float only, and 99999999999 is too large for int but fine as a double.
TEST(XmlDoc, ValuesThatDoNotParseFail) {
  struct Case {
    std::string text;
    bool intOK, floatOK, boolOK;
  } cases[] = {
      {"1920", true, true, false},  {"1", true, true, true},       {"12px", false, false, false},
      {"1.5", false, true, false},  {"0x10", false, false, false}, {"1 2", false, false, false},
      {"yes", false, false, false}, {"TrUe", false, false, false}, {"99999999999", false, true, false},  // beyond int
      {"--1", false, false, false},
  };
  for (const auto& c : cases) {
    auto doc = xml::Doc::Parse("<E><V>" + c.text + "</V></E>");
    ASSERT_TRUE(doc.has_value());
    // Each type gets its own reader because an error stays in a reader once set and would spoil
    // the next check.
    xml::Reader ri, rf, rb;
    // The returned values are ignored; only whether an error was recorded matters here.
    ri.Int((*doc)->Root(), "V");
    rf.Float((*doc)->Root(), "V");
    rb.Bool((*doc)->Root(), "V");
    EXPECT_EQ(!ri.err(), c.intOK) << c.text;
    EXPECT_EQ(!rf.err(), c.floatOK) << c.text;
    EXPECT_EQ(!rb.err(), c.boolOK) << c.text;
  }
}

}  // namespace
}  // namespace lw::onvif
