// The Hikvision and Dahua event streams against fake devices that write
// their multipart bodies in small pieces.
#include <gtest/gtest.h>

#include <atomic>
#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "internal/driver/dahua.h"
#include "internal/driver/hikvision.h"
#include "internal/driver/multipart.h"
#include "internal/driver/vendorfake_testing.h"
#include "internal/onvif/errors.h"

namespace lw::driver {
namespace {

using namespace std::chrono_literals;
using fake::LoopbackPolicy;
using fake::Streamed;
using fake::WriteAll;
using fake::WriteChunks;
using lw::platform::Context;

// Every event of the stream until it closes; fails the test when it does
// not close within the limit.
std::vector<Event> Drain(const EventStream& s, lw::platform::Nanos limit = 5s) {
  // This context limits the draining alone. It is separate from the subscription's context, so
  // events still waiting in the channel can be received after a test has cancelled the
  // subscription.
  auto [ctx, cancel] = lw::platform::WithTimeout(Context::Background(), limit);
  std::vector<Event> out;
  while (auto ev = s->Recv(ctx)) out.push_back(std::move(*ev));
  // Recv comes back empty both on a closed channel and on a timeout, and this check tells them
  // apart. It has to run before cancel(), which would end the context as well.
  EXPECT_FALSE(ctx.Done()) << "the stream did not close in time";
  cancel();
  return out;
}

// An empty type or state leaves out the whole element, not just its text. The pad sits before the
// closing tags, so a long one pushes the end of the alert beyond what the reader keeps.
std::string HikAlert(const std::string& type, const std::string& state, const std::string& pad = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<EventNotificationAlert version=\"2.0\" "
         "xmlns=\"http://www.hikvision.com/ver20/XMLSchema\">\r\n<ipAddress>10.0.0.5</ipAddress>\r\n"
         "<channelID>1</channelID>\r\n<dateTime>2026-12-17T10:00:00+08:00</dateTime>\r\n" +
         (type.empty() ? "" : "<eventType>" + type + "</eventType>\r\n") +
         (state.empty() ? "" : "<eventState>" + state + "</eventState>\r\n") + "<eventDescription>" + pad +
         "</eventDescription>\r\n</EventNotificationAlert>\r\n";
}

std::string HikPart(const std::string& body) {
  // Content-Length counts the body alone. The line break after it belongs to the next delimiter
  // and must not show up in the part.
  return "--boundary\r\nContent-Type: application/xml; charset=\"UTF-8\"\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body + "\r\n";
}

const std::string kHikPath = "GET /ISAPI/Event/notification/alertStream";
// The boundary named here has to match the one HikPart writes after its two dashes, or the reader
// would find no parts.
const std::string kHikType = "multipart/mixed; boundary=boundary";

// The second number in statm is the resident size in pages, turned into bytes here with a page
// size of 4096. The figure covers the whole process, so it includes the fake camera's memory too.
size_t ResidentBytes() {
  std::ifstream f("/proc/self/statm");
  size_t total = 0, resident = 0;
  f >> total >> resident;
  return resident * 4096;
}

TEST(HikvisionEvents, OneEventPerAlertPartInOrder) {
  std::string big = HikAlert("shelterAlarm", "inactive");
  big += std::string(100000 - big.size(), ' ');  // a complete alert, then padding past the part limit
  // Six parts go in and three events come out. The part with another root element, the alert
  // without a type and the alert cut off inside its description are dropped without ending the
  // stream. The padded alert survives because its closing tag comes before the cut.
  std::string body = HikPart(HikAlert("VMD", "Active")) + HikPart("<Other><eventType>VMD</eventType></Other>") +
                     HikPart(HikAlert("", "active")) + HikPart(big) +
                     HikPart(HikAlert("cut", "active", std::string(70000, 'x'))) +  // cut inside: no alert
                     HikPart(HikAlert("LineDetection", "")) + "--boundary--\r\n";
  struct Case {
    const char* name;
    bool basicFirst;
  };
  // Both orders of the challenges must lead to a digest login, since a device may list Basic
  // first.
  for (Case tc : {Case{"digest challenge first", false}, Case{"basic challenge listed first", true}}) {
    SCOPED_TRACE(tc.name);
    fake::Camera cam;
    cam.basic_first = tc.basicFirst;
    cam.On(kHikPath, Streamed(kHikType, [&](int fd) { WriteChunks(fd, body, 61); }));
    Hikvision drv(LoopbackPolicy());
    auto creds = cam.creds();
    auto s = drv.Subscribe(Context::Background(), cam.ep(), &creds);
    ASSERT_TRUE(s) << s.error().message();
    auto evs = Drain(*s);
    ASSERT_EQ(evs.size(), 3u);
    EXPECT_EQ(evs[0].Kind, "motion");
    EXPECT_TRUE(evs[0].Active);
    // Raw keeps the device's own spelling, "Active", although the state was matched without regard
    // to case.
    EXPECT_EQ(evs[0].Raw, (std::map<std::string, std::string>{{"eventType", "VMD"}, {"eventState", "Active"}}));
    EXPECT_NE(evs[0].TS, lw::platform::Time{});
    EXPECT_EQ(evs[1].Kind, "tamper");
    EXPECT_FALSE(evs[1].Active);
    EXPECT_EQ(evs[2].Kind, "linedetection");
    // The last alert has no eventState element. That reads as inactive, and Raw still carries the
    // key with an empty value.
    EXPECT_FALSE(evs[2].Active);
    EXPECT_EQ(evs[2].Raw.at("eventState"), "");
    EXPECT_EQ(cam.requests().size(), 1u);
  }
}

TEST(HikvisionEvents, OpeningFailures) {
  struct Case {
    const char* name;
    std::function<void(fake::Camera&)> setup;
    bool creds;
  };
  // With credentials refused, the one digest retry gets a final status other than 200. Without
  // credentials the 401 is not answered at all. Both must end in the same plain protocol error as
  // a missing path.
  std::vector<Case> cases = {
      {"refused with credentials", [](fake::Camera& c) { c.deny_all = true; }, true},
      {"no credentials", [](fake::Camera&) {}, false},
      {"not found", [](fake::Camera&) {}, true},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake::Camera cam;
    tc.setup(cam);
    // The "not found" case registers no handler, so the login can succeed and the path still has
    // nothing to serve.
    if (std::string(tc.name) != "not found")
      cam.On(kHikPath, Streamed(kHikType, [](int fd) { WriteChunks(fd, HikPart(HikAlert("VMD", "active"))); }));
    Hikvision drv(LoopbackPolicy());
    auto creds = cam.creds();
    auto s = drv.Subscribe(Context::Background(), cam.ep(), tc.creds ? &creds : nullptr);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), lw::onvif::ErrProtocol);  // the error itself, not the login error
  }
  Hikvision drv(LoopbackPolicy());
  auto none = drv.Subscribe(Context::Background(), DeviceEndpoint{}, nullptr);
  ASSERT_FALSE(none);
  // An empty endpoint gives deriveHost nothing to return, so the call fails before any request is
  // made. Here the protocol error is wrapped with a reason, so the message is compared.
  EXPECT_EQ(none.error().message(), "onvif: protocol error: no host");
}

