// Checks on every request field before anything runs. Names, servers,
// shares, exports and portals end up in mount sources, option strings and
// paths, so each is held to a narrow form that cannot add an option, leave
// the mount root or address this host.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <regex>

#include "internal/egress/egress.h"
#include "internal/platform/net.h"
#include "internal/platform/netaddr.h"
#include "internal/platform/strings.h"
#include "internal/storaged/storaged.h"

namespace lw::storaged {

using platform::Errorf;

namespace {

bool HasAny(std::string_view s, std::string_view bytes) { return s.find_first_of(bytes) != std::string_view::npos; }

// The share check: no separator bytes of the option string and no empty,
// "." or ".." component.
Error CleanRelPath(const std::string& value, const char* word) {
  auto bad = [&] { return Errorf("invalid %s %q", word, value); };
  if (HasAny(value, std::string_view(",\\\n\r\t", 5))) return bad();
  std::string_view v = value;
  while (!v.empty() && v.front() == '/') v.remove_prefix(1);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  for (;;) {
    size_t slash = v.find('/');
    std::string_view part = v.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return bad();
    if (slash == std::string_view::npos) break;
    v.remove_prefix(slash + 1);
  }
  return Error();
}

Error NoNewlines(const char* word, std::initializer_list<const std::string*> values) {
  for (const std::string* v : values)
    if (HasAny(*v, "\n\r")) return Errorf("%s must not contain newlines", word);
  return Error();
}

bool OneOf(const std::string& v, std::initializer_list<const char*> allowed) {
  for (const char* a : allowed)
    if (v == a) return true;
  return false;
}

}  // namespace

Error CheckMountName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return Errorf("invalid mount point name %q", name);
  return Error();
}

Error ValidateName(const std::string& name) {
  static const std::regex re("^[a-z0-9][a-z0-9_-]{0,31}$");
  if (!std::regex_match(name, re)) return Errorf("invalid pool name %q (want ^[a-z0-9][a-z0-9_-]{0,31}$)", name);
  return Error();
}

Error ValidateHost(const std::string& server) {
  if (server.empty()) return Error::New("empty server");
  if (HasAny(server, std::string_view(",/\\ \t\n\r\0", 8))) return Errorf("invalid server %q", server);
  if (platform::IPAddr ip = platform::ParseIP(server); ip) {
    if (CheckNASAddress(ip)) return Errorf("server %q is not a routable NAS address", server);
    return Error();
  }
  // Every other spelling of an IPv4 address that the C library still reads
  // as one ("127.1", "0177.0.0.1", "2130706433", "0x7f.1"): mount would
  // reach whatever it names, so only the dotted-quad form above passes.
  if (in_addr a{}; ::inet_aton(server.c_str(), &a) != 0)
    return Errorf("invalid server %q (write an IPv4 address as four decimal numbers)", server);
  const std::string lower = platform::ToLower(server);
  if (lower == "localhost" || lower.ends_with(".localhost"))
    return Errorf("server %q is not a routable NAS address", server);
  std::string_view rest = server;
  for (;;) {
    size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-') return Errorf("invalid server %q", server);
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return Errorf("invalid server %q", server);
    }
    if (dot == std::string_view::npos) {
      // No top-level domain is all digits; such a name is a number in disguise.
      if (label.find_first_not_of("0123456789") == std::string_view::npos) return Errorf("invalid server %q", server);
      break;
    }
    rest.remove_prefix(dot + 1);
  }
  return Error();
}

std::vector<platform::IPAddr> HostAddresses() {
  std::vector<platform::IPAddr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    else if (i->ifa_addr->sa_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
    else
      continue;
    if (platform::IPAddr ip = platform::ParseIP(text); ip) out.push_back(ip.Unmap());
  }
  ::freeifaddrs(list);
  return out;
}

Error CheckNASAddress(const platform::IPAddr& ip, const std::vector<platform::IPAddr>& own) {
  // The egress policy's rules, the same the daemon dials by; they also judge
  // the IPv4 address inside an IPv4-compatible or NAT64 address.
  if (egress::Policy{}.CheckIP(ip)) return egress::ErrBlocked;
  const platform::IPAddr u = ip.Unmap();
  const platform::IPAddr carried = egress::CarriedIPv4(u);
  for (const platform::IPAddr& a : own)
    if (a == u || (carried.IsValid() && a == carried)) return egress::ErrBlocked;
  return Error();
}

