// WHEP end to end: HTTP requests against the API as the daemon serves it,
// over PostgreSQL, with the RTSP test camera on 127.0.0.1, the real WebRTC
// manager and a WHEP test client that decodes what it receives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "internal/api/media_testserver.h"
#include "internal/api/webrtc_handlers.h"
#include "internal/testing/rtspcam.h"
#include "internal/webrtc/webrtc.h"
#include "internal/webrtc/whep_testclient.h"

namespace lw::api {
namespace {

using namespace mediatest;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The login the test camera is started with. The refusal test gives one camera the same user with
// a wrong password to get a 502.
constexpr const char* kUser = "viewer";
constexpr const char* kPassword = "s3cret";

const headerList sdpType{{"Content-Type", "application/sdp"}};

// One server, test camera and manager serve the whole suite through the static members. Several
// tests check the manager's total session count against 0 or 1, so each test has to end the
// sessions it opens, and each adds cameras of its own.
class WHEPAPI : public MediaAPI {
 public:
  // The order matters: the audit writer needs the database pool, the manager needs the writer and
  // the budget, and the server is started with options that already hold the manager.
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    auto cam = lw::testing::RTSPCamera::Start({.user = kUser, .password = kPassword});
    ASSERT_TRUE(cam.has_value()) << cam.error().message();
    rtsp = std::move(*cam);
    // A budget of one transcode, kept by the fixture so that a test can take the only place itself
    // and see the next offer refused.
    budget = media::NewTranscodeLimiter(1);
    // Loopback has to be allowed because the test camera listens on 127.0.0.1.
    auto m = webrtc::NewManager(egress::Policy{.AllowLoopback = true},
                                webrtc::Config{.StartTimeout = 5s,
                                               .TranscodeFPS = 25,
                                               .Transcode = budget,
                                               .Audit = std::make_shared<audit::Writer>(SharedPool())});
    ASSERT_TRUE(m.has_value()) << m.error().message();
    manager = *m;
    // Wraps the real ingest start to count the calls, which is how a test can tell whether two
    // viewers share one camera connection. The count goes up before the attempt, so a failed
    // connection is counted as well.
    manager->SetIngestStarter([](const egress::Policy& p, const std::string& u, platform::Nanos t) {
      ++cameraConnections;
      return webrtc::startIngest(p, u, t);
    });
    camera::Options opts;
    opts.webrtc = manager;
    startServer(std::move(opts));
  }

  // Takes things down in the reverse order: the server stops while the manager and the camera
  // still exist, and the database goes last because the audit writer held by the manager uses its
  // pool.
  static void TearDownTestSuite() {
    stopServer();
    manager.reset();
    rtsp.reset();
    DatabaseTest::TearDownTestSuite();
  }

 protected:
  struct viewer {
    std::unique_ptr<webrtc::WHEPTestClient> client;
    answer ans;
  };

  // Posts a fresh client's offer; applies the answer when it is one.
  static viewer offer(const std::string& cam, const std::string& token, const std::string& profile = "main") {
    viewer v;
    auto c = webrtc::WHEPTestClient::Create();
    EXPECT_TRUE(c.has_value()) << c.error().message();
    // The caller gets a viewer without a client here, so tests assert status 201 before they use
    // the client.
    if (!c) return v;
    v.client = std::move(*c);
    v.ans = call("POST", "/cameras/" + cam + "/whep/" + profile, token, v.client->Offer(), sdpType);
    // A refused offer leaves the client without an answer; the refusal stays in ans for the test
    // to inspect.
    if (v.ans.status == 201) {
      Error err = v.client->Answer(v.ans.body);
      EXPECT_FALSE(err) << err.message();
    }
    return v;
  }

