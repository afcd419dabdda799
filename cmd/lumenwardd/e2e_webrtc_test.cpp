// The daemon's WHEP routes end to end: the RTSP test camera runs in a network
// namespace of its own, the daemon and the WHEP test client in the root
// namespace, so ICE pairs non-loopback host addresses as a browser would.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "cmd/lumenwardd/daemon_testing.h"
#include "internal/platform/http_router.h"
#include "internal/platform/http_server.h"
#include "internal/platform/json.h"
#include "internal/testing/netns.h"
#include "internal/testing/pgtest.h"
#include "internal/webrtc/whep_testclient.h"

namespace lw::daemon {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Json;

// Pulls the code out of an error reply: {"error":{"code":"webrtc_unavailable"}} gives
// "webrtc_unavailable". A body that is no JSON, has no "error" or has no code in it gives an empty
// string, so a caller's comparison fails with a readable message.
std::string ErrorCode(const std::string& body) {
  auto j = platform::ParseJson(body);
  if (!j || !j->contains("error")) return "";
  return (*j)["error"].value("code", "");
}

// One daemon, database and namespace serve the whole suite, because starting them for each test
// would be slow. The tests therefore see each other's cameras and audit rows, and each works only
// on cameras it has created itself.
class WHEPE2E : public ::testing::Test {
 protected:
  // A failed step here writes setup_error_ and returns early, leaving the later members unset.
  // SetUp then fails each test with that text before its body can touch them.
  static void SetUpTestSuite() {
    db_ = testing::NewMigratedDatabase();
    auto ns = testing::NetNamespace::Create();
    if (!ns) {
      setup_error_ = ns.error().message();
      return;
    }
    ns_ = std::move(*ns);
    // The 3 s idle time-out is what the restart test measures against: its 6 s sleep and its 10 s
    // wait for the last connection to close both assume it. Change them together.
    install_ = std::make_unique<Install>(db_->name(), "webrtc:\n  idle_timeout: 3s\n  start_timeout: 10s\n");
    daemon_ = std::make_unique<Daemon>(install_->config());
    if (daemon_->WaitFor("webrtc/WHEP manager started").is_null() || daemon_->WaitFor("listening").is_null()) {
      setup_error_ = "the daemon did not start with its WebRTC manager";
      return;
    }
    daemon_->DrainInBackground();
    admin_.emplace(Client::SignIn(install_->addr(), "admin@example.com", "correct horse"));
    Json sites = admin_->Data(200, "GET", "/sites");
    if (!sites.is_array() || sites.empty()) {
      setup_error_ = "no site";
      return;
    }
    // CreateCamera puts its cameras in this site, the first one listed.
    site_ = sites[0]["id"];
  }
  static void TearDownTestSuite() {
    // daemon_ is null when the setup stopped at the namespace. Otherwise the daemon has to exit
    // with 0 on SIGTERM, which makes a clean shutdown part of the suite.
    if (daemon_) {
      daemon_->Signal(SIGTERM);
      EXPECT_EQ(daemon_->Wait(), 0);
    }
    // The daemon goes first, as it runs on the install's configuration and on the database.
    daemon_.reset();
    install_.reset();
    ns_.reset();
    db_.reset();
  }
  // Runs before each test; a fatal failure here makes gtest skip the test's body.
  void SetUp() override { ASSERT_TRUE(setup_error_.empty()) << setup_error_; }