TEST(HikvisionEvents, StreamEndings) {
  struct Case {
    const char* name;
    std::string contentType;
    std::function<void(int fd)> body;
    size_t events;
  };
  // Each of these streams opens with status 200, so Subscribe succeeds even when the content type
  // is unusable. The reader task finds the problem later, and the caller sees it as a channel that
  // closes after the listed number of events.
  std::vector<Case> cases = {
      {"not multipart", "application/xml", [](int fd) { WriteChunks(fd, HikPart(HikAlert("VMD", "active"))); }, 0},
      {"multipart without boundary", "multipart/mixed",
       [](int fd) { WriteChunks(fd, HikPart(HikAlert("VMD", "active"))); }, 0},
      {"break mid-part", kHikType,
       [](int fd) {
         // Half of the second part is sent before the body ends. The complete first part still
         // counts, and the broken one must not produce an event.
         std::string next = HikPart(HikAlert("VMD", "inactive"));
         WriteChunks(fd, HikPart(HikAlert("VMD", "active")) + next.substr(0, next.size() / 2));
       },
       1},
      {"endless part header", kHikType,
       [](int fd) {
         if (!WriteChunks(fd, HikPart(HikAlert("VMD", "active")) + "--boundary\r\nX-Junk: ")) return;
         std::string junk(4096, 'j');
         // The header line never ends, and the test does not cancel. The loop stops when a write
         // fails, so the reader has to give up on the header by itself for the stream to close.
         while (WriteAll(fd, junk)) {
         }
       },
       1},
      {"garbage before the first boundary is skipped", kHikType,
       [](int fd) { WriteChunks(fd, "preamble\r\n" + HikPart(HikAlert("VMD", "active")) + "--boundary--"); }, 1},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake::Camera cam;
    cam.On(kHikPath, Streamed(tc.contentType, tc.body));
    Hikvision drv(LoopbackPolicy());
    auto creds = cam.creds();
    auto s = drv.Subscribe(Context::Background(), cam.ep(), &creds);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(Drain(*s).size(), tc.events);
  }
}