Result<platform::IPAddr> CheckHostAddresses(const Context& ctx, const std::string& server, const HostChecks& checks) {
  std::vector<platform::IPAddr> ips;
  if (platform::IPAddr ip = platform::ParseIP(server); ip) {
    ips.push_back(ip);
  } else {
    auto [lctx, cancel] = platform::WithTimeout(ctx, std::chrono::seconds(5));
    auto found = checks.resolve ? checks.resolve(lctx, server) : platform::LookupIP(lctx, server);
    cancel();
    // A name that resolves to nothing now cannot be checked: whatever it
    // names at mount time would be reached unchecked.
    if (!found) return platform::Fail(Errorf("server %q does not resolve: %v", server, found.error()));
    if (found->empty()) return platform::Fail(Errorf("server %q does not resolve", server));
    ips = std::move(*found);
  }
  const std::vector<platform::IPAddr> own = checks.own_addresses ? checks.own_addresses() : HostAddresses();
  for (const platform::IPAddr& ip : ips) {
    if (CheckNASAddress(ip, own))
      return platform::Fail(Errorf("server %q (%s) is not a routable NAS address", server, ip.Unmap().String()));
  }
  // Every address passed; the mount goes to the first, never to the name.
  return ips.front().Unmap();
}

Error ValidateSMB(const SMBSpec& s) {
  LW_CHECK(ValidateHost(s.Server));
  if (s.Share.empty()) return Error::New("empty share");
  LW_CHECK(CleanRelPath(s.Share, "share"));
  if (!s.Subpath.empty()) LW_CHECK(CleanRelPath(s.Subpath, "subpath"));
  if (s.Username.empty()) return Error::New("empty username");
  LW_CHECK(NoNewlines("credential fields", {&s.Username, &s.Domain, &s.Password}));
  if (!OneOf(s.Version, {"", "2.1", "3.0", "3.1.1"})) return Errorf("unsupported smb version %q", s.Version);
  return Error();
}

Error ValidateNFS(const NFSSpec& s) {
  LW_CHECK(ValidateHost(s.Server));
  if (s.Export.empty() || s.Export.front() != '/' || s.Export.find("..") != std::string::npos ||
      HasAny(s.Export, ",\n\r\t "))
    return Errorf("invalid export %q", s.Export);
  if (!OneOf(s.Version, {"", "3", "4", "4.1", "4.2"})) return Errorf("unsupported nfs version %q", s.Version);
  return Error();
}

Result<platform::HostPort> SplitPortal(const std::string& portal) {
  // "host", "host:port" or "[v6]:port". An IPv6 address is written in
  // brackets: without them "::1:3260" could be read as an address or as ::1
  // with a port, and the program that reads it may choose either.
  if (auto hp = platform::SplitHostPort(portal); hp) {
    if (!portal.starts_with('[') && hp->host.find(':') != std::string::npos)
      return platform::Fail(Errorf("invalid portal %q (write an IPv6 address in brackets)", portal));
    return std::move(*hp);
  }
  if (portal.find(':') != std::string::npos || portal.find('[') != std::string::npos)
    return platform::Fail(Errorf("invalid portal %q (write an IPv6 address in brackets, with a port)", portal));
  return platform::HostPort{.host = portal};
}

Error ValidateISCSI(const ISCSISpec& s) {
  LW_TRY(platform::HostPort hp, SplitPortal(s.Portal));
  const std::string& host = hp.host;
  const std::string& port = hp.port;
  if (Error e = ValidateHost(host)) return Errorf("portal: %w", e);
  static const std::regex port_re("^[0-9]{1,5}$");
  if (!port.empty() && !std::regex_match(port, port_re)) return Errorf("invalid portal port %q", port);
  static const std::regex iqn_re("^iqn\\.[0-9]{4}-[0-9]{2}\\.[a-z0-9.-]+(:[A-Za-z0-9._:-]+)?$", std::regex::icase);
  if (!std::regex_match(s.IQN, iqn_re)) return Errorf("invalid iqn %q", s.IQN);
  if (s.LUN < 0 || s.LUN > 16383) return Errorf("invalid lun %d", s.LUN);
  LW_CHECK(NoNewlines("chap fields", {&s.CHAPUser, &s.CHAPSecret}));
  return Error();
}

Result<Entry> ValidateSpec(const Request& req) {
  Entry e{.Kind = req.Kind};
  if (req.Kind == "nfs") {
    if (!req.NFS) return platform::Fail(Error::New("nfs spec missing"));
    LW_CHECK(ValidateNFS(*req.NFS));
    e.NFS = req.NFS;
  } else if (req.Kind == "smb") {
    if (!req.SMB) return platform::Fail(Error::New("smb spec missing"));
    LW_CHECK(ValidateSMB(*req.SMB));
    e.SMB = req.SMB;
  } else if (req.Kind == "iscsi") {
    if (!req.ISCSI) return platform::Fail(Error::New("iscsi spec missing"));
    LW_CHECK(ValidateISCSI(*req.ISCSI));
    e.ISCSI = req.ISCSI;
  } else {
    return platform::Fail(Errorf("unknown kind %q", req.Kind));
  }
  return e;
}

}  // namespace lw::storaged