  // Expects a 201 and returns the new camera's id, or an empty string when the reply carries none.
  static std::string CreateCamera(const std::string& name, const std::string& url) {
    Json req;
    req["site_id"] = site_;
    req["name"] = name;
    req["rtsp_url"] = url;
    return admin_->Data(201, "POST", "/cameras", platform::DumpJson(req)).value("id", "");
  }
  // A stream profile written straight into the database (the API has no
  // route that sets one).
  static void SetProfile(const std::string& camera, const std::string& kind, const std::string& url,
                         const std::string& codec) {
    // The row is selected from cameras, so the tenant comes from the camera itself, and an unknown
    // camera id inserts nothing without an error. When the camera already has a profile of this
    // kind, only its rtsp_path changes; codec, resolution and fps keep their earlier values.
    auto r = db_->pool().Exec(Context::Background(),
                              "INSERT INTO camera_profiles (camera_id, tenant_id, kind, codec, resolution, fps, rtsp_path) "
                              "SELECT id, tenant_id, $2, $4, '640x360', 25, $3 FROM cameras WHERE id = $1::uuid "
                              "ON CONFLICT (camera_id, kind) DO UPDATE SET rtsp_path = EXCLUDED.rtsp_path",
                              camera, kind, url, codec);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // A failed query gives -1, which cannot be mistaken for a real count of zero.
  static int64_t Count(const std::string& sql, const std::string& arg) {
    auto row = db_->pool().QueryOne(Context::Background(), sql, arg);
    return row ? row->Get<int64_t>(0).value_or(-1) : -1;
  }
  // Counts the established TCP connections on the camera's port by running ss inside the
  // namespace. Only the camera's end of a connection lives there, so each connection is one line:
  // -H drops the header and the sport filter matches the camera's own port. Counting newlines then
  // gives the number of connections.
  static int CameraConnections(const testing::NamespacedCamera& cam) {
    platform::Command cmd;
    cmd.program = "ss";
    cmd.args = {"-Htn", "state", "established", "( sport = :" + std::to_string(cam.Port()) + " )"};
    auto out = platform::RunCapture(Context::Background(), ns_->Wrap(std::move(cmd)));
    int n = 0;
    for (char c : out.output) n += c == '\n';
    return n;
  }

  // One WHEP session as its viewer sees it. It owns the client, so assigning a new viewer over an
  // old one destroys the old one's client.
  struct viewer {
    std::unique_ptr<webrtc::WHEPTestClient> client;
    platform::http::testclient::Answer ans;
    std::string location;  // without "/api/v1"
  };
  // Posts the client's SDP offer and, on a 201, hands the answer back to the client so that media
  // can start. Other statuses are left for the caller to judge from ans, which lets the restart
  // test call this repeatedly until an offer is accepted.
  static viewer Offer(const std::string& camera, const std::string& profile = "main") {
    viewer v;
    auto c = webrtc::WHEPTestClient::Create();
    EXPECT_TRUE(c.has_value()) << c.error().message();
    if (!c) return v;
    v.client = std::move(*c);
    v.ans = admin_->Do("POST", "/cameras/" + camera + "/whep/" + profile, v.client->Offer(),
                       "Content-Type: application/sdp\r\n");
    v.location = v.ans.Get("Location");
    // The Location is passed back to Do, whose paths leave out the "/api/v1" prefix. Its 7
    // characters are cut, so "/api/v1/cameras/x" becomes "/cameras/x".
    if (v.location.starts_with("/api/v1")) v.location = v.location.substr(7);
    if (v.ans.status == 201) {
      platform::Error err = v.client->Answer(v.ans.body);
      EXPECT_FALSE(err) << err.message();
    }
    return v;
  }

  static inline std::unique_ptr<testing::TestDatabase> db_;
  static inline std::unique_ptr<testing::NetNamespace> ns_;
  static inline std::unique_ptr<Install> install_;
  static inline std::unique_ptr<Daemon> daemon_;
  static inline std::optional<Client> admin_;
  static inline std::string site_;
  static inline std::string setup_error_;
};

TEST_F(WHEPE2E, ViewersOfH264AndTranscodedH265Streams) {
  // This camera asks for a login, so the lobby stream also shows that the daemon uses the
  // credentials in the camera's URL.
  auto cam = testing::StartRTSPCameraIn(*ns_, {.user = "viewer", .password = "s3cret"});
  ASSERT_TRUE(cam.has_value()) << cam.error().message();
  const std::string host = ns_->PeerAddr() + ":" + std::to_string((*cam)->Port());
  const std::string lobby = CreateCamera("Lobby", "rtsp://viewer:s3cret@" + host + "/secure");
  const std::string yard = CreateCamera("Yard", "rtsp://" + host + "/h264");
  // Yard was created with the H.264 path; its main profile now points to the H.265 one, and that
  // is what the offer for "main" below is meant to play.
  SetProfile(yard, "main", "rtsp://" + host + "/h265", "h265");
  ASSERT_FALSE(lobby.empty());

  viewer first = Offer(lobby);
  ASSERT_EQ(first.ans.status, 201) << first.ans.body;
  EXPECT_TRUE(std::regex_match(first.location, std::regex("/cameras/" + lobby + "/whep/main/s[0-9a-f]{32}"))) << first.location;
  EXPECT_EQ(first.ans.Get("Content-Type"), "application/sdp");
  EXPECT_NE(first.ans.body.find("a=candidate:"), std::string::npos);
  EXPECT_NE(first.ans.body.find("a=sendonly"), std::string::npos);
  ASSERT_TRUE(first.client->WaitFrames(50, 15s)) << first.client->Frames();
  EXPECT_EQ(first.client->Width(), 640);
  EXPECT_EQ(first.client->Height(), 360);

  viewer second = Offer(lobby);
  ASSERT_EQ(second.ans.status, 201) << second.ans.body;
  EXPECT_TRUE(std::regex_match(second.location, std::regex("/cameras/" + lobby + "/whep/main/s[0-9a-f]{32}"))) << second.location;
  EXPECT_NE(second.location, first.location);
  EXPECT_TRUE(second.client->WaitFrames(25, 10s));
  // Both viewers are receiving frames at this point, so a single connection shows that they share
  // one ingest from the camera.
  EXPECT_EQ(CameraConnections(**cam), 1) << "a second viewer added a camera connection";

  viewer hevc = Offer(yard);
  ASSERT_EQ(hevc.ans.status, 201) << hevc.ans.body;
  EXPECT_TRUE(std::regex_match(hevc.location, std::regex("/cameras/" + yard + "/whep/main/s[0-9a-f]{32}"))) << hevc.location;
  EXPECT_TRUE(hevc.client->WaitFrames(50, 20s)) << hevc.client->Frames();
  EXPECT_EQ(hevc.client->Width(), 640);

  // Another camera's path does not reach the session, which plays on.
  auto foreign = admin_->Do("DELETE", "/cameras/" + yard + "/whep/main/" + first.location.substr(first.location.rfind('/') + 1));
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(ErrorCode(foreign.body), "webrtc_session_not_found");
  // WaitFrames compares against the running total, so the frames received so far are added to the
  // target. Waiting for 25 alone would pass at once on old frames.
  int before = first.client->Frames();
  EXPECT_TRUE(first.client->WaitFrames(before + 25, 5s));

  EXPECT_EQ(admin_->Do("DELETE", first.location).status, 204);
  // The first DELETE removed the session, so repeating it finds nothing.
  EXPECT_EQ(admin_->Do("DELETE", first.location).status, 404);
  // Two offers were made for lobby, hence 2. The hevc session has yard as its target and is not
  // counted, and ending the first session does not remove its start record.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log WHERE action = 'webrtc.session.start' AND target_id = $1::uuid",
                  lobby),
            2);
  EXPECT_EQ(admin_->Do("DELETE", second.location).status, 204);
  EXPECT_EQ(admin_->Do("DELETE", hevc.location).status, 204);
}