TEST(HikvisionEvents, CancelWhileTheConsumerIsNotReading) {
  fake::Camera cam;
  std::atomic<int> written{0};
  // The device writes without pause while nobody receives, so the reader task fills the channel's
  // single place and then waits in Send with the next event.
  cam.On(kHikPath, Streamed(kHikType, [&](int fd) {
           while (WriteChunks(fd, HikPart(HikAlert("VMD", "active")), 512)) written++;
         }));
  Hikvision drv(LoopbackPolicy());
  auto creds = cam.creds();
  auto [ctx, cancel] = lw::platform::WithCancel(Context::Background());
  auto s = drv.Subscribe(ctx, cam.ep(), &creds);
  ASSERT_TRUE(s) << s.error().message();
  // Waits up to two seconds (200 times 10 ms) for three whole parts to be written, so that the
  // task has had events to hand over before the cancel.
  for (int i = 0; i < 200 && written < 3; ++i) std::this_thread::sleep_for(10ms);
  cancel();
  // At most the event waiting in the channel and the one the task held.
  EXPECT_LE(Drain(*s).size(), 2u);
}

TEST(HikvisionEvents, CancelWhileTheDeviceIsSilent) {
  fake::Camera cam;
  std::atomic<bool> opened{false};
  cam.On(kHikPath, Streamed(kHikType, [&](int fd) {
           opened = true;
           // Sends the start of a part and then falls silent, which leaves the reader waiting in
           // the middle of a body.
           WriteChunks(fd, "--boundary\r\nContent-Type: application/xml\r\n\r\n<EventNotif");
           char c;
           (void)::recv(fd, &c, 1, 0);  // until the client goes away
         }));
  Hikvision drv(LoopbackPolicy());
  auto creds = cam.creds();
  auto [ctx, cancel] = lw::platform::WithCancel(Context::Background());
  auto s = drv.Subscribe(ctx, cam.ep(), &creds);
  ASSERT_TRUE(s) << s.error().message();
  for (int i = 0; i < 200 && !opened; ++i) std::this_thread::sleep_for(10ms);
  // The flag is set before the bytes are written, so this pause gives the task time to read them
  // and block. The cancel then has to interrupt a read in progress, not one about to start.
  std::this_thread::sleep_for(50ms);
  cancel();
  // The part was never completed, so no event may appear, and the channel must close within three
  // seconds although the device sends nothing more.
  EXPECT_TRUE(Drain(*s, 3s).empty());
}

