// The shared HTTP client and the signed webhook POST.
#include "internal/notify/notify.h"
#include "internal/platform/crypto.h"
#include "internal/platform/encoding.h"

namespace lw::notify {

namespace {
// A response body is never read beyond this.
constexpr int64_t kMaxResponseBody = 1048576;
}  // namespace

std::shared_ptr<HTTPClient> NewHTTPClient(const egress::Policy& policy, std::chrono::nanoseconds timeout,
                                          std::string ca_file) {
  platform::HTTPClientOptions o;
  o.dial = [policy](const Context& ctx, std::string_view network, std::string_view address) {
    return policy.DialContext(ctx, network, address);
  };
  o.timeout = timeout;
  o.max_body_bytes = kMaxResponseBody;
  o.ca_file = std::move(ca_file);
  // Deliveries to one target reuse their connections; no more are kept
  // idle than the dispatcher sends to one channel at once.
  o.max_idle_per_host = Dispatcher::kPerChannel;
  // The platform client never follows a redirect: a 3xx comes back as the
  // answer and the senders refuse it.
  return std::make_shared<HTTPClient>(HTTPClient{platform::HTTPClient(std::move(o))});
}

Error SendWebhook(const Context& ctx, const HTTPClient& client, const Channel& ch, std::string_view payload) {
  const std::string url = cfgString(ch, "url");
  if (url.empty()) return Error::New("notify: webhook channel has no url");
  platform::HTTPRequest req;
  req.method = "POST";
  req.url = url;
  req.body = std::string(payload);
  req.headers.Add("Content-Type", "application/json");
  if (!ch.Secret.empty()) {
    req.headers.Add("X-Lumenward-Signature",
                    "sha256=" + platform::HexEncode(platform::HMACSHA256(ch.Secret, payload)));
  }
  auto resp = client.client.Do(ctx, req);
  if (!resp) {
    if (platform::Is(resp.error(), egress::ErrBlocked))
      return platform::Errorf("notify: webhook dial blocked: %w", egress::ErrBlocked);
    return resp.error();
  }
  if (resp->status >= 300 && resp->status < 400 && resp->headers.Has("Location")) {
    return platform::Errorf("notify: webhook redirect refused: %w",
                            platform::Errorf("Post %q: %w", url, errStopRedirect));
  }
  if (resp->status < 200 || resp->status > 299) return platform::Errorf("notify: webhook returned %d", resp->status);
  return {};
}

}  // namespace lw::notify