// A camera restarts while watched: the old viewers' sessions end with the
// old feed, a new viewer gets a new feed, and it keeps playing past the idle
// time-out after the old viewers have gone.
TEST_F(WHEPE2E, ViewerAfterACameraRestartKeepsPlaying) {
  auto cam = testing::StartRTSPCameraIn(*ns_, {});
  ASSERT_TRUE(cam.has_value()) << cam.error().message();
  // The camera's own URL leads to no stream the test uses. The stream comes from the main profile
  // set next, which can be pointed at a new address after the restart.
  const std::string id = CreateCamera("Gate", "rtsp://" + ns_->PeerAddr() + "/none");
  SetProfile(id, "main", (*cam)->URL("/h264"), "h264");
  viewer old = Offer(id);
  ASSERT_EQ(old.ans.status, 201) << old.ans.body;
  ASSERT_TRUE(old.client->WaitFrames(25, 10s));

  cam->reset();  // the camera goes away; the feed ends within the read time-out
  // No port is asked for, so the new camera may listen on another one than before. The profile is
  // therefore written again from the new camera's URL.
  auto again = testing::StartRTSPCameraIn(*ns_, {});
  ASSERT_TRUE(again.has_value()) << again.error().message();
  SetProfile(id, "main", (*again)->URL("/h264"), "h264");
  viewer fresh;
  // An offer may be refused while the old feed is still ending, so offers are repeated until one
  // is accepted. Each try replaces fresh, and only the last viewer is kept.
  ASSERT_TRUE(Eventually(20s, [&] {
    fresh = Offer(id);
    return fresh.ans.status == 201;
  })) << fresh.ans.body;
  ASSERT_TRUE(fresh.client->WaitFrames(25, 10s));

  // The old session ended with its feed; leaving changes nothing for the
  // new viewer, who plays on well past the idle time-out (3 s).
  EXPECT_EQ(admin_->Do("DELETE", old.location).status, 404);
  // Twice the idle time-out: a stop still pending from the old viewers would have struck by now,
  // and the frame count taken afterwards would no longer rise.
  std::this_thread::sleep_for(6s);
  int before = fresh.client->Frames();
  EXPECT_TRUE(fresh.client->WaitFrames(before + 50, 5s)) << "the new viewer's stream was stopped";
  EXPECT_EQ(CameraConnections(**again), 1);
  EXPECT_EQ(admin_->Do("DELETE", fresh.location).status, 204);
  // Without viewers the ingest goes after the idle time-out.
  EXPECT_TRUE(Eventually(10s, [&] { return CameraConnections(**again) == 0; }));
}