  // The Location header without the API prefix.
  static std::string sessionPath(const answer& ans) { return ans.header("Location").substr(std::string(apiPrefix).size()); }
  static std::string sessionID(const answer& ans) {
    const std::string loc = ans.header("Location");
    // Takes what follows the last slash, so ".../whep/main/sab12" gives "sab12". Without a slash,
    // rfind gives npos, which wraps to 0 when 1 is added, and the whole string comes back.
    return loc.substr(loc.rfind('/') + 1);
  }

  // The end record of a session: "actor_type actor_user_id reason", once
  // written (they are written just after the session ends); empty when
  // none appears within the bound.
  static std::string endRecord(const tenantData& t, const std::string& session) {
    // max() makes the query return one row even when no record matches, and the outer coalesce
    // turns its null into the empty string the loop reads as "not yet". A record without a user
    // shows "-" in that place, as in "system - not_connected".
    const std::string sql =
        "SELECT coalesce(max(actor_type || ' ' || coalesce(actor_user_id::text, '-') || ' ' || (metadata->>'reason')), '') "
        "FROM audit_log WHERE tenant_id = '" + t.id + "' AND action = 'webrtc.session.end' AND metadata->>'session_id' = '" +
        session + "'";
    // Queries first and sleeps 50ms only after a miss, so a record that is already there costs no
    // wait. The 15s bound turns a missing record into a failed comparison instead of a hang.
    for (auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(50ms))
      if (std::string got = Scalar(sql); !got.empty()) return got;
    return "";
  }

