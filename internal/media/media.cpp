#include "internal/media/media.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "internal/platform/json.h"
#include "internal/platform/net.h"
#include "internal/platform/url.h"
#include "internal/platform/strings.h"

namespace lw::media {

using lw::platform::Errorf;
using lw::platform::Fail;

const Error ErrSchemeUnsupported = Error::New("media: unsupported stream scheme");
const Error ErrStreamUnreachable = Error::New("media: stream unreachable");
const Error ErrStreamUnauthorized = Error::New("media: stream unauthorized");
const Error ErrSnapshotTimeout = Error::New("media: snapshot timed out");
const Error ErrSnapshotUnavailable = Error::New("media: snapshotter unavailable");
const Error ErrBadFrame = Error::New("media: bad or empty frame");

namespace {

using platform::TrimSpace;

// Codec names by pipeline; read-only.
constexpr std::array<std::string_view, 3> kPassthroughCodecs = {"h264", "avc", "avc1"};
constexpr std::array<std::string_view, 7> kTranscodeCodecs = {"hevc",  "h265",  "av1",       "mjpeg",
                                                              "jpeg",  "mpeg4", "mpeg4video"};

}  // namespace

// ---- sealed login -------------------------------------------------------------

Result<Credentials> DecodeSealedCredentials(std::string_view plain) {
  LW_TRY(platform::Json doc, platform::ParseJson(plain));
  Credentials c;
  if (doc.is_null()) return c;
  if (!doc.is_object()) return Fail(Errorf("sealed credentials: JSON %s is not an object", doc.type_name()));
  auto text = [&](const char* key, std::string& out) -> Error {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return {};
    if (!it->is_string()) return Errorf("sealed credentials: %q is not a string", key);
    out = it->get<std::string>();
    return {};
  };
  LW_CHECK(text("u", c.Username));
  LW_CHECK(text("p", c.Password));
  return c;
}

// ---- codecs -------------------------------------------------------------------

Pipeline ClassifyCodec(std::string_view declared) {
  const std::string name = platform::ToLower(TrimSpace(declared));
  if (name.empty() || std::ranges::find(kPassthroughCodecs, name) != kPassthroughCodecs.end())
    return PipelinePassthrough;
  if (std::ranges::find(kTranscodeCodecs, name) != kTranscodeCodecs.end()) return PipelineTranscode;
  return PipelineUnsupported;
}

// ---- transcode budget ---------------------------------------------------------

bool TranscodeLimiter::TryAcquire() {
  std::lock_guard lock(mu_);
  if (max_ > 0 && used_ >= max_) return false;
  ++used_;
  return true;
}

void TranscodeLimiter::Release() {
  std::lock_guard lock(mu_);
  if (used_ > 0) --used_;
}

std::shared_ptr<TranscodeLimiter> NewTranscodeLimiter(int max) { return std::make_shared<TranscodeLimiter>(max); }

bool TryAcquire(TranscodeLimiter* limiter) { return limiter == nullptr || limiter->TryAcquire(); }

void Release(TranscodeLimiter* limiter) {
  if (limiter != nullptr) limiter->Release();
}

// ---- stream URLs --------------------------------------------------------------

Result<std::vector<IPAddr>> netResolver::LookupIP(const Context& ctx, std::string_view, std::string_view host) {
  return platform::LookupIP(ctx, host);
}

Result<std::string> PinURL(const Context& ctx, std::string_view rawURL, const Credentials* creds,
                           const egress::Policy& policy) {
  netResolver res;
  return buildAndPinURL(ctx, rawURL, creds, policy, res);
}

Result<std::string> buildAndPinURL(const Context& ctx, std::string_view rawURL, const Credentials* creds,
                                   const egress::Policy& policy, resolver& res) {
  auto parsed = platform::ParseURL(TrimSpace(rawURL));
  if (!parsed) return Fail(ErrSchemeUnsupported);
  platform::URL u = std::move(*parsed);
  if (u.scheme != "rtsp" && u.scheme != "rtsps") return Fail(ErrSchemeUnsupported);
  const std::string host = u.Hostname();
  if (host.empty()) return Fail(ErrSchemeUnsupported);
  std::string port = u.Port();
  if (port.empty()) port = "554";

  if (creds != nullptr && !creds->Username.empty()) {
    u.user = creds->Username;
    u.password = creds->Password;
    u.has_user = true;
    u.has_password = true;
  } else {
    u.user.clear();
    u.password.clear();
    u.has_user = false;
    u.has_password = false;
  }

  if (IPAddr literal = platform::ParseIP(host); literal.IsValid()) {
    LW_CHECK(policy.CheckIPExplained(literal));
    return u.String();
  }

  auto addrs = res.LookupIP(ctx, "ip", host);
  if (!addrs) return Fail(Errorf("%w: resolve %s: %v", ErrStreamUnreachable, host, addrs.error()));
  if (addrs->empty()) return Fail(Errorf("%w: resolve %s: no records", ErrStreamUnreachable, host));
  for (const IPAddr& ip : *addrs) LW_CHECK(policy.CheckIPExplained(ip));

  if (u.scheme == "rtsp") u.host = platform::JoinHostPort(addrs->front().String(), port);
  return u.String();
}

}  // namespace lw::media