// The test page: offers to receive audio and video (as WHEP players do),
// posts the offer to the daemon and reports the offer, the answer's status
// and getStats() framesDecoded back to the page's own server.
constexpr const char* kPage = R"html(<!doctype html>
<html><body><video id="v" muted autoplay playsinline></video><script>
const report = (kind, text) => fetch('/report/' + kind, {method: 'POST', body: String(text)});
(async () => {
  try {
    const pc = new RTCPeerConnection();
    pc.addTransceiver('audio', {direction: 'recvonly'});
    pc.addTransceiver('video', {direction: 'recvonly'});
    pc.ontrack = (e) => { document.getElementById('v').srcObject = new MediaStream([e.track]); };
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((done) => {
      if (pc.iceGatheringState === 'complete') return done();
      pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') done(); };
    });
    await report('offer', pc.localDescription.sdp);
    const r = await fetch(WHEP_URL, {method: 'POST', body: pc.localDescription.sdp,
                                     headers: {'Content-Type': 'application/sdp', 'Authorization': 'Bearer ' + TOKEN}});
    const answer = await r.text();
    await report('status', r.status);
    if (r.status !== 201) return;
    await pc.setRemoteDescription({type: 'answer', sdp: answer});
    for (;;) {
      await new Promise((t) => setTimeout(t, 250));
      const stats = await pc.getStats();
      stats.forEach((s) => {
        if (s.type === 'inbound-rtp' && s.kind === 'video')
          report('frames', (s.framesDecoded || 0) + ' ' + (s.frameWidth || 0) + 'x' + (s.frameHeight || 0));
      });
    }
  } catch (e) { report('error', e); }
})();
</script></body></html>)html";

// What the page reported, kept by its server.
struct pageReports {
  // Guards the fields below, which the report handler writes while the test thread waits on cv.
  std::mutex mu;
  std::condition_variable cv;
  std::string offer, status, frames, error;
  // The highest framesDecoded reported so far, while frames holds the text of the latest report to
  // arrive.
  int decoded = 0;
};

