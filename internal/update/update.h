// Software updates: the release feed, version numbers, and the manager that
// checks the feed now and then and, on request, downloads the release's
// package, verifies it against the release's checksum list and hands it to
// the storage helper, which stages it and starts the system's update unit.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mounthelper/mounthelper.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/httpclient.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/platform/time.h"

namespace lw::audit {
class Writer;
}

namespace lw::update {

using platform::Context;
using platform::Error;
using platform::Result;

// ---- The feed ---------------------------------------------------------------------

struct Asset {
  std::string Name;
  std::string BrowserDownloadURL;
};

// The latest release as the feed describes it.
struct Feed {
  std::string TagName;  // as published, with or without a leading "v"
  std::vector<Asset> Assets;

  // The tag without one leading "v".
  std::string Version() const;
  // The download URL of the first asset named exactly `name`, or empty text.
  std::string AssetURL(std::string_view name) const;
};

inline constexpr std::chrono::seconds fetchTimeout{15};
inline constexpr size_t feedMaxBytes = 4194304;
// Redirects followed per request, as a browser-like client would.
inline constexpr int maxRedirects = 10;

// Decodes a feed record. The tag is required and must name a release
// version: three decimal numbers and an optional pre-release of letters,
// digits and dots; the tag becomes part of file names on disk.
Result<Feed> ParseFeed(std::string_view data);
// GET <baseURL without one trailing "/">/latest within fetchTimeout, at
// most feedMaxBytes of it, then ParseFeed.
Result<Feed> FetchLatest(const Context& ctx, const platform::HTTPClient& client, std::string_view baseURL);

// "lumenward_<version>_<arch>.deb".
std::string DebAssetName(std::string_view version, std::string_view arch);
// The digest listed for `name` in a sha256sum-style list, or empty text.
std::string shaForAsset(std::string_view sums, std::string_view name);

struct parsed {
  long long major = 0, minor = 0, patch = 0;
  std::string pre;
};
// An optional "v", then "V", surrounding blanks, three decimal numbers and
// an optional "-" with a pre-release text.
std::optional<parsed> parseVersion(std::string_view text);
// -1, 0 or 1; a text that is not a version is below every version.
int Compare(std::string_view a, std::string_view b);
// The candidate is a version greater than the current one.
bool IsNewer(std::string_view candidate, std::string_view current);
// Whether a version (without its "v") may name a release package: the
// storage helper's own rule.
bool validReleaseVersion(std::string_view version);

// The proxy settings of the environment: HTTPS_PROXY (or https_proxy) and
// NO_PROXY (or no_proxy), read once when a client is made.
struct ProxyEnv {
  std::string https_proxy;  // "host:port" or "http://[user:password@]host:port"
  std::string no_proxy;     // comma-separated names, ".domains", IPs, CIDRs, "*"
  static ProxyEnv FromEnvironment();
  // Whether host:port is reached directly: loopback always, and whatever
  // NO_PROXY names.
  bool Bypass(std::string_view host, std::string_view port) const;
};

// A client for the feed and the downloads (the feed is not a camera; no
// egress policy applies): through the https proxy with CONNECT unless
// NO_PROXY names the host, else straight to the resolved host.
platform::HTTPClient NewFeedClient(ProxyEnv proxy = ProxyEnv::FromEnvironment());

// Nil when `url` may be fetched: https, or http to a loopback address.
Error checkFeedURL(std::string_view url);

// GET `url`, following up to maxRedirects redirects; the answer's body
// still streams. Any final status is given back. Every URL on the way must
// pass checkFeedURL, and no redirect leads from https to anything else.
Result<std::unique_ptr<platform::HTTPStream>> getFollowing(const Context& ctx, const platform::HTTPClient& client,
                                                           std::string url, const platform::HTTPHeaders& headers);

// GET `url` (following redirects): status 200 only, at most `cap` bytes of
// the body.
Result<std::string> fetchSmall(const Context& ctx, const platform::HTTPClient& client, const std::string& url,
                               size_t cap);

// ---- The manager --------------------------------------------------------------------

// The one exchange with the storage helper.
using Helper = std::function<Result<mounthelper::Response>(const Context&, const mounthelper::Request&)>;

// Starts `task` on a thread of its own; an error when no thread can be made.
using Spawner = std::function<Error(std::function<void()> task)>;
// A detached std::thread; a failed start (EAGAIN) is an error, not a throw.
Error SpawnDetached(std::function<void()> task);

struct Options {
  std::string FeedBaseURL;
  std::chrono::nanoseconds CheckInterval{0};
  std::string DownloadDir;
  std::string StatusFilePath;
  std::string CurrentVersion;
  std::string Arch;
  Helper helper;
  std::shared_ptr<audit::Writer> Audit;
  std::optional<platform::HTTPClient> HTTP;
  std::optional<platform::Logger> Log;
  // The release public key (PEM); mounthelper::DefaultReleaseKeyPath when
  // empty. Without a valid key no apply starts.
  std::string PublicKeyFile;
  // How the apply's thread is started (SpawnDetached when empty).
  Spawner Spawn;
};

inline constexpr std::chrono::hours defaultCheckInterval{6};
inline constexpr std::string_view defaultDownloadDir = "/var/cache/vms/updates";
// Written by the update unit as root into a directory of its own, which the
// daemon reads but cannot write.
inline constexpr std::string_view defaultStatusFilePath = "/var/lib/lumenward-update-status/update-status.json";
inline constexpr std::chrono::minutes applyTimeout{15};
inline constexpr size_t sumsMaxBytes = 1 << 20;
inline constexpr size_t sumsSignatureMaxBytes = 1024;

// "update: an update is already in progress", "update: no newer version available".
extern const Error ErrBusy;
extern const Error ErrNoUpdate;
// "update: no update feed configured": there is no built-in feed.
extern const Error ErrNoFeed;

// How the last apply ended, as the update unit reported it.
struct ApplyResult {
  std::string version;
  bool ok = false;
  std::string error;
  std::optional<platform::Time> finished_at;
};

struct Status {
  std::string current_version;
  std::string latest_version;  // empty until a check succeeded
  bool update_available = false;
  std::string state;
  std::string error;
  std::optional<platform::Time> last_checked;
  std::optional<ApplyResult> last_apply;
  // Whether an apply could start now, and if not, why (no helper, no or an
  // unusable release signing key).
  bool can_apply = false;
  std::string apply_blocked;

