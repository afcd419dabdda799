#include "internal/config/config.h"

#include "internal/platform/duration.h"
#include "internal/platform/netaddr.h"
#include "internal/platform/url.h"

namespace lw::config {

std::string Duration::String() const { return platform::FormatDuration(ns_); }

Result<Duration> Duration::UnmarshalYAML(std::string_view text) {
  auto ns = platform::ParseDuration(text);
  if (!ns) return platform::Fail(platform::Errorf("invalid duration %q: %w", text, ns.error()));
  return FromNanos(*ns);
}

std::string Database::DSN() const {
  platform::URL u;
  u.scheme = "postgres";
  u.has_user = true;
  u.user = user;
  u.has_password = true;  // "user:@host" even when the password is empty
  u.password = password;
  u.host = platform::JoinHostPort(host, std::to_string(port));
  u.path = "/" + name;
  u.raw_query = "sslmode=" + platform::QueryEscape(sslmode.empty() ? std::string_view("disable") : sslmode);
  return u.String();
}

namespace {

// Lexical clean-up of a slash-separated path: repeated separators, "."
// elements and ".." elements (with the element before them) are removed,
// and so is a trailing separator. ".." at the start of a rooted path is
// dropped; an empty result is ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t dotdot_floor = 0;  // leading ".." elements of a relative path stay
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (parts.size() > dotdot_floor) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        dotdot_floor = parts.size();
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// The elements joined with "/" (empty ones skipped) and cleaned; empty when
// every element is empty.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

// Everything but the last element, cleaned.
std::string DirPath(std::string_view path) {
  size_t slash = path.rfind('/');
  return CleanPath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

// The parent of the cleaned root joined with name: beside the root, not in it.
std::string BesideRoot(std::string_view recording_root, std::string_view name) {
  return JoinPath(DirPath(CleanPath(recording_root)), name);
}

}  // namespace

std::string Recording::QuarantineDirOr(std::string_view root) const {
  if (!quarantine_dir.empty()) return quarantine_dir;
  return JoinPath(root, "quarantine");
}

std::vector<PoolConfig> Recording::ResolvedPools() const {
  std::vector<PoolConfig> out = pools;
  if (out.empty() && !root.empty()) {
    PoolConfig implicit;
    implicit.name = PoolNameOr();
    implicit.base_path = JoinPath(root, implicit.name);
    out.push_back(std::move(implicit));
  }
  for (auto& p : out) {
    if (p.policy.empty()) p.policy = "fill";
    p.low_watermark_bytes = detail::IntOr(p.low_watermark_bytes, int64_t{5} << 30);
    p.high_watermark_bytes = detail::IntOr(p.high_watermark_bytes, int64_t{10} << 30);
  }
  return out;
}

std::string Playback::CacheRootOr(std::string_view recording_root) const {
  if (!cache_root.empty()) return cache_root;
  return BesideRoot(recording_root, "cache");
}

std::string Export::RootOr(std::string_view recording_root) const {
  if (!root.empty()) return root;
  return BesideRoot(recording_root, "exports");
}

std::string Update::FeedBaseURLOr() const {
  if (feed_base_url.empty()) return {};
  std::string_view u = feed_base_url;
  if (u.ends_with('/')) u.remove_suffix(1);
  return std::string(u);
}

}  // namespace lw::config