TEST(HikvisionEvents, EndlessPartKeepsMemoryBounded) {
  fake::Camera cam;
  std::atomic<size_t> written{0};
  cam.On(kHikPath, Streamed(kHikType, [&](int fd) {
           // The part has no Content-Length and no closing boundary, so the reader stays inside
           // it, dropping what goes past the limit.
           if (!WriteAll(fd, "--boundary\r\nContent-Type: application/xml\r\n\r\n<EventNotificationAlert>")) return;
           std::string junk(65536, 'z');
           while (WriteAll(fd, junk)) written += junk.size();
         }));
  Hikvision drv(LoopbackPolicy());
  auto creds = cam.creds();
  auto [ctx, cancel] = lw::platform::WithCancel(Context::Background());
  auto s = drv.Subscribe(ctx, cam.ep(), &creds);
  ASSERT_TRUE(s) << s.error().message();
  size_t before = ResidentBytes();
  // Waits for 64 MiB, which is 1024 blocks of 65536 bytes, and gives up after about ten seconds of
  // sleeping. The next check then fails if the reader was too slow or had stopped reading.
  for (int i = 0; i < 1000 && written < (64u << 20); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(written.load(), size_t{64} << 20);
  // Growth of less than 16 MiB after 64 MiB received shows that the part is not being collected in
  // memory.
  EXPECT_LT(ResidentBytes(), before + (16u << 20));
  cancel();
  EXPECT_TRUE(Drain(*s).empty());
}

const std::string kDahuaPath = "GET /cgi-bin/eventManager.cgi?action=attach&codes=[VideoMotion,VideoBlind]";
// This boundary has to agree with the one in DahuaPart.
const std::string kDahuaType = "multipart/x-mixed-replace; boundary=myboundary";

std::string DahuaPart(const std::string& body) {
  return "--myboundary\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body + "\r\n";
}

TEST(DahuaEvents, OneEventPerPartInOrder) {
  // The long data field comes last, so cutting the part loses only its tail. Code and action stand
  // before the cut, and the event is still reported.
  std::string big = "Code=VideoBlind;action=Stop;index=0;data=" + std::string(100000, 'd');
  // Eight parts give five events. "Heartbeat", the lower-case "code" key and the empty code are
  // dropped. Blanks around names and values are ignored, "start" counts like "Start", and "Pulse"
  // counts as active.
  std::string body = DahuaPart("Code=VideoMotion;action=Start;index=0") + DahuaPart("Heartbeat") +
                     DahuaPart("code=VideoMotion;action=Start") + DahuaPart("Code=;action=Start") + DahuaPart(big) +
                     DahuaPart("\r\nCode = VideoMotion ; action = start\r\n") +
                     DahuaPart("Code=AlarmLocal;action=Pulse;index=1") + DahuaPart("Code=VideoMotion") +
                     "--myboundary--\r\n";
  for (bool basicFirst : {false, true}) {
    SCOPED_TRACE(basicFirst ? "basic listed first" : "digest only");
    fake::Camera cam;
    cam.basic_first = basicFirst;
    cam.On(kDahuaPath, Streamed(kDahuaType, [&](int fd) { WriteChunks(fd, body, 13); }));
    Dahua drv(LoopbackPolicy());
    auto creds = cam.creds();
    auto s = drv.Subscribe(Context::Background(), cam.ep(), &creds);
    ASSERT_TRUE(s) << s.error().message();
    auto evs = Drain(*s);
    ASSERT_EQ(evs.size(), 5u);
    EXPECT_EQ(evs[0].Kind, "motion");
    EXPECT_TRUE(evs[0].Active);
    EXPECT_EQ(evs[0].Raw,
              (std::map<std::string, std::string>{{"code", "VideoMotion"}, {"action", "Start"}, {"index", "0"}}));
    EXPECT_EQ(evs[1].Kind, "tamper");
    EXPECT_FALSE(evs[1].Active);
    EXPECT_EQ(evs[2].Kind, "motion");
    EXPECT_TRUE(evs[2].Active);
    EXPECT_EQ(evs[3].Kind, "alarmlocal");
    EXPECT_TRUE(evs[3].Active);
    EXPECT_FALSE(evs[4].Active);
    // The last part has nothing but a code. The missing action and index appear in Raw as empty
    // values, and without an action the event is inactive.
    EXPECT_EQ(evs[4].Raw.at("action"), "");
    EXPECT_EQ(evs[4].Raw.at("index"), "");
  }
}

TEST(DahuaEvents, EndingsAndFailures) {
  {
    fake::Camera cam;
    // The status is 200 but the type is not multipart, so the subscription opens and then closes
    // without events.
    cam.On(kDahuaPath, Streamed("text/plain", [](int fd) { WriteChunks(fd, DahuaPart("Code=VideoMotion")); }));
    Dahua drv(LoopbackPolicy());
    auto creds = cam.creds();
    auto s = drv.Subscribe(Context::Background(), cam.ep(), &creds);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(Drain(*s).empty());
  }
  {
    fake::Camera cam;
    cam.deny_all = true;
    Dahua drv(LoopbackPolicy());
    auto creds = cam.creds();
    auto s = drv.Subscribe(Context::Background(), cam.ep(), &creds);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), lw::onvif::ErrProtocol);
  }
  {
    // Break mid-part; then a cancelled context while nobody reads.
    fake::Camera cam;
    cam.On(kDahuaPath, Streamed(kDahuaType, [](int fd) {
             // The second part breaks off after "Code=Video". Parsed as it stands, that would pass
             // for an event with an unknown code, so a count of one shows that a broken part never
             // reaches the parser.
             WriteChunks(fd, DahuaPart("Code=VideoMotion;action=Start") + "--myboundary\r\n\r\nCode=Video");
           }));
    Dahua drv(LoopbackPolicy());
    auto creds = cam.creds();
    auto s = drv.Subscribe(Context::Background(), cam.ep(), &creds);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(Drain(*s).size(), 1u);
  }
  {
    fake::Camera cam;
    std::atomic<int> written{0};
    cam.On(kDahuaPath, Streamed(kDahuaType, [&](int fd) {
             while (WriteChunks(fd, DahuaPart("Code=VideoMotion;action=Start"), 512)) written++;
           }));
    Dahua drv(LoopbackPolicy());
    auto creds = cam.creds();
    auto [ctx, cancel] = lw::platform::WithCancel(Context::Background());
    auto s = drv.Subscribe(ctx, cam.ep(), &creds);
    ASSERT_TRUE(s) << s.error().message();
    for (int i = 0; i < 200 && written < 3; ++i) std::this_thread::sleep_for(10ms);
    cancel();
    EXPECT_LE(Drain(*s).size(), 2u);
  }
}