  // The JSON record, keys in order, empty or absent fields left out.
  platform::Json ToJSON() const;
};

// Who asks for an apply.
struct Actor {
  std::string TenantID;
  std::string UserID;
  std::string IP;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // The periodic checker; returns when ctx ends.
  void Run(const Context& ctx);
  update::Status Status();
  // Asks the feed now; a busy manager gives its status and ErrBusy.
  std::pair<update::Status, Error> CheckNow(const Context& ctx);
  // Starts an apply in the background; nil means it started.
  Error Apply(const Context& ctx, const Actor& actor);

  const Options& options() const { return opts_; }

 private:
  friend std::shared_ptr<Manager> NewManager(Options opts);
  explicit Manager(Options opts);

  bool busyLocked() const;
  // Why no apply can start, or empty text.
  std::string applyBlocker() const;
  bool feedNewerLocked() const;
  update::Status statusLocked();
  void takeInStatusFileLocked();
  void setState(std::string state, std::string errMsg = {});
  void runApply(Feed feed, Actor actor);
  Error applySteps(const Context& ctx, const Feed& feed, const Actor& actor);

  Options opts_;
  platform::Logger log_;
  std::mutex mu_;
  std::string state_ = "idle";
  std::optional<Feed> feed_;
  std::string errMsg_;
  std::optional<platform::Time> lastChecked_;
  std::optional<ApplyResult> lastApply_;
  std::optional<std::chrono::nanoseconds> statusMtime_;
};

// Applies the defaults, takes the status file in and removes leftover
// packages ("lumenward_*.deb") from the download directory.
std::shared_ptr<Manager> NewManager(Options opts);

// The periodic checker's waits: the first between 90 s and 150 s, each next
// one the interval plus or minus up to a tenth of it.
std::chrono::nanoseconds firstCheckDelay();
std::chrono::nanoseconds nextCheckDelay(std::chrono::nanoseconds interval);

// Downloads `url` to `target` through a temporary file in its directory;
// gives the SHA-256 of what was written (lower-case hex).
Result<std::string> downloadTo(const Context& ctx, const platform::HTTPClient& client, const std::string& url,
                               const std::string& target);

}  // namespace lw::update
