// A /24 network for subnet-scan tests and benchmarks: a test namespace in
// which every address of 10.233.N.0/24 is local, routed from the root
// namespace through the namespace's veth link. Closed ports answer at once
// with a reset; fake hosts listen on the real camera ports (554, 80, 443)
// of single addresses inside the namespace.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/driver/subnetscan.h"
#include "internal/platform/httpclient_testing.h"
#include "internal/testing/netns.h"

namespace lw::driver::scanfake {

using lw::platform::Error;
using lw::platform::Result;
using lw::testing::FakeServer;

// What one fake host answers on a port.
enum class Speaks {
  rtsp401,      // RTSP: "RTSP/1.0 401 Unauthorized"
  rtspSilent,   // RTSP port that accepts and never answers
  notRTSP,      // port 554 answering an HTTP status line
  isapi,        // web port serving Hikvision device information without login
  isapiOther,   // web port serving device information of another maker
  onvifClock,   // web port answering the ONVIF clock request
  webPage,      // an ordinary web page for every request
  closeAtOnce,  // accepts and closes (a TLS port that no client can use)
};

inline constexpr std::string_view kHikModel = "DS-2CD2043G2";

class Net {
 public:
  static Result<std::unique_ptr<Net>> Create() {
    auto ns = lw::testing::NetNamespace::Create();
    if (!ns) return lw::platform::Fail(ns.error());
    // "10.231.N.1" names the link; the scanned network takes the same N.
    const std::string& host = (*ns)->HostAddr();
    size_t a = host.find('.', host.find('.') + 1), b = host.rfind('.');
    std::string n = host.substr(a + 1, b - a - 1);
    std::unique_ptr<Net> net(new Net(std::move(*ns), "10.233." + n + "."));
    if (Error err = lw::testing::RunIP({"-n", net->ns_->Name(), "route", "add", "local", net->cidr(), "dev", "lo"}))
      return lw::platform::Fail(err);
    if (Error err = lw::testing::RunIP({"route", "add", net->cidr(), "via", net->ns_->PeerAddr()}))
      return lw::platform::Fail(err);
    return net;
  }

  // "10.233.N.0/24" and "10.233.N.<host>".
  std::string cidr() const { return prefix_ + "0/24"; }
  std::string addr(int host) const { return prefix_ + std::to_string(host); }
  const lw::testing::NetNamespace& ns() const { return *ns_; }

  // Starts a fake on addr(host):port inside the namespace.
  void Serve(int host, uint16_t port, Speaks what) {
    std::string key = addr(host) + ":" + std::to_string(port);
    Error err = lw::testing::RunInNamespace(ns_->Name(), [&] {
      servers_.push_back(std::make_unique<FakeServer>(
          [this, what, key](FakeServer&, int fd) { answer(what, key, fd); }, addr(host), port));
    });
    if (err) throw std::runtime_error("scanfake: " + err.message());
  }

  // The requests received at "ip:port", as read (head and body).
  std::vector<std::string> received(const std::string& ipPort) {
    std::lock_guard lk(mu_);
    return received_[ipPort];
  }

 private:
  Net(std::unique_ptr<lw::testing::NetNamespace> ns, std::string prefix)
      : ns_(std::move(ns)), prefix_(std::move(prefix)) {}

  void note(const std::string& key, std::string what) {
    std::lock_guard lk(mu_);
    received_[key].push_back(std::move(what));
  }

  void answer(Speaks what, const std::string& key, int fd) {
    using lw::testing::Answer;
    using lw::testing::WriteAll;
    switch (what) {
      case Speaks::rtsp401:
      case Speaks::notRTSP:
      case Speaks::rtspSilent: {
        std::string req;
        char buf[512];
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        note(key, req);
        if (what == Speaks::rtsp401)
          WriteAll(fd, "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n\r\n");
        else if (what == Speaks::notRTSP)
          WriteAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        else
          ::recv(fd, buf, sizeof buf, 0);  // until the client gives up
        return;
      }
      case Speaks::closeAtOnce:
        return;
      default:
        break;
    }
    auto req = lw::testing::ReadRequest(fd);
    if (!req) return;
    note(key, req->head + req->body);
    std::string target = req->method + " " + req->target;
    if (what == Speaks::isapi && target == "GET /ISAPI/System/deviceInfo") {
      WriteAll(fd, Answer(200, "OK",
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DeviceInfo "
                          "xmlns=\"http://www.hikvision.com/ver20/XMLSchema\"><deviceName>Gate</deviceName>"
                          "<model>" + std::string(kHikModel) + "</model><manufacturer>Hikvision</manufacturer>"
                          "</DeviceInfo>",
                          {"Content-Type: application/xml"}));
    } else if (what == Speaks::isapiOther && target == "GET /ISAPI/System/deviceInfo") {
      WriteAll(fd, Answer(200, "OK", "<DeviceInfo><model>X1</model><manufacturer>Acme</manufacturer></DeviceInfo>",
                          {"Content-Type: application/xml"}));
    } else if (what == Speaks::onvifClock && target == "POST /onvif/device_service" &&
               req->body == kONVIFClockProbe) {
      WriteAll(fd, Answer(200, "OK",
                          "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">"
                          "<s:Body><tds:GetSystemDateAndTimeResponse xmlns:tds=\"http://www.onvif.org/ver10/device/"
                          "wsdl\"/></s:Body></s:Envelope>",
                          {"Content-Type: application/soap+xml"}));
    } else if (what == Speaks::webPage) {
      WriteAll(fd, Answer(200, "OK", "<html><body>Welcome</body></html>", {"Content-Type: text/html"}));
    } else {
      WriteAll(fd, Answer(404, "Not Found", ""));
    }
  }

  std::unique_ptr<lw::testing::NetNamespace> ns_;
  std::string prefix_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> received_;
  std::vector<std::unique_ptr<FakeServer>> servers_;  // stopped first on destruction
};

}  // namespace lw::driver::scanfake
