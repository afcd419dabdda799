// The storage helper's wire records and the daemon's client for its socket.
//
// The daemon never mounts, formats or installs anything itself: it sends one
// JSON request per connection to lumenward-storaged over a Unix socket and
// reads one JSON response. The records here are shared by both programs (and
// SMBSpec, NFSSpec and ISCSISpec also by the API's network-pool bodies); their
// JSON forms live in json.h, the text forms below.
//
// Passwords and CHAP secrets travel only in requests to the helper: nothing
// here logs or stores them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace lw::platform {
class Conn;
}

namespace lw::mounthelper {

using lw::platform::Context;
using lw::platform::Result;

// Where the helper listens unless configured otherwise.
inline constexpr const char* DefaultSocket = "/run/lumenward-storaged/storaged.sock";

// An SMB share. JSON: server, share, subpath*, domain*, username, password*,
// version* (* left out when empty).
struct SMBSpec {
  std::string Server;
  std::string Share;
  std::string Subpath;  // a directory inside the share
  std::string Domain;
  std::string Username;
  std::string Password;
  std::string Version;  // the SMB protocol version to mount with
};

// An NFS export. JSON: server, export, version*.
struct NFSSpec {
  std::string Server;
  std::string Export;
  std::string Version;  // the NFS version to mount with
};

// An iSCSI target. JSON: portal, iqn, lun, chap_user*, chap_secret*.
struct ISCSISpec {
  std::string Portal;
  std::string IQN;
  int LUN = 0;
  std::string CHAPUser;
  std::string CHAPSecret;
};

// A verified release package to install. JSON: version, deb_path, sha256.
struct UpdateSpec {
  std::string Version;  // without a leading "v"
  std::string DebPath;  // the verified package file
  std::string SHA256;   // hex, as the release publishes it
};

// One request. JSON: verb, name (always written, may be empty), kind*, smb*,
// nfs*, iscsi*, update*, confirm*.
struct Request {
  std::string Verb;  // "mount", "format", "test", "unmount", "status", "update"
  std::string Name;  // the pool name; empty for "status" and "update"
  std::string Kind;  // "smb", "nfs", "iscsi"
  std::optional<SMBSpec> SMB;
  std::optional<NFSSpec> NFS;
  std::optional<ISCSISpec> ISCSI;
  std::optional<UpdateSpec> Update;
  std::string Confirm;  // "FORMAT" lets the helper format an iSCSI device
};

// One pool the helper keeps mounted. JSON: name, kind, mount_point, mounted,
// error*.
struct MountStatus {
  std::string Name;
  std::string Kind;
  std::string MountPoint;
  bool Mounted = false;
  std::string Error;
};

// One answer. JSON: ok (always written), code*, error*, mount_point*,
// mounts* (left out when empty). A refusal is ok false with a snake_case
// code ("bad_request", "needs_format", "mount_failed", "update_rejected")
// and a message.
struct Response {
  bool OK = false;
  std::string Code;
  std::string Error;
  std::string MountPoint;
  std::vector<MountStatus> Mounts;
};

// Compact JSON text of the records (no trailing newline).
std::string EncodeRequest(const Request& req);
std::string EncodeResponse(const Response& resp);

// Reads the JSON text of a record: keys the record does not know are
// ignored, absent and null members read as empty; a member of the wrong
// kind, or text that is not JSON, fails.
Result<Request> DecodeRequest(std::string_view text);
Result<Response> DecodeResponse(std::string_view text);

// Reads from conn up to the end of the first complete JSON value and gives
// its text (bytes after it may have been read and are dropped). Fails with
// "EOF" when the stream ends before a value starts, "unexpected EOF" when it
// ends inside one, ctx's error, or when the value outgrows max_bytes. Both
// ends of the helper's socket read this way: neither needs a line break.
Result<std::string> ReadValue(const Context& ctx, platform::Conn& conn, size_t max_bytes);

// Whether `path` is a mount point: some line of the mount table (the
// process's own unless another file is given) has more than four fields and
// `path` as its fifth, byte for byte. An unreadable table counts as not
// mounted. The helper trusts a mount it is told is there only this way, and
// the daemon's health poller uses it to see a network pool whose share has
// dropped.
bool IsMountPoint(const std::string& path, const std::string& mountinfo = "/proc/self/mountinfo");

// The daemon's side of the helper's socket. Copyable; safe for concurrent
// use (each exchange has its own connection).
class Client {
 public:
  Client(std::string socket, std::chrono::nanoseconds timeout)
      : socket_(std::move(socket)), timeout_(timeout) {}

