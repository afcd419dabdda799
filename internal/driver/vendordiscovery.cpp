#include "internal/driver/vendordiscovery.h"

#include <nlohmann/json.hpp>

#include <cstdint>

#include "internal/driver/vendorxml.h"
#include "internal/onvif/discovery.h"
#include "internal/platform/netaddr.h"
#include "internal/platform/strings.h"
#include "internal/platform/uuid.h"

namespace lw::driver {

namespace {

using json = nlohmann::ordered_json;

constexpr size_t kDHIPHeader = 32;

// True for an IPv4 address in dotted decimal or in the IPv4-mapped form.
bool isIPv4(std::string_view text) {
  platform::IPAddr ip = platform::ParseIP(text);
  return ip.IsValid() && ip.Unmap().Is4();
}

// Sends request to group and collects what parse accepts, in arrival order.
template <class Parse>
Result<std::vector<Candidate>> discoverBy(const Context& ctx, const std::string& group, std::string_view request,
                                          lw::platform::Nanos timeout, lw::platform::Nanos fallback, Parse parse) {
  if (timeout <= lw::platform::Nanos::zero()) timeout = fallback;
  std::vector<Candidate> found;
  Error err = onvif::ProbeMulticastInterfaces(ctx, group, request, timeout,
                                              [&](std::string_view datagram, const platform::IPAddr& from) {
                                                auto c = parse(datagram);
                                                if (!c) return;
                                                // Listed where the answer came from, not where it says.
                                                c->IP = from.String();
                                                found.push_back(std::move(*c));
                                              });
  if (err) return lw::platform::Fail(std::move(err));
  return found;
}

// The member of an object under key, matched exactly or else without regard
// to letter case; null when absent.
const json* member(const json& obj, std::string_view key) {
  auto exact = obj.find(key);
  if (exact != obj.end()) return &*exact;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (platform::EqualFold(it.key(), key)) return &it.value();
  return nullptr;
}

// Reads an optional object member: absent and null give no object (ok),
// an object gives itself, any other type is a decoding failure (false).
bool objectAt(const json* parent, std::string_view key, const json*& out) {
  out = nullptr;
  if (!parent) return true;
  const json* v = member(*parent, key);
  if (!v || v->is_null()) return true;
  if (!v->is_object()) return false;
  out = v;
  return true;
}

// Reads an optional text member the same way.
bool textAt(const json* parent, std::string_view key, std::string& out) {
  out.clear();
  if (!parent) return true;
  const json* v = member(*parent, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get_ref<const std::string&>();
  return true;
}

struct dhipDeviceInfo {
  std::string deviceType, machineName, vendor, ipAddress;
};

// The read part of a DHIP answer body: params.deviceInfo with its texts and
// IPv4Address.IPAddress; other keys are ignored, a value of another type
// than expected refuses the body.
std::optional<dhipDeviceInfo> decodeDHIPBody(std::string_view body) {
  json doc = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  if (!doc.is_null() && !doc.is_object()) return std::nullopt;
  const json* root = doc.is_object() ? &doc : nullptr;
  const json *params, *info, *addr;
  dhipDeviceInfo out;
  if (!objectAt(root, "params", params) || !objectAt(params, "deviceInfo", info) ||
      !textAt(info, "DeviceType", out.deviceType) || !textAt(info, "MachineName", out.machineName) ||
      !textAt(info, "Vendor", out.vendor) || !objectAt(info, "IPv4Address", addr) ||
      !textAt(addr, "IPAddress", out.ipAddress))
    return std::nullopt;
  return out;
}

void putLE32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

Result<std::vector<Candidate>> SADPProvider::Discover(const Context& ctx, lw::platform::Nanos timeout) {
  return discoverBy(ctx, "239.255.255.250:37020", sadpProbe(), timeout, DefaultSADPTimeout, parseSADPResponse);
}

Result<std::vector<Candidate>> DHIPProvider::Discover(const Context& ctx, lw::platform::Nanos timeout) {
  static const std::string search = dhipFrame(dhipSearchBody);
  return discoverBy(ctx, "239.255.255.251:37810", search, timeout, DefaultDHIPTimeout, parseDHIPResponse);
}

std::string sadpProbe() {
  return R"(<?xml version="1.0" encoding="UTF-8"?><Probe><Uuid>)" + platform::NewUUIDString() +
         "</Uuid><Types>inquiry</Types></Probe>";
}

std::string dhipFrame(std::string_view body) {
  std::string out(kDHIPHeader, '\0');
  out[0] = 0x20;
  out.replace(4, 4, "DHIP");
  putLE32(out, 16, static_cast<uint32_t>(body.size()));
  putLE32(out, 24, static_cast<uint32_t>(body.size()));
  out += body;
  return out;
}

std::optional<Candidate> parseSADPResponse(std::string_view datagram) {
  xmlParsed doc = parseVendorXML(datagram);
  if (!doc.present || doc.err || doc.root.name != "ProbeMatch") return std::nullopt;
  std::string ip = doc.root.childText("IPv4Address");
  if (ip.empty() || !isIPv4(ip)) return std::nullopt;
  std::string description = doc.root.childText("DeviceDescription");
  return Candidate{.IP = std::move(ip),
                   .Name = description,
                   .Vendor = "Hikvision",
                   .Model = description,
                   .XAddrs = {},
                   .Source = "sadp"};
}

std::optional<Candidate> parseDHIPResponse(std::string_view datagram) {
  if (datagram.size() <= kDHIPHeader) return std::nullopt;
  std::optional<dhipDeviceInfo> info;
  try {
    info = decodeDHIPBody(datagram.substr(kDHIPHeader));
  } catch (const std::exception&) {
    return std::nullopt;  // a body the JSON library cannot hold
  }
  if (!info) return std::nullopt;
  std::string ip = info->ipAddress.substr(0, info->ipAddress.find('/'));
  if (!isIPv4(ip)) return std::nullopt;
  return Candidate{.IP = std::move(ip),
                   .Name = std::move(info->machineName),
                   .Vendor = info->vendor.empty() ? std::string("Dahua") : std::move(info->vendor),
                   .Model = std::move(info->deviceType),
                   .XAddrs = {},
                   .Source = "dhip"};
}

}  // namespace lw::driver