TEST(Multipart, BoundaryAndFraming) {
  EXPECT_EQ(multipartBoundary("multipart/mixed; boundary=abc"), "abc");
  // The media type is matched without regard to case, and the quotes are removed while the blank
  // inside them stays.
  EXPECT_EQ(multipartBoundary("Multipart/X-Mixed-Replace;boundary=\"my b\""), "my b");
  EXPECT_EQ(multipartBoundary("multipart/mixed"), "");
  // A boundary counts only on a multipart type. The empty result is what makes readParts stop
  // before it reads anything.
  EXPECT_EQ(multipartBoundary("text/plain; boundary=abc"), "");
  EXPECT_EQ(multipartBoundary("multipart/mixed; boundary="), "");

  // A reader over a fixed text that gives it back a few bytes at a time.
  struct Src {
    std::string data;
    size_t pos = 0;
    Result<size_t> Read(void* p, size_t n) {
      // At most three bytes come back per call, fewer than the five of "--b" with its line break,
      // so a delimiter is always spread over several reads. At the end of the text the result is
      // 0.
      n = std::min({n, size_t{3}, data.size() - pos});
      std::memcpy(p, data.data() + pos, n);
      pos += n;
      return n;
    }
  };
  // The first part has a header and CRLF line ends, the second has no headers and bare LF, and the
  // third has blanks after its boundary and an empty body. The line break before each delimiter is
  // not part of the content, hence "one", "two" and "".
  Src src{"--b\r\nA: 1\r\n\r\none\r\n--b\n\ntwo\n--b  \r\n\r\n\r\n--b--\r\n"};
  multipartReader r(src, "b");
  std::vector<std::string> parts;
  for (;;) {
    auto more = r.NextPart();
    ASSERT_TRUE(more) << more.error().message();
    if (!*more) break;
    std::string p;
    ASSERT_TRUE(copyLimited(p, r));
    parts.push_back(p);
  }
  EXPECT_EQ(parts, (std::vector<std::string>{"one", "two", ""}));
}

}  // namespace
}  // namespace lw::driver
