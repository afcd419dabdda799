/*
 * Builds a request's XML as one string and looks for a credential rejection in an answer's bytes.
 * soapEnvelope drives the build: given credentials, it gets the security header from
 * usernameTokenHeader, which escapes the user name with xmlEscape and hashes the password with
 * passwordDigest, and then wraps the caller's body. No state is kept between calls, and the caller
 * supplies the nonce and the time.
 */
#include "internal/onvif/soap.h"

#include <cstdint>

#include "internal/platform/crypto.h"
#include "internal/platform/encoding.h"

namespace lw::onvif {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Decodes one UTF-8 sequence at s[i]. Returns the code point and its width;
// an invalid sequence (bad lead byte, missing or bad continuation, overlong
// form, surrogate, beyond U+10FFFF) gives width 1 and -1.
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  int32_t r;
  int32_t min;
  // The lead byte fixes the number of continuation bytes, its own payload bits and the smallest
  // code point allowed at that length. 0xC0, 0xC1 and 0xF5 upwards can't start a valid sequence.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + need >= s.size()) return {-1, 1};
  for (size_t k = 1; k <= need; ++k) {
    auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC, the euro
    // sign.
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, need + 1};
}

bool inXMLCharRange(int32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

}  // namespace

std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  size_t i = 0;
  while (i < s.size()) {
    auto [r, width] = decodeRune(s, i);
    switch (r) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        // The -1 of a failed decode matches no case above and lands here, as do well-formed
        // characters that XML forbids, such as NUL.
        if (r < 0 || !inXMLCharRange(r))
          out += kReplacement;
        else
          out.append(s.substr(i, width));
    }
    // A bad sequence advances by one byte only, so valid text right after it is still decoded.
    i += width;
  }
  return out;
}

std::string passwordDigest(std::string_view nonce, std::string_view created, std::string_view password) {
  std::string input;
  input.reserve(nonce.size() + created.size() + password.size());
  input.append(nonce).append(created).append(password);
  return platform::Base64StdEncode(platform::SHA1(input));
}

Result<std::string> usernameTokenHeader(std::string_view user, std::string_view password, std::string_view nonce,
                                        platform::Time created) {
  // The set needs its explicit length because a plain literal would end at the NUL. Escaping alone
  // would not refuse such a name: a line feed would go out as a reference and a NUL as U+FFFD.
  if (user.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return platform::Fail(platform::Errorf("%w: user name holds a control character", ErrProtocol));
  // The digest and the Created element must use this same text, since the device recomputes the
  // hash from what it receives.
  std::string createdText = platform::FormatRFC3339(created, platform::Zone::kUTC);
  std::string h;
  h.reserve(900 + user.size());
  h += "<s:Header><wsse:Security s:mustUnderstand=\"1\" "
       "xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\" "
       "xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
       "<wsse:UsernameToken><wsse:Username>";
  h += xmlEscape(user);
  h += "</wsse:Username><wsse:Password Type=\""
       "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">";
  h += passwordDigest(nonce, createdText, password);
  h += "</wsse:Password><wsse:Nonce EncodingType=\""
       "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary\">";
  h += platform::Base64StdEncode(nonce);
  h += "</wsse:Nonce><wsu:Created>";
  h += createdText;
  h += "</wsu:Created></wsse:UsernameToken></wsse:Security></s:Header>";
  return h;
}

Result<std::string> soapEnvelope(std::string_view bodyInner, const Credentials* creds, std::string_view nonce,
                                 platform::Time now) {
  std::string env;
  env.reserve(bodyInner.size() + (creds ? 1100 : 160));
  env += "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">";
  if (creds) {
    LW_TRY(std::string header, usernameTokenHeader(creds->Username, creds->Password, nonce, now));
    env += header;
  }
  env += "<s:Body>";
  // The body goes in unescaped, so the caller must pass finished XML with its own values already
  // escaped.
  env += bodyInner;
  env += "</s:Body></s:Envelope>";
  return env;
}

bool isAuthFault(std::string_view body) {
  return body.find("NotAuthorized") != std::string_view::npos ||
         body.find("FailedAuthentication") != std::string_view::npos;
}

}  // namespace lw::onvif