  static inline std::unique_ptr<lw::testing::RTSPCamera> rtsp;
  static inline std::shared_ptr<webrtc::Manager> manager;
  static inline std::shared_ptr<media::TranscodeLimiter> budget;
  // Atomic because it is raised wherever the manager calls the ingest starter, while the test
  // thread reads it. It is not reset between tests, so they compare differences.
  static inline std::atomic<int> cameraConnections{0};
};

TEST_F(WHEPAPI, OfferPlaysSharesTheCameraAndDeletes) {
  const std::string cam = addCamera(a, "whep-lobby");
  addProfile(a, cam, "sub", rtsp->URL("/secure"));
  setLogin(a, cam, kUser, kPassword);
  // Earlier tests of the suite may have raised the counter, so only the growth from here on
  // counts.
  const int connectionsBefore = cameraConnections;

  viewer first = offer(cam, a.admin_token, "sub");
  ASSERT_EQ(first.ans.status, 201) << first.ans.body;
  EXPECT_EQ(first.ans.header("Content-Type"), "application/sdp");
  EXPECT_EQ(first.ans.header("Content-Length"), std::to_string(first.ans.body.size()));
  // The location names the camera and profile of the request, then the session id: an "s" and 32
  // hex digits.
  EXPECT_THAT(first.ans.header("Location"), MatchesRegex("/api/v1/cameras/" + cam + "/whep/sub/s[0-9a-f]{32}"));
  // The client is given nothing but this body, so the server's candidates have to be in it.
  EXPECT_THAT(first.ans.body, HasSubstr("a=candidate:"));
  EXPECT_THAT(first.ans.body, HasSubstr("a=sendonly"));
  // 102 is the payload type the test client offers H.264 under, and the answer has to keep the
  // offered number.
  EXPECT_THAT(first.ans.body, HasSubstr("a=rtpmap:102 H264/90000"));
  // The frames are counted after decoding, so reaching 50 and the right picture size shows that
  // usable video arrives, not just packets.
  ASSERT_TRUE(first.client->WaitFrames(50, 10s)) << first.client->Frames();
  EXPECT_EQ(first.client->Width(), 640);
  EXPECT_EQ(first.client->Height(), 360);

  viewer second = offer(cam, a.admin_token, "sub");
  ASSERT_EQ(second.ans.status, 201) << second.ans.body;
  EXPECT_NE(second.ans.header("Location"), first.ans.header("Location"));
  EXPECT_TRUE(second.client->WaitFrames(25, 10s));
  // Both viewers watch the same profile of the same camera, so the second has to join the running
  // ingest: two sessions, one connection.
  EXPECT_EQ(cameraConnections - connectionsBefore, 1) << "a second viewer opened another camera connection";
  EXPECT_EQ(auditCount(a, "webrtc.session.start", cam), 2);

  // Another camera of the tenant, or another tenant, cannot close it.
  const std::string other = addCamera(a, "whep-other");
  const std::string session = sessionPath(first.ans).substr(sessionPath(first.ans).rfind('/') + 1);
  // The session id is real but the path names another camera. The same tenant and an admin token
  // are not enough: the session has to belong to the camera in the path.
  answer foreign = call("DELETE", "/cameras/" + other + "/whep/sub/" + session, a.admin_token);
  EXPECT_EQ(foreign.status, 404) << foreign.body;
  EXPECT_EQ(errorCode(foreign), "webrtc_session_not_found");
  const std::string otherTenantCam = addCamera(b_, "whep-b");
  EXPECT_EQ(call("DELETE", "/cameras/" + otherTenantCam + "/whep/sub/" + session, b_.admin_token).status, 404);
  // The frame count runs on from the start of the session, so the wait is for 25 more than now.
  // Waiting for 25 alone would succeed at once on the frames already received and prove nothing.
  const int before = first.client->Frames();
  EXPECT_TRUE(first.client->WaitFrames(before + 25, 5s)) << "the session stopped after a foreign delete";

  answer del = call("DELETE", sessionPath(first.ans), a.admin_token);
  EXPECT_EQ(del.status, 204) << del.body;
  EXPECT_TRUE(del.body.empty());
  // The first delete removed the session, so repeating it gets the same 404 as an id that never
  // existed.
  answer again = call("DELETE", sessionPath(first.ans), a.admin_token);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(errorCode(again), "webrtc_session_not_found");
  // Ends the second session too, since later tests count the manager's sessions from zero.
  EXPECT_EQ(call("DELETE", sessionPath(second.ans), a.admin_token).status, 204);
}

TEST_F(WHEPAPI, OnlyTheOwnerOrACameraManagerEndsASession) {
  const std::string cam = addCamera(a, "whep-shared");
  addProfile(a, cam, "main", rtsp->URL("/h264"));
  const std::string alice = token(a, addUser(a.id, "alice@acme.test", "viewer"), {"viewer"});
  const std::string bob = token(a, addUser(a.id, "bob@acme.test", "viewer"), {"viewer"});

  // Both sessions are alice's: she ends the first herself, and the admin ends the second.
  viewer mine = offer(cam, alice);
  ASSERT_EQ(mine.ans.status, 201) << mine.ans.body;
  viewer another = offer(cam, alice);
  ASSERT_EQ(another.ans.status, 201) << another.ans.body;
  // Ids are not a sequence that tells one session's id from another's.
  const std::string id1 = sessionPath(mine.ans).substr(sessionPath(mine.ans).rfind('/') + 1);
  const std::string id2 = sessionPath(another.ans).substr(sessionPath(another.ans).rfind('/') + 1);
  EXPECT_THAT(id1, MatchesRegex("s[0-9a-f]{32}"));
  EXPECT_THAT(id2, MatchesRegex("s[0-9a-f]{32}"));
  EXPECT_NE(id1, id2);
  ASSERT_TRUE(mine.client->WaitFrames(25, 10s));

  // Another viewer of the same camera cannot end it, and it plays on.
  answer foreign = call("DELETE", sessionPath(mine.ans), bob);
  // A 404 with the code of an unknown session, not a 403, so the answer does not tell bob that the
  // id is in use.
  EXPECT_EQ(foreign.status, 404) << foreign.body;
  EXPECT_EQ(errorCode(foreign), "webrtc_session_not_found");
  const int before = mine.client->Frames();
  EXPECT_TRUE(mine.client->WaitFrames(before + 25, 10s)) << "the session stopped after another viewer's delete";

  // The owner ends its own; whoever manages the camera ends anyone's.
  EXPECT_EQ(call("DELETE", sessionPath(mine.ans), alice).status, 204);
  answer managed = call("DELETE", sessionPath(another.ans), a.admin_token);
  EXPECT_EQ(managed.status, 204) << managed.body;
  // The count covers the whole manager, so it also relies on earlier tests having closed their
  // sessions.
  EXPECT_EQ(manager->sessionCount(), 0u);
}

TEST_F(WHEPAPI, DeletingDisablingOrMovingACameraEndsItsViewers) {
  // Each change runs on a camera of its own with one playing viewer. The status is what the change
  // itself answers: 204 for the delete, 200 for the two patches.
  struct Case {
    std::string name;
    std::function<answer(const std::string& cam)> change;
    int status;
  } cases[] = {
      {"deleted", [](const std::string& cam) { return call("DELETE", "/cameras/" + cam, a.admin_token); }, 204},
      {"disabled",
       [](const std::string& cam) { return call("PATCH", "/cameras/" + cam, a.admin_token, R"({"enabled":false})"); },
       200},
      {"stream moved",
       [](const std::string& cam) {
         // The new address leads away from the test camera. Nothing has to answer there, because
         // no one offers on this camera after the move.
         return call("PATCH", "/cameras/" + cam, a.admin_token, R"({"rtsp_url":"rtsp://127.0.0.1:9/moved"})");
       },
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cam = addCamera(a, "whep-ends-" + c.name);
    addProfile(a, cam, "main", rtsp->URL("/h264"));
    viewer v = offer(cam, a.admin_token);
    ASSERT_EQ(v.ans.status, 201) << v.ans.body;
    ASSERT_TRUE(v.client->WaitFrames(25, 10s));
    // The manager finds an ingest by tenant, camera and profile. With one viewer peersOf gives 1;
    // the -1 expected after the change means there is no ingest under the key at all, which says
    // more than a viewer count of 0.
    const webrtc::Key key{.Tenant = a.id, .Camera = cam, .Profile = "main"};
    ASSERT_EQ(manager->peersOf(key), 1);

    answer changed = c.change(cam);
    ASSERT_EQ(changed.status, c.status) << changed.body;
    // By the time the change is answered the viewer and the camera
    // connection are gone, and the session is nothing to close any more.
    EXPECT_EQ(manager->sessionCount(), 0u) << "the camera's viewer outlived the change";
    EXPECT_EQ(manager->peersOf(key), -1) << "the camera's ingest outlived the change";
    answer del = call("DELETE", sessionPath(v.ans), a.admin_token);
    EXPECT_EQ(del.status, 404) << del.body;
  }

  // A change that keeps the stream and the camera on leaves viewers alone.
  const std::string cam = addCamera(a, "whep-renamed");
  addProfile(a, cam, "main", rtsp->URL("/h264"));
  viewer v = offer(cam, a.admin_token);
  ASSERT_EQ(v.ans.status, 201) << v.ans.body;
  // Only the name changes, so the session has to survive. The delete that follows must then give
  // 204, where the cases above got 404.
  ASSERT_EQ(call("PATCH", "/cameras/" + cam, a.admin_token, R"({"name":"whep-renamed-2"})").status, 200);
  EXPECT_EQ(manager->sessionCount(), 1u);
  EXPECT_EQ(call("DELETE", sessionPath(v.ans), a.admin_token).status, 204);
}

TEST_F(WHEPAPI, EverySessionEndIsAuditedWithHowItEnded) {
  const std::string cam = addCamera(a, "whep-audited");
  addProfile(a, cam, "main", rtsp->URL("/h264"));
  const std::string alice = addUser(a.id, "alice-end@acme.test", "viewer");
  const std::string aliceToken = token(a, alice, {"viewer"});

  // Deleted by its owner, and by a camera manager: the user who ended it.
  viewer own = offer(cam, aliceToken);
  ASSERT_EQ(own.ans.status, 201) << own.ans.body;
  ASSERT_TRUE(own.client->WaitFrames(10, 10s));
  viewer managed = offer(cam, aliceToken);
  ASSERT_EQ(managed.ans.status, 201) << managed.ans.body;
  // The same owner for both sessions but two different users ending them, so the records below
  // show that the actor is whoever sent the delete and not whoever opened the session.
  ASSERT_EQ(call("DELETE", sessionPath(own.ans), aliceToken).status, 204);
  ASSERT_EQ(call("DELETE", sessionPath(managed.ans), a.admin_token).status, 204);
  EXPECT_EQ(endRecord(a, sessionID(own.ans)), "user " + alice + " deleted");
  EXPECT_EQ(endRecord(a, sessionID(managed.ans)), "user " + a.admin + " deleted");
  // A refused delete ends nothing and records nothing.
  EXPECT_EQ(call("DELETE", sessionPath(own.ans), aliceToken).status, 404);

  // Never connected, closed by the reaper once its start time-out passed.
  viewer silent;
  {
    // Done by hand instead of through offer(), which would apply the answer. This client never
    // gets it, so the session stays unconnected.
    auto c = webrtc::WHEPTestClient::Create();
    ASSERT_TRUE(c.has_value());
    silent.client = std::move(*c);
    silent.ans = call("POST", "/cameras/" + cam + "/whep/main", aliceToken, silent.client->Offer(), sdpType);
    ASSERT_EQ(silent.ans.status, 201) << silent.ans.body;
  }
  // Moves the manager's clock a minute ahead, well past the 5s start time-out, so that one call to
  // reapIdle closes the silent session without a real wait. The other two sessions are already
  // closed. The clock is put back right after, or sessions of later steps would be judged by the
  // shifted time.
  manager->SetClock([] { return platform::Clock::now() + 1min; });
  manager->reapIdle();
  manager->SetClock([] { return platform::Clock::now(); });
  EXPECT_EQ(endRecord(a, sessionID(silent.ans)), "system - not_connected");

  // Ended with its camera.
  const std::string doomed = addCamera(a, "whep-audited-doomed");
  addProfile(a, doomed, "main", rtsp->URL("/h264"));
  viewer gone = offer(doomed, aliceToken);
  ASSERT_EQ(gone.ans.status, 201) << gone.ans.body;
  ASSERT_EQ(call("DELETE", "/cameras/" + doomed, a.admin_token).status, 204);
  // The admin sent the camera delete, but the session ended as a consequence of it, so the record
  // names the system as actor and no user.
  EXPECT_EQ(endRecord(a, sessionID(gone.ans)), "system - camera_changed");

  // Every record is one of the tenant's chain, on the camera it viewed.
  EXPECT_EQ(auditCount(a, "webrtc.session.end", cam), 3);
  EXPECT_EQ(auditCount(a, "webrtc.session.end", doomed), 1);
}

TEST_F(WHEPAPI, TranscodedStreamPlaysWithinTheBudget) {
  const std::string cam = addCamera(a, "whep-hevc");
  // The last argument records the stream as h265, which sends it through the transcoder. The
  // refusal test adds the same stream without it and gets webrtc_unsupported_codec.
  addProfile(a, cam, "main", rtsp->URL("/h265"), "h265");

  // Takes the only place in the budget, so the offer finds none free. It is given back before the
  // checks, so a failure there cannot leave the budget used up for the offer that follows.
  ASSERT_TRUE(budget->TryAcquire());
  viewer refused = offer(cam, a.admin_token);
  budget->Release();
  EXPECT_EQ(refused.ans.status, 503) << refused.ans.body;
  EXPECT_EQ(errorCode(refused.ans), "webrtc_capacity");

  viewer v = offer(cam, a.admin_token);
  ASSERT_EQ(v.ans.status, 201) << v.ans.body;
  // At the configured 25 frames a second, 50 frames are about two seconds of video; the rest of
  // the 15s leaves room for the transcoder to start.
  EXPECT_TRUE(v.client->WaitFrames(50, 15s)) << v.client->Frames();
  EXPECT_EQ(v.client->Width(), 640);
  EXPECT_EQ(v.client->Height(), 360);
  EXPECT_EQ(call("DELETE", sessionPath(v.ans), a.admin_token).status, 204);
}

TEST_F(WHEPAPI, RefusalsOfTheWHEPRoutes) {
  // Each camera below carries one cause of refusal, apart from this one, which is sound and so
  // puts the blame on the request alone.
  const std::string ok = addCamera(a, "whep-refusals");
  addProfile(a, ok, "main", rtsp->URL("/h264"));
  const std::string hevcPassthrough = addCamera(a, "whep-h265-as-h264");
  addProfile(a, hevcPassthrough, "main", rtsp->URL("/h265"));
  const std::string wrongLogin = addCamera(a, "whep-wrong-login");
  addProfile(a, wrongLogin, "main", rtsp->URL("/secure"));
  setLogin(a, wrongLogin, kUser, "nope");
  // A link-local address, which the policy still blocks although it allows loopback. Adding the
  // camera works; the refusal comes with the offer.
  const std::string blocked = addCamera(a, "whep-blocked", "rtsp://169.254.169.254/x");
  const std::string foreign = addCamera(b_, "whep-foreign");
  auto client = webrtc::WHEPTestClient::Create();
  ASSERT_TRUE(client.has_value());
  const std::string goodOffer = (*client)->Offer();
  // The offer's H.264 format under payload type -5, and with a
  // profile-level-id no encoder has.
  std::string badPT = goodOffer;
  // Cuts "102" off the end of each match, with its space if there is one, and puts "-5" there:
  // "a=rtpmap:102 " becomes "a=rtpmap:-5 ". The search goes on from the same position and still
  // ends, because the replaced text no longer matches.
  for (std::string from : {"a=rtpmap:102 ", "a=fmtp:102 ", "a=rtcp-fb:102 ", "UDP/TLS/RTP/SAVPF 102"})
    for (size_t at = 0; (at = badPT.find(from, at)) != std::string::npos;)
      badPT.replace(at, from.size(), from.substr(0, from.size() - (from.back() == ' ' ? 4 : 3)) +
                                         (from.back() == ' ' ? "-5 " : "-5"));
  // Guards the test itself: if the client offered H.264 in another form, the edit could miss it
  // and the case would no longer test the payload type.
  ASSERT_EQ(badPT.find("102 H264"), std::string::npos) << badPT;
  std::string badProfile = goodOffer;
  const size_t plid = badProfile.find("profile-level-id=");
  ASSERT_NE(plid, std::string::npos);
  // "profile-level-id=" is 17 characters long, so this replaces the six digits after it with 300.
  badProfile.replace(plid + 17, 6, std::string(300, 'f'));
  const int auditsBefore = auditCount(a, "webrtc.session.start", ok);

  // The two size cases sit on either side of the limit: 65537 bytes get a 413, while 65536 are
  // read and fail only as an invalid offer. That case also sends a charset parameter, which the
  // type check has to let through.
  struct Case {
    std::string name, path, body;
    headerList headers;
    int status;
    std::string code, message;
  } cases[] = {
      {"text body", "/cameras/" + ok + "/whep/main", goodOffer, {{"Content-Type", "text/plain"}}, 422,
       "invalid_request", "body must be application/sdp"},
      {"capital type", "/cameras/" + ok + "/whep/main", goodOffer, {{"Content-Type", "APPLICATION/SDP"}}, 422,
       "invalid_request", "body must be application/sdp"},
      {"no type", "/cameras/" + ok + "/whep/main", goodOffer, {}, 422, "invalid_request",
       "body must be application/sdp"},
      {"too large", "/cameras/" + ok + "/whep/main", std::string(65537, 'v'), sdpType, 413, "request_too_large",
       "offer too large"},
      {"empty", "/cameras/" + ok + "/whep/main", "", sdpType, 422, "invalid_request", "empty sdp offer"},
      {"largest offer is read", "/cameras/" + ok + "/whep/main", std::string(65536, 'v'),
       {{"Content-Type", "application/sdp; charset=utf-8"}}, 422, "invalid_request", "invalid sdp offer"},
      {"no h264 in the offer", "/cameras/" + ok + "/whep/main", "v=0\r\nm=audio 9 RTP/AVP 0\r\n", sdpType, 422,
       "invalid_request", "invalid sdp offer"},
      {"payload type out of range", "/cameras/" + ok + "/whep/main", badPT, sdpType, 422, "invalid_request",
       "invalid sdp offer"},
      {"absurd profile-level-id", "/cameras/" + ok + "/whep/main", badProfile, sdpType, 422, "invalid_request",
       "invalid sdp offer"},
      {"tertiary", "/cameras/" + ok + "/whep/tertiary", goodOffer, sdpType, 422, "bad_profile",
       "profile must be main or sub"},
      {"other tenant", "/cameras/" + foreign + "/whep/main", goodOffer, sdpType, 404, "camera_not_found",
       "no camera with that id in this tenant"},
      {"h265 passthrough", "/cameras/" + hevcPassthrough + "/whep/main", goodOffer, sdpType, 422,
       "webrtc_unsupported_codec", "stream codec is not h264; use HLS"},
      {"wrong login", "/cameras/" + wrongLogin + "/whep/main", goodOffer, sdpType, 502, "camera_unreachable",
       "could not reach the stream"},
      {"blocked", "/cameras/" + blocked + "/whep/main", goodOffer, sdpType, 422, "rtsp_url_blocked",
       "stream url resolves to a blocked address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the same admin token, so the camera of the other tenant has to look as if it
    // did not exist.
    answer ans = call("POST", c.path, a.admin_token, c.body, c.headers);
    EXPECT_EQ(ans.status, c.status) << ans.body;
    EXPECT_EQ(errorCode(ans), c.code);
    EXPECT_THAT(ans.body, HasSubstr(c.message));
  }
  // A refused offer must leave no trace: no start record for the sound camera and, below, no
  // session holding a place.
  EXPECT_EQ(auditCount(a, "webrtc.session.start", ok), auditsBefore);
  EXPECT_EQ(manager->sessionCount(), 0u) << "a refused offer left a session registered";
  answer unknown = call("DELETE", "/cameras/" + ok + "/whep/main/s999999", a.admin_token);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(errorCode(unknown), "webrtc_session_not_found");
}

// A small host (four viewers, two offers not yet connected per user) shared
// by two tenants.
class WHEPSharesAPI : public MediaAPI {
 public:
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    auto cam = lw::testing::RTSPCamera::Start();
    ASSERT_TRUE(cam.has_value()) << cam.error().message();
    rtsp = std::move(*cam);
    // The numbers fit together: two users with two unconnected offers each fill the four places.
    // The limit of three sessions per user is not what stops them, since the limit on pending
    // offers is reached first.
    auto m = webrtc::NewManager(egress::Policy{.AllowLoopback = true},
                                webrtc::Config{.MaxPeers = 4,
                                               .MaxPeersPerUser = 3,
                                               .MaxPendingPerUser = 2,
                                               .StartTimeout = 10s,
                                               .Audit = std::make_shared<audit::Writer>(SharedPool())});
    ASSERT_TRUE(m.has_value()) << m.error().message();
    manager = *m;
    camera::Options opts;
    opts.webrtc = manager;
    startServer(std::move(opts));
  }

  static void TearDownTestSuite() {
    stopServer();
    manager.reset();
    rtsp.reset();
    DatabaseTest::TearDownTestSuite();
  }

 protected:
  static inline std::unique_ptr<lw::testing::RTSPCamera> rtsp;
  static inline std::shared_ptr<webrtc::Manager> manager;
};

TEST_F(WHEPSharesAPI, ATenantGetsLiveViewWhileAnotherHoldsEveryPlace) {
  const std::string camA = addCamera(a, "shares-a");
  addProfile(a, camA, "main", rtsp->URL("/h264"));
  const std::string camB = addCamera(b_, "shares-b");
  addProfile(b_, camB, "main", rtsp->URL("/h264"));
  const std::string alice = token(a, addUser(a.id, "alice-shares@acme.test", "viewer"), {"viewer"});
  const std::string bob = token(a, addUser(a.id, "bob-shares@acme.test", "viewer"), {"viewer"});
  const std::string carol = token(a, addUser(a.id, "carol-shares@acme.test", "viewer"), {"viewer"});

  // Two users of tenant A offer again and again without ever connecting:
  // each holds at most its two offers not yet connected, which between
  // them fill the host.
  std::vector<std::unique_ptr<webrtc::WHEPTestClient>> clients;
  // Never applies the answer, so each session stays pending. The clients are kept in the vector
  // until the test ends, so none of them goes away early.
  auto post = [&](const std::string& cam, const std::string& tok) {
    auto c = webrtc::WHEPTestClient::Create();
    EXPECT_TRUE(c.has_value());
    if (!c) return answer{};
    answer got = call("POST", "/cameras/" + cam + "/whep/main", tok, (*c)->Offer(), sdpType);
    clients.push_back(std::move(*c));
    return got;
  };
  for (const std::string* user : {&alice, &bob}) {
    for (int i = 0; i < 2; ++i) ASSERT_EQ(post(camA, *user).status, 201);
    // The third offer of each user goes over the two pending ones allowed. When bob sends his the
    // host is already full, yet the answer is still about his own limit.
    answer more = post(camA, *user);
    EXPECT_EQ(more.status, 429) << more.body;
    EXPECT_EQ(errorCode(more), "webrtc_user_limit");
  }
  ASSERT_EQ(manager->sessionCount(), 4u);

  // Tenant B's viewer is served at once, and plays.
  auto c = webrtc::WHEPTestClient::Create();
  ASSERT_TRUE(c.has_value());
  answer theirs = call("POST", "/cameras/" + camB + "/whep/main", b_.admin_token, (*c)->Offer(), sdpType);
  ASSERT_EQ(theirs.status, 201) << theirs.body;
  // Answer returns an error, so false means it was applied.
  ASSERT_FALSE((*c)->Answer(theirs.body));
  EXPECT_TRUE((*c)->WaitFrames(25, 10s)) << (*c)->Frames();
  // The place came from one of tenant A's viewers that never connected,
  // and its end says so.
  const std::string preempted = "SELECT count(*)::text FROM audit_log WHERE tenant_id = '" + a.id +
                                "' AND action = 'webrtc.session.end' AND metadata->>'reason' = 'preempted'";
  // Ends as soon as the count is no longer 0 or the time is up. The check after it wants exactly
  // 1, so it also fails if more than one viewer was pushed out.
  for (auto deadline = std::chrono::steady_clock::now() + 15s;
       Scalar(preempted) == "0" && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Scalar(preempted), "1");

  // Tenant A, past its share of a full host, is told so; the host being
  // full for a tenant alone is a different answer.
  answer past = post(camA, carol);
  // Carol has no session yet, so her own limit cannot be the reason. Her tenant still holds three
  // of the four places and the other tenant one, so the refusal is about the tenant's share.
  EXPECT_EQ(past.status, 429) << past.body;
  EXPECT_EQ(errorCode(past), "webrtc_tenant_share");
  // Still three and one: the refused offer neither took a place nor pushed anyone out.
  EXPECT_EQ(manager->sessionCount(), 4u);
}

}  // namespace
}  // namespace lw::api
