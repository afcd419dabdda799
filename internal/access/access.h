// Access control: doors and gates bound to a camera, deciding by allow-list
// whether a recognised subject (an enrolled identity's label or a canonical
// number plate) may pass, and acting on a grant: an HTTP request to the
// door's own device ("http") or only a log line ("mock").
//
// The secrets of an "http" controller (its header values, the user
// information of its URL and its body) are sealed at rest with the secret
// box: the stored configuration holds a redacted view beside the sealed
// original, and only the decision path opens it, right before the door is
// asked to act.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/alarm/event.h"
#include "internal/egress/egress.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/platform/time.h"

namespace lw::secret {
class Box;
}
namespace lw::audit {
class Writer;
}
namespace lw::platform::db {
class Pool;
}

namespace lw::access {

using platform::Context;
using platform::Error;
using platform::Result;

struct Subject {
  std::string Type;  // "identity" or "plate"
  std::string Value;
};

struct Decision {
  bool Granted = false;
  std::string RuleID;  // the matching rule, empty otherwise
  std::string Reason;  // "allow_rule", "default_allow" or "default_deny"
};

struct Rule {
  std::string ID;
  std::string SubjectType;
  std::string SubjectValue;
  bool Enabled = false;
};

struct ControllerConfig {
  std::string ID;
  std::string CameraID;
  std::string Name;
  std::string Kind;
  std::string Config;  // the stored JSON document (sealed for "http")
  std::string DefaultDecision;
  bool Enabled = false;
  std::vector<Rule> Rules;
};

// An enabled rule naming the subject exactly grants; else the default.
Decision Decide(const ControllerConfig& c, const Subject& s);

// A door.
class Controller {
 public:
  virtual ~Controller() = default;
  virtual Error Actuate(const Context& ctx, const Decision& d) = 0;
  virtual std::string Name() const = 0;
};

// The settings of an "http" controller.
struct HTTPConfig {
  std::string URL;
  std::string Method;
  std::vector<std::pair<std::string, std::string>> Headers;  // in the document's order
  std::string Body;
  bool HasBody = false;
};

// Checks an "http" configuration: the URL (required, absolute http(s) with a
// host, no control characters), the method (GET, POST, PUT, PATCH, DELETE in
// any case; empty becomes "POST"), header names that are tokens and values
// without CR, LF or NUL, and no header of the connection (the hop-by-hop
// headers and Host).
Result<HTTPConfig> ParseHTTPConfig(std::string_view raw);

// "access: redirects are not followed".
extern const Error errStopRedirect;

// The placeholder that answers show instead of a secret.
inline constexpr std::string_view kRedacted = "[redacted]";

// Seals an "http" configuration for storage: the document stored holds the
// URL without user information, every header value and the body as
// "[redacted]", the method as given, and the sealed original under
// "sealed".
Result<std::string> SealHTTPConfig(const secret::Box& box, std::string_view raw);
// The original configuration of a stored document; a document without a
// sealed part is given back as it is.
Result<std::string> OpenConfig(const secret::Box* box, std::string_view stored);
// The stored document as answers show it: without the sealed part.
platform::Json RedactedConfig(std::string_view stored);
// A configuration sent back for an update: header values and a body of
// "[redacted]", and the URL without user information equal to the stored
// one, take the stored secrets again. The secrets go to the door's
// endpoint, so they are taken again only while the URL keeps the stored
// scheme, host and port: a placeholder sent with a changed endpoint fails
// with an error wrapping ErrSecretNotKept whose text names the field
// ("config.headers.<name> must be sent again ...", "config.body ...").
Result<std::string> MergeRedacted(std::string_view incoming, std::string_view original);

// "access: a secret is kept only for the endpoint it was given for".
extern const Error ErrSecretNotKept;

// Checks the host of a door's URL against the egress policy when it is an
// IP address or a name under "localhost" (other names are checked when the
// door is dialled, against the addresses they then resolve to). An error
// wraps egress::ErrBlocked.
Error CheckURLAddress(const egress::Policy& policy, std::string_view url);

// A controller for the configuration (already opened). "http" doors are
// dialled through the policy, with 5 s for the whole exchange.
Result<std::unique_ptr<Controller>> NewController(const ControllerConfig& c, const egress::Policy& policy);

// ---- The snapshot and the decision writer of the analytics manager ----------------

using Snapshot = std::map<std::string, std::vector<ControllerConfig>, std::less<>>;

// Every enabled controller with its enabled rules, over all tenants, by
// camera id, each camera's controllers by ascending id.
Result<Snapshot> dbLoadAccess(const Context& ctx, platform::db::Pool& pool);

// The controllers of each camera, replaced whole by Refresh and read by
// Lookup from any thread.
class AccessSnapshot {
 public:
  using Loader = std::function<Result<Snapshot>(const Context&)>;
  explicit AccessSnapshot(Loader load, std::optional<platform::Logger> log = std::nullopt);
  // Loads anew; on failure keeps the previous snapshot and logs.
  void Refresh(const Context& ctx);
  // The camera's controllers (empty when none).
  std::vector<ControllerConfig> Lookup(std::string_view cameraID) const;

 private:
  Loader load_;
  platform::Logger log_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const Snapshot> snap_;
};

// What a stored decision event tells the alarm generator.
using EventInfo = alarm::EventInfo;

// The pipeline a recognition came from.
struct Target {
  std::string TenantID;
  std::string CameraID;
};

// Audits, stores and carries out each decision.
struct DecisionWriter {
  std::shared_ptr<platform::db::Pool> pool;
  std::shared_ptr<const secret::Box> box;
  egress::Policy policy;
  std::shared_ptr<audit::Writer> audit;
  std::function<void(const EventInfo&)> onEvent;
  std::optional<platform::Logger> log;
  // The writer's own lifetime (the daemon's): decisions in flight end with
  // it, never with the pipeline that saw the subject.
  Context lifetime = Context::Background();

  // One decision of controller c about subject s seen at `at`, all steps
  // within 5 s under `lifetime`: the audit record, the event (and the hook
  // with its id), then the door. `pipeline` is the context of the pipeline
  // that took the decision, which may stop right after the frame (its last
  // one); its end does not cut the decision short.
  void Write(const Context& pipeline, const Target& p, platform::Time at, const ControllerConfig& c, const Subject& s,
             const Decision& d) const;
};

inline constexpr std::chrono::seconds decisionTimeout{5};

}  // namespace lw::access
