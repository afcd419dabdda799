// The desired-state file: the pools the helper keeps mounted.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/mounthelper/json.h"
#include "internal/platform/json.h"
#include "internal/storaged/storaged.h"

namespace lw::storaged {

using platform::Errorf;
using platform::Fail;
using platform::Json;

namespace {

// Converts the pool entries to JSON text and back, and keeps that text on disk. Save encodes the
// whole map through EncodeState, writes it to a temporary file and renames that over Path; Load
// reads the file whole, parses it and rebuilds each entry. Secrets are blanked on a copy, so the
// caller's entry keeps its own while a saved and reloaded one comes back without.
Json EntryJson(const Entry& e) {
  Json j = Json::object();
  j["kind"] = e.Kind;
  if (e.SMB) {
    SMBSpec s = *e.SMB;
    s.Password.clear();
    j["smb"] = s;
  }
  if (e.NFS) j["nfs"] = *e.NFS;
  if (e.ISCSI) {
    ISCSISpec s = *e.ISCSI;
    s.CHAPSecret.clear();
    j["iscsi"] = s;
  }
  return j;
}

Entry EntryFromJson(const Json& j) {
  if (!j.is_object()) throw Json::type_error::create(302, "entry must be an object, but is " + std::string(j.type_name()), &j);
  Entry e;
  if (auto it = j.find("kind"); it != j.end() && !it->is_null()) e.Kind = it->get<std::string>();
  // An absent or null key leaves the optional empty; a conversion error propagates to Load's
  // catch.
  auto member = [&](const char* key, auto& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    typename std::remove_reference_t<decltype(out)>::value_type v;
    from_json(*it, v);
    out = std::move(v);
  };
  member("smb", e.SMB);
  member("nfs", e.NFS);
  member("iscsi", e.ISCSI);
  return e;
}

}  // namespace

std::string EncodeState(const Entries& entries) {
  Json j = Json::object();
  for (const auto& [name, e] : entries) j[name] = EntryJson(e);  // std::map: ascending byte order
  // Invalid UTF-8 in a string is replaced with U+FFFD; the default handler would throw here.
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<Entries> State::Load() const {
  // The file tells root what to mount: it is read only from a place that
  // root alone can write, and never through a link.
  bool missing = false;
  auto fd = mounthelper::OpenRootFile(Path, &missing);
  if (!fd) {
    if (missing) return Entries{};
    return Fail(fd.error());
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is built before close, which may overwrite errno.
      Error e = Errorf("read %s: %s", Path, platform::ErrnoText(errno));
      ::close(*fd);
      return Fail(e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(*fd);
  auto parsed = platform::ParseJson(text);
  if (!parsed) return Fail(Errorf("parse %s: %w", Path, parsed.error()));
  if (!parsed->is_object()) return Fail(Errorf("parse %s: %w", Path, Error::New("state must be a JSON object")));
  Entries out;
  try {
    // One malformed entry fails the whole load, so a partial map is never returned.
    for (auto it = parsed->begin(); it != parsed->end(); ++it) out[it.key()] = EntryFromJson(it.value());
  } catch (const Json::exception& e) {
    return Fail(Errorf("parse %s: %w", Path, Error::New(platform::detail::JsonExceptionText(e))));
  }
  return out;
}

Error State::Save(const Entries& entries) const {
  const std::string text = EncodeState(entries);
  // The temporary file sits beside Path, keeping the rename within one directory, where it
  // replaces the old file atomically.
  const std::string tmp = Path + ".tmp";
  LW_CHECK(WritePrivateFile(tmp, text));
  if (std::rename(tmp.c_str(), Path.c_str()) != 0) return Errorf("rename %s: %s", tmp, std::strerror(errno));
  return Error();
}

}  // namespace lw::storaged