// Serves the page from a small server of its own, lets a headless Chromium play the camera through
// the daemon, and judges the result only by what the page posts back to /report/. The test thread
// sleeps on the reports' condition variable until enough frames are decoded or the page reports an
// error.
TEST_F(WHEPE2E, ChromiumPlays) {
  auto cam = testing::StartRTSPCameraIn(*ns_, {});
  ASSERT_TRUE(cam.has_value()) << cam.error().message();
  const std::string id = CreateCamera("Hall", (*cam)->URL("/h264"));
  // The page sends its own Authorization header, so the test logs in by hand to get at the bare
  // access token.
  Client anon(install_->addr(), "");
  Json login;
  login["email"] = "admin@example.com";
  login["password"] = "correct horse";
  const std::string token = anon.Data(200, "POST", "/auth/login", platform::DumpJson(login)).value("access_token", "");

  auto reports = std::make_shared<pageReports>();
  // The two constants go into a script ahead of kPage, because its script reads WHEP_URL and TOKEN
  // as soon as it runs.
  const std::string page = std::string("<script>const WHEP_URL = 'http://") + install_->addr() + "/api/v1/cameras/" +
                           id + "/whep/main'; const TOKEN = '" + token + "';</script>" + kPage;
  auto router = std::make_shared<platform::http::Router>();
  router->Get("/", [page](platform::http::Request&, platform::http::Response& w) {
    w.Headers().Set("Content-Type", "text/html");
    (void)w.Write(page);
  });
  router->Post("/report/{kind}", [reports](platform::http::Request& r, platform::http::Response& w) {
    {
      std::lock_guard lk(reports->mu);
      std::string_view kind = r.PathValue("kind");
      if (kind == "offer") reports->offer = r.Body();
      if (kind == "status") reports->status = r.Body();
      if (kind == "error") reports->error = r.Body();
      if (kind == "frames") {
        reports->frames = r.Body();
        // The page posts frame reports without waiting for the previous one, so they can arrive
        // out of order; the maximum keeps the count from falling back. A report reads like "75
        // 640x360", and atoi stops at the space, giving 75.
        reports->decoded = std::max(reports->decoded, std::atoi(r.Body().c_str()));
      }
    }
    reports->cv.notify_all();
    w.WriteHeader(204);
  });
  // Port 0 lets the system choose a free port. Listen has to come before the browser's arguments
  // are built, as Addr is put into the page's URL there.
  platform::http::Server server(router, platform::http::ServerOptions{.addr = "127.0.0.1:0"});
  ASSERT_FALSE(server.Listen());
  // Serve holds its thread until the server is closed, hence a thread of its own.
  std::thread serving([&] { (void)server.Serve(); });

  testing::TempDir profile;
  platform::Command cmd;
  cmd.program = "chromium";
  // The page and the daemon are different origins, so web security is switched off to let the page
  // post its offer. Turning off the mDNS feature makes host candidates carry real IP addresses
  // instead of .local names, and the autoplay policy lets the video start without a click.
  cmd.args = {"--headless=new", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + profile.path().string(),
              "--disable-web-security", "--disable-features=WebRtcHideLocalIpsWithMdns",
              "--autoplay-policy=no-user-gesture-required", "--no-first-run", "http://" + server.Addr() + "/"};
  auto browser = platform::Process::Start(Context::Background(), std::move(cmd));
  ASSERT_TRUE(browser.has_value()) << browser.error().message();

  {
    std::unique_lock lk(reports->mu);
    // Ends early on an error or at 50 decoded frames. A refused offer is neither: the page reports
    // the status and stops, so the full 30 s pass before the status check below shows the cause.
    reports->cv.wait_for(lk, 30s, [&] { return !reports->error.empty() || reports->decoded >= 50; });
    EXPECT_TRUE(reports->error.empty()) << reports->error;
    EXPECT_NE(reports->offer.find("H264/90000"), std::string::npos) << "the browser offers no H.264:\n"
                                                                     << reports->offer;
    EXPECT_EQ(reports->status, "201");
    EXPECT_GE(reports->decoded, 50) << reports->frames;
    EXPECT_NE(reports->frames.find("640x360"), std::string::npos) << reports->frames;
  }
  // The page polls its statistics in an endless loop, so the browser is killed. Closing the server
  // then lets Serve return, which the join needs.
  browser->Kill();
  (void)browser->Wait();
  server.Close();
  serving.join();
}

// Starts its own daemon, since the suite's shared one has WebRTC enabled.
TEST(WHEPDisabled, NoManagerAnswersUnavailable) {
  auto db = testing::NewMigratedDatabase();
  Install install(db->name(), "webrtc:\n  enabled: false\n");
  Daemon d(install.config());
  ASSERT_FALSE(d.WaitFor("listening").is_null());
  d.DrainInBackground();
  Client admin = Client::SignIn(install.addr(), "admin@example.com", "correct horse");
  // Neither the camera nor the offer is real: no camera was created and the body is a bare version
  // line. The expected 503 means the route has to answer before it looks at either.
  auto ans = admin.Do("POST", "/cameras/" + std::string("00000000-0000-0000-0000-000000000001") + "/whep/main",
                      "v=0\r\n", "Content-Type: application/sdp\r\n");
  EXPECT_EQ(ans.status, 503) << ans.body;
  EXPECT_EQ(ErrorCode(ans.body), "webrtc_unavailable");
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  // Read after the daemon has exited, so the records cover its whole run, shutdown included.
  for (const Json& rec : d.Records()) EXPECT_NE(rec.value("msg", ""), "webrtc/WHEP manager started");
}

}  // namespace
}  // namespace lw::daemon
