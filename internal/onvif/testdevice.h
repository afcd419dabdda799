// A scripted ONVIF device for the package's tests: an HTTP server on
// 127.0.0.1 that records every request and answers through a handler, plus
// helpers to read the SOAP operation of a request and to wrap answers.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/egress/egress.h"
#include "internal/platform/httpclient_testing.h"

namespace lw::onvif::testdevice {

using lw::testing::RawRequest;

// The request envelope's start, up to and including <s:Body>, when the
// request carries no credentials.
inline constexpr std::string_view kPlainPrefix =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">"
    "<s:Body>";
inline constexpr std::string_view kSuffix = "</s:Body></s:Envelope>";

// The text between <s:Body> and </s:Body>.
inline std::string BodyOf(std::string_view envelope) {
  size_t b = envelope.find("<s:Body>");
  size_t e = envelope.rfind(kSuffix);
  if (b == std::string_view::npos || e == std::string_view::npos || e < b) return {};
  return std::string(envelope.substr(b + 8, e - b - 8));
}

// The local name of the operation element in a request ("GetProfiles").
inline std::string OpName(std::string_view envelope) {
  std::string body = BodyOf(envelope);
  size_t lt = body.find('<');
  if (lt == std::string::npos) return {};
  size_t end = body.find_first_of(" />", lt + 1);
  std::string name = body.substr(lt + 1, end - lt - 1);
  size_t colon = name.find(':');
  return colon == std::string::npos ? name : name.substr(colon + 1);
}

// An answer envelope around inner, written the way devices often do (prefix
// env, a few namespace declarations).
inline std::string Envelope(std::string_view inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:tt=\"http://www.onvif.org/ver10/schema\" xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
         "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\"><env:Body>" +
         std::string(inner) + "</env:Body></env:Envelope>";
}

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::string> headers = {"Content-Type: application/soap+xml; charset=utf-8"};
};

inline Reply OK(std::string_view inner) { return Reply{200, Envelope(inner)}; }

// A SOAP fault answer with the given subcode (such as "ter:NotAuthorized").
inline Reply Fault(int status, std::string_view subcode) {
  return Reply{status, Envelope("<env:Fault><env:Code><env:Value>env:Sender</env:Value><env:Subcode><env:Value>" +
                                std::string(subcode) +
                                "</env:Value></env:Subcode></env:Code><env:Reason><env:Text xml:lang=\"en\">refused"
                                "</env:Text></env:Reason></env:Fault>")};
}

class Device {
 public:
  using Handler = std::function<Reply(const RawRequest&)>;

  explicit Device(Handler h) : handler_(std::move(h)), srv_([this](lw::testing::FakeServer&, int fd) { Serve(fd); }) {}

  // An address on this device.
  std::string URL(std::string_view path = "/onvif/device_service") const {
    return "http://" + srv_.addr() + std::string(path);
  }
  std::string Addr() const { return srv_.addr(); }

  std::vector<RawRequest> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  // The operation names of the requests, in arrival order.
  std::vector<std::string> Ops() const {
    std::vector<std::string> out;
    for (const auto& r : Requests()) out.push_back(OpName(r.body));
    return out;
  }
  size_t Count() const {
    std::lock_guard lk(mu_);
    return requests_.size();
  }

 private:
  void Serve(int fd) {
    auto req = lw::testing::ReadRequest(fd);
    if (!req) return;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(*req);
    }
    Reply r = handler_(*req);
    if (r.status == 0) return;  // hang up without an answer
    lw::testing::WriteAll(fd, lw::testing::Answer(r.status, "X", r.body, r.headers));
  }

  Handler handler_;
  mutable std::mutex mu_;
  std::vector<RawRequest> requests_;
  lw::testing::FakeServer srv_;
};

// The daemon's policy, with loopback allowed so that tests reach the device.
inline egress::Policy LoopbackPolicy(std::chrono::nanoseconds requestTimeout = std::chrono::seconds(5)) {
  return egress::Policy{true, std::chrono::seconds(5), requestTimeout, 1048576};
}

}  // namespace lw::onvif::testdevice
