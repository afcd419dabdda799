// Vendor driver costs against fake devices on loopback:
//   - Detect over N devices at once (1, 16, 64): wall time and requests per
//     device, beside a bare baseline of one plain GET per device at once;
//   - one device that never answers, held to a lowered match limit;
//   - event-stream parsing through the real reader over a socket (Hikvision
//     multipart/mixed alerts, Dahua multipart/x-mixed-replace parts), parts/s
//     and MB/s, beside a bare read of the same bytes.
//   driver_bench
#include <cstdio>
#include <thread>

#include "internal/driver/dahua.h"
#include "internal/driver/hikvision.h"
#include "internal/driver/registry.h"
#include "internal/driver/startup.h"
#include "internal/driver/vendorhttp.h"
#include "internal/driver/vendorfake_testing.h"

namespace {

using namespace std::chrono_literals;
using lw::driver::fake::OK;
using lw::platform::Context;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Starts n threads that each call fn(i) and gives the wall seconds until the last one has joined.
// Thread start-up is inside the time, and the slowest call sets the result, so it is neither a sum
// nor a mean of the calls.
template <class Fn>
double RunAtOnce(int n, Fn fn) {
  std::vector<std::thread> ts;
  auto t0 = Clock::now();
  // The index is captured by value because the loop changes i while threads are starting; fn can
  // stay a reference since every thread is joined before the return.
  for (int i = 0; i < n; ++i) ts.emplace_back([&, i] { fn(i); });
  for (auto& t : ts) t.join();
  return Seconds(t0);
}

// A bare device: answers every request at once with a small body.
struct BareDevice {
  lw::testing::FakeServer srv{[](lw::testing::FakeServer&, int fd) {
    if (lw::testing::ReadRequest(fd)) lw::testing::WriteAll(fd, lw::testing::Answer(200, "OK", "ok"));
  }};
};

// One registry is shared by all n threads, each detecting its own camera, so the time includes
// whatever contention the shared registry causes. The bare GETs then run with the same n and the
// same policy.
void DetectAtOnce(int n) {
  auto pol = lw::driver::fake::LoopbackPolicy();
  auto reg = lw::driver::NewStartupRegistry(
      std::make_shared<const lw::onvif::HTTPClient>(lw::onvif::NewHTTPClient(pol)), pol);
  std::vector<std::unique_ptr<lw::driver::fake::Camera>> cams;
  for (int i = 0; i < n; ++i) {
    cams.push_back(std::make_unique<lw::driver::fake::Camera>());
    cams.back()->On("GET /ISAPI/System/deviceInfo",
                    OK("<DeviceInfo><manufacturer>Hikvision</manufacturer><model>M</model></DeviceInfo>"));
  }
  // Atomic because the detecting threads increment it concurrently.
  std::atomic<int> claimed{0};
  double ours = RunAtOnce(n, [&](int i) {
    auto creds = cams[i]->creds();
    if (reg->Detect(Context::Background(), cams[i]->ep(), &creds).DriverID == "hikvision") claimed++;
  });
  // Read only after RunAtOnce has joined its threads. The figure printed per device is connections
  // divided by n: 80 connections over 16 cameras print as 5.0.
  int requests = 0;
  for (auto& c : cams) requests += c->connections();

  std::vector<std::unique_ptr<BareDevice>> bare;
  for (int i = 0; i < n; ++i) bare.push_back(std::make_unique<BareDevice>());
  lw::driver::digestClient dc(pol);
  double base = RunAtOnce(n, [&](int i) { (void)dc.get(Context::Background(), "http://" + bare[i]->srv.addr() + "/", nullptr); });
  std::printf("detect      N=%-3d  ours %8.2f ms  requests/device %5.1f  claimed %d/%d | bare GET %7.2f ms | ratio %.1f\n",
              n, ours * 1e3, double(requests) / n, claimed.load(), n, base * 1e3, ours / base);
}

void SlowDevice() {
  auto pol = lw::driver::fake::LoopbackPolicy();
  pol.RequestTimeout = 10s;  // the match limit, not the request limit, must end it
  auto reg = lw::driver::NewStartupRegistry(
      std::make_shared<const lw::onvif::HTTPClient>(lw::onvif::NewHTTPClient(pol)), pol);
  reg->SetMatchTimeout(250ms);
  // The handler sends nothing and just waits, for up to 30 s, which is far beyond the 250 ms match
  // limit, so Detect cannot finish because of an answer.
  lw::testing::FakeServer silent{[](lw::testing::FakeServer& s, int) { s.WaitStop(30s); }};
  auto t0 = Clock::now();
  auto m = reg->Detect(Context::Background(), {.Host = silent.addr()}, nullptr);
  // The ratio printed from this is against the limit of 0.25 s: a detect that took 0.3 s shows as
  // 1.20.
  double took = Seconds(t0);
  std::printf("slow device (match limit 250 ms): detect %.0f ms, result %s | bare limit 250 ms | ratio %.2f\n",
              took * 1e3, m.DriverID.c_str(), took / 0.25);
  silent.Stop();
}

template <class Driver>
void StreamThroughput(const char* name, const std::string& path, const std::string& contentType,
                      const std::string& part, const std::string& closing, int parts) {
  // Built in full before either timer starts, so assembling it costs neither side anything. The
  // Dahua call, for example, has parts of 101 bytes, and 200000 of them make about 20.2 MB.
  std::string body;
  for (int i = 0; i < parts; ++i) body += part;
  body += closing;
  // Holds body by reference and is used by both servers; body is declared before them and so
  // outlives them.
  auto write = [&](int fd) { lw::testing::WriteAll(fd, body); };

  lw::driver::fake::Camera cam;
  cam.On(path, lw::driver::fake::Streamed(contentType, write));
  Driver drv(lw::driver::fake::LoopbackPolicy());
  auto creds = cam.creds();
  // The time covers subscribing as well as receiving and parsing the whole stream.
  auto t0 = Clock::now();
  auto s = drv.Subscribe(Context::Background(), cam.ep(), &creds);
  if (!s) {
    std::printf("%s: %s\n", name, s.error().message().c_str());
    return;
  }
  // Ends at the first Recv that yields no event, be it the end of the stream or an error; the
  // count is printed so that it can be compared with parts.
  int events = 0;
  while ((*s)->Recv(Context::Background())) events++;
  double ours = Seconds(t0);

  // The same bytes read bare, through the platform client, without parsing.
  lw::testing::FakeServer bare{[&](lw::testing::FakeServer&, int fd) {
    if (!lw::testing::ReadRequest(fd)) return;
    // No Content-Length is sent, so the body lasts until the connection closes, which is how the
    // read loop below finds its end.
    lw::testing::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: " + contentType + "\r\nConnection: close\r\n\r\n");
    write(fd);
  }};
  lw::driver::digestClient dc(lw::driver::fake::LoopbackPolicy());
  t0 = Clock::now();
  size_t got = 0;
  auto st = dc.rawStream(Context::Background(), "GET", "http://" + bare.addr() + "/", "");
  if (!st) std::printf("bare read: %s\n", st.error().message().c_str());
  if (st) {
    char buf[4096];
    for (;;) {
      auto n = (*st)->Read(buf, sizeof buf);
      // An error and the end of the body both stop the loop; the byte count printed at the end
      // shows how much arrived.
      if (!n || *n == 0) break;
      got += *n;
    }
  }
  double base = Seconds(t0);
  // Decimal megabytes of the whole body, boundaries and part headers included, and the same figure
  // is divided by both times.
  double mb = body.size() / 1e6;
  std::printf("%-9s %d parts of %zu B: ours %7.0f parts/s %7.1f MB/s (%d events) | bare read %7.1f MB/s (%zu B) | ratio %.1f\n",
              name, parts, part.size(), events / ours, mb / ours, events, mb / base, got, ours / base);
}

}  // namespace