  // One exchange: connect to the socket, write the request as one JSON
  // object and a newline, read one JSON value as the response, close. All of
  // it within the client's time limit (when above zero) and ctx. A refusal
  // by the helper is a normal response (OK false). Errors, with an empty
  // response:
  //   mounthelper: dial <socket>: <cause>
  //   mounthelper: send: <cause>
  //   mounthelper: read: <cause>   (also a connection closed before an
  //                                 answer, an answer that does not decode,
  //                                 and the time limit)
  Result<Response> Do(const Context& ctx, const Request& req) const;

  const std::string& socket() const { return socket_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }

 private:
  std::string socket_;
  std::chrono::nanoseconds timeout_;
};

// A client of the helper at `socket` (DefaultSocket when empty) whose
// exchanges are limited to `timeout` each.
Client NewClient(std::string socket, std::chrono::nanoseconds timeout);

// ---- Release signatures ----------------------------------------------------------
//
// A release publishes its checksum list "SHA256SUMS" and a detached Ed25519
// signature of that list, "SHA256SUMS.sig" (the 64 raw bytes that `openssl
// pkeyutl -sign -rawin` writes). The daemon checks the signature before it
// downloads a package and leaves both files beside the package; the helper
// checks them again, against its own root-owned copy of the public key,
// before it stages anything. Neither side takes a digest from anywhere but a
// list whose signature verified.

inline constexpr const char* SumsName = "SHA256SUMS";
inline constexpr const char* SumsSignatureName = "SHA256SUMS.sig";
// Where both programs look for the release public key (PEM) by default.
inline constexpr const char* DefaultReleaseKeyPath = "/etc/vms/update-signing.pub";
// The largest checksum list or key file read.
inline constexpr size_t MaxSumsBytes = 1 << 20;

// ---- Files that root reads instructions from ------------------------------------

// Nil when every directory from "/" down to the one holding `path` is a real
// directory (not a link) of root's that no one else may write; a sticky
// directory such as /tmp is allowed, since there no one else can move or
// replace root's entries. Else "<dir> is <why>".
platform::Error CheckRootDirs(const std::string& path);

// Opens `path` for reading after CheckRootDirs, without following a link at
// its last component (O_NOFOLLOW, non-blocking so that a FIFO cannot hold
// the caller): a regular file of root's that no one else may write. When
// the file does not exist the error says so and `*missing` (when given) is
// set. The caller owns the descriptor.
Result<int> OpenRootFile(const std::string& path, bool* missing = nullptr);

// "root" above: uid 0, or the user this process runs as (a test that runs
// the helper's code unprivileged owns its own files).
bool RootOwned(unsigned uid);

// The public key's PEM text from `path`. With `root_only`, the file and every
// directory above it must belong to root and be writable by nobody else, and
// a link at the path is not followed. Errors read
// "no release signing key at <path>: <cause>" (missing, unreadable, not an
// Ed25519 public key) or "release signing key <path> ...: <why>" for a file
// that others could have written.
Result<std::string> LoadReleaseKey(const std::string& path, bool root_only);

// nil when `signature` is a valid Ed25519 signature of `sums` under the key;
// else "SHA256SUMS signature does not verify: <cause>".
platform::Error VerifySums(std::string_view key_pem, std::string_view sums, std::string_view signature);

// The digest a sha256sum-style list gives for `name` (also written with the
// binary-mode mark "*name"): the first field of the first line of exactly two
// white-space separated fields naming it; empty text when there is none.
std::string SumsEntry(std::string_view sums, std::string_view name);

}  // namespace lw::mounthelper