int main() {
  for (int n : {1, 16, 64}) DetectAtOnce(n);
  SlowDevice();
  std::string alert =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<EventNotificationAlert version=\"2.0\" "
      "xmlns=\"http://www.hikvision.com/ver20/XMLSchema\">\r\n<ipAddress>10.0.0.5</ipAddress>\r\n<portNo>80</portNo>\r\n"
      "<protocol>HTTP</protocol>\r\n<macAddress>44:19:b6:00:00:01</macAddress>\r\n<channelID>1</channelID>\r\n"
      "<dateTime>2026-12-17T10:00:00+08:00</dateTime>\r\n<activePostCount>1</activePostCount>\r\n"
      "<eventType>VMD</eventType>\r\n<eventState>active</eventState>\r\n"
      "<eventDescription>Motion alarm</eventDescription>\r\n</EventNotificationAlert>\r\n";
  // The part's Content-Length counts the alert alone; the line break after it belongs to the
  // boundary that follows.
  StreamThroughput<lw::driver::Hikvision>(
      "hikvision", "GET /ISAPI/Event/notification/alertStream", "multipart/mixed; boundary=boundary",
      "--boundary\r\nContent-Type: application/xml; charset=\"UTF-8\"\r\nContent-Length: " +
          std::to_string(alert.size()) + "\r\n\r\n" + alert + "\r\n",
      "--boundary--\r\n", 50000);
  std::string ev = "Code=VideoMotion;action=Start;index=0";
  StreamThroughput<lw::driver::Dahua>(
      "dahua", "GET /cgi-bin/eventManager.cgi?action=attach&codes=[VideoMotion,VideoBlind]",
      "multipart/x-mixed-replace; boundary=myboundary",
      "--myboundary\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(ev.size()) + "\r\n\r\n" + ev +
          "\r\n",
      "--myboundary--\r\n", 200000);
  return 0;
}
