// lw_rtspcam: an RTSP test camera for the tests of the media components.
//
// It serves live test patterns on one address and port:
//   /h264    H.264 (constrained baseline), open to anyone;
//   /h265    H.265 (main), open to anyone;
//   /secure  H.264 behind HTTP digest authentication, mounted only when
//            -user is given (with -password);
//   /still   H.264 of a picture that never changes;
//   /moving  H.264 of a picture that keeps changing (the whole picture
//            flips between two patterns every 400 ms);
//   /ondemand H.264 of a picture that changes like /moving only while the
//            file named by -motion-file exists, and is still otherwise.
// Any number of clients can play at once. Each client gets a pipeline of
// its own: GStreamer's RTSP server 1.22 aborts (an assertion in
// gst_rtsp_media_get_rates) when a client starts playing a shared media
// while another client of it is connecting or leaving, so media are not
// shared. Every stream is -width x -height (640x360 unless set) at 25
// frames per second with a key frame every -keyint frames. Every picture but
// those of the moving paths carries its capture time painted into its top
// 16 rows (PaintStamp). RTSP sessions time out after -session-timeout
// seconds without a request, as the Session header announces. With
// -tls-cert and -tls-key every connection is RTSP over TLS (rtsps).
//
// Once the server listens it prints "ready rtsp://HOST:PORT" on standard
// output (the port actually bound, which matters for -port 0). It stops on
// SIGINT or SIGTERM, and by itself when its parent process goes away, so a
// test that dies does not leave a camera running.
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/flags.h"
#include "internal/platform/netaddr.h"

namespace {

constexpr const char* kAnonymousRole = "anonymous";
constexpr const char* kUserRole = "user";

// The picture size of every stream.
int gWidth = 640;
int gHeight = 360;

// The capture-time stamp: the wall-clock time in milliseconds, its low
// kStampBits bits painted MSB first into the top rows of the luma plane, one
// kStampBlock-pixel square per bit (white 1, black 0), for a viewer to read
// back and compare with its own clock (glass-to-glass delay).
constexpr int kStampBits = 40;
constexpr int kStampBlock = 16;

GstPadProbeReturn PaintStamp(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstBuffer* buf = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
  GST_PAD_PROBE_INFO_DATA(info) = buf;
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_WRITE)) return GST_PAD_PROBE_OK;
  const guint64 ms = static_cast<guint64>(g_get_real_time() / 1000);
  const int width = gWidth;  // I420: the luma plane comes first, stride = width
  for (int bit = 0; bit < kStampBits; ++bit) {
    const guint8 v = ((ms >> (kStampBits - 1 - bit)) & 1) ? 235 : 16;
    for (int y = 0; y < kStampBlock; ++y)
      for (int x = 0; x < kStampBlock; ++x) {
        const gsize at = static_cast<gsize>(y) * width + bit * kStampBlock + x;
        if (at < map.size) map.data[at] = v;
      }
  }
  gst_buffer_unmap(buf, &map);
  return GST_PAD_PROBE_OK;
}

// Adds the stamp painter to every media built.
void OnStampMediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer) {
  GstElement* bin = gst_rtsp_media_get_element(media);
  if (GstElement* stamp = gst_bin_get_by_name(GST_BIN(bin), "stamp")) {
    GstPad* pad = gst_element_get_static_pad(stamp, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, PaintStamp, nullptr, nullptr);
    gst_object_unref(pad);
    gst_object_unref(stamp);
  }
  gst_object_unref(bin);
}

std::string LaunchLine(bool h265, int keyint, bool stamp) {
  const std::string source = "videotestsrc name=src is-live=true ! video/x-raw,width=" + std::to_string(gWidth) +
                             ",height=" + std::to_string(gHeight) + ",framerate=25/1,format=I420 ! " +
                             (stamp ? "identity name=stamp ! " : "");
  const std::string k = std::to_string(keyint);
  if (h265)
    return "( " + source + "x265enc tune=zerolatency speed-preset=ultrafast key-int-max=" + k +
           " ! video/x-h265,profile=main ! rtph265pay name=pay0 pt=96 config-interval=1 )";
  return "( " + source + "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=" + k +
         " ! video/x-h264,profile=constrained-baseline ! rtph264pay name=pay0 pt=96 config-interval=1 )";
}

// A factory of one media per client. Every role may see it (a role without the right to see
// a path would get 404 Not Found); only the `players` may play it: another
// role is answered 401 Unauthorized with a digest challenge.
GstRTSPMediaFactory* NewFactory(bool h265, int keyint, std::initializer_list<const char*> players,
                                bool stamp = true) {
  GstRTSPMediaFactory* f = gst_rtsp_media_factory_new();
  gst_rtsp_media_factory_set_launch(f, LaunchLine(h265, keyint, stamp).c_str());
  if (stamp) g_signal_connect(f, "media-configure", G_CALLBACK(OnStampMediaConfigure), nullptr);
  gst_rtsp_media_factory_set_shared(f, FALSE);
  for (const char* role : {kAnonymousRole, kUserRole}) {
    const gboolean plays = std::find_if(players.begin(), players.end(), [&](const char* p) {
                             return std::string_view(p) == role;
                           }) != players.end();
    gst_rtsp_media_factory_add_role(f, role, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
                                    GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, plays, nullptr);
  }
  return f;
}

// How a path's picture moves.
enum class Motion { kNone, kAlways, kOnDemand };

// The pattern sources of the playing media of the moving paths. Each slot
// is a weak pointer: it becomes null when its media goes away.
struct MovingSource {
  GstElement* src = nullptr;
  Motion motion = Motion::kNone;
};
std::vector<MovingSource*> gMoving;
std::string gMotionFile;
bool gFlip = false;

void OnMovingMediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data) {
  const auto motion = static_cast<Motion>(GPOINTER_TO_INT(data));
  GstElement* bin = gst_rtsp_media_get_element(media);
  GstElement* src = gst_bin_get_by_name(GST_BIN(bin), "src");
  gst_object_unref(bin);
  if (src == nullptr) return;
  auto* slot = new MovingSource{src, motion};
  g_object_add_weak_pointer(G_OBJECT(src), reinterpret_cast<gpointer*>(&slot->src));
  gst_object_unref(src);
  gMoving.push_back(slot);
}

// Flips the picture of every moving source between two patterns that
// differ everywhere (SMPTE bars and black), which ffmpeg scores as a scene
// change; on-demand sources flip only while the control file exists.
gboolean FlipPictures(gpointer) {
  gFlip = !gFlip;
  const bool onDemand = !gMotionFile.empty() && access(gMotionFile.c_str(), F_OK) == 0;
  std::erase_if(gMoving, [](MovingSource* m) {
    if (m->src != nullptr) return false;
    delete m;
    return true;
  });
  for (MovingSource* m : gMoving) {
    if (m->motion == Motion::kOnDemand && !onDemand) {
      g_object_set(m->src, "pattern", 0, nullptr);
      continue;
    }
    g_object_set(m->src, "pattern", gFlip ? 2 : 0, nullptr);  // 2: black, 0: SMPTE bars
  }
  return G_SOURCE_CONTINUE;
}

GstRTSPMediaFactory* NewMovingFactory(int keyint, Motion motion) {
  GstRTSPMediaFactory* f = NewFactory(false, keyint, {kAnonymousRole, kUserRole}, false);
  if (motion != Motion::kNone)
    g_signal_connect(f, "media-configure", G_CALLBACK(OnMovingMediaConfigure), GINT_TO_POINTER(static_cast<int>(motion)));
  return f;
}

// Gives every new RTSP session of a client the configured time-out.
void OnNewSession(GstRTSPClient*, GstRTSPSession* session, gpointer timeout) {
  gst_rtsp_session_set_timeout(session, GPOINTER_TO_UINT(timeout));
}

void OnClientConnected(GstRTSPServer*, GstRTSPClient* client, gpointer timeout) {
  g_signal_connect(client, "new-session", G_CALLBACK(OnNewSession), timeout);
}

GstRTSPToken* NewRoleToken(const char* role) {
  return gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, role, nullptr);
}

gboolean Quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

struct ParentWatch {
  GMainLoop* loop;
  pid_t parent;
};

gboolean CheckParent(gpointer data) {
  auto* w = static_cast<ParentWatch*>(data);
  if (getppid() != w->parent) {
    g_main_loop_quit(w->loop);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr, user, password, tlsCert, tlsKey;
  int port = 0, keyint = 25, sessionTimeout = 60;
  lw::platform::FlagSet fs("lw_rtspcam");
  fs.String(&addr, "addr", "127.0.0.1", "address to listen on");
  fs.Int(&port, "port", 8554, "port to listen on (0 picks a free one)");
  fs.String(&user, "user", "", "user name of the digest login for /secure (no /secure without it)");
  fs.String(&password, "password", "", "password of the digest login for /secure");
  fs.Int(&keyint, "keyint", 25, "frames between key frames");
  fs.Int(&sessionTimeout, "session-timeout", 60, "seconds an RTSP session lives without a request");
  fs.String(&tlsCert, "tls-cert", "", "PEM certificate: serve RTSP over TLS (rtsps) with it");
  fs.String(&tlsKey, "tls-key", "", "PEM private key of -tls-cert");
  fs.Int(&gWidth, "width", 640, "picture width in pixels");
  fs.Int(&gHeight, "height", 360, "picture height in pixels");
  fs.String(&gMotionFile, "motion-file", "", "/ondemand moves while this file exists");
  lw::platform::ParseOrExit(fs, argc, argv);
  if (port < 0 || port > 65535 || keyint < 1 || sessionTimeout < 1 || (user.empty() && !password.empty()) || gWidth < 16 ||
      gHeight < 16 || gWidth % 2 != 0 || gHeight % 2 != 0) {
    std::fprintf(stderr,
                 "lw_rtspcam: need 0 <= -port <= 65535, -keyint >= 1, -user with -password, and an even "
                 "-width and -height of at least 16\n");
    return 2;
  }

  const pid_t parent = getppid();
  gst_init(nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);

  GstRTSPServer* server = gst_rtsp_server_new();
  gst_rtsp_server_set_address(server, addr.c_str());
  gst_rtsp_server_set_service(server, std::to_string(port).c_str());
  g_signal_connect(server, "client-connected", G_CALLBACK(OnClientConnected),
                   GUINT_TO_POINTER(static_cast<guint>(sessionTimeout)));

  // Anonymous clients get a token with their own role; the open paths let it
  // play and /secure does not, so an anonymous client of /secure is asked
  // for the digest login.
  GstRTSPAuth* auth = gst_rtsp_auth_new();
  gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_DIGEST);
  GstRTSPToken* anonymous = NewRoleToken(kAnonymousRole);
  gst_rtsp_auth_set_default_token(auth, anonymous);
  gst_rtsp_token_unref(anonymous);

  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
  gst_rtsp_mount_points_add_factory(mounts, "/h264", NewFactory(false, keyint, {kAnonymousRole, kUserRole}));
  gst_rtsp_mount_points_add_factory(mounts, "/h265", NewFactory(true, keyint, {kAnonymousRole, kUserRole}));
  gst_rtsp_mount_points_add_factory(mounts, "/still", NewMovingFactory(keyint, Motion::kNone));
  gst_rtsp_mount_points_add_factory(mounts, "/moving", NewMovingFactory(keyint, Motion::kAlways));
  gst_rtsp_mount_points_add_factory(mounts, "/ondemand", NewMovingFactory(keyint, Motion::kOnDemand));
  if (!user.empty()) {
    GstRTSPToken* token = NewRoleToken(kUserRole);
    gst_rtsp_auth_add_digest(auth, user.c_str(), password.c_str(), token);
    gst_rtsp_token_unref(token);
    gst_rtsp_mount_points_add_factory(mounts, "/secure", NewFactory(false, keyint, {kUserRole}));
  }
  g_object_unref(mounts);
  if (!tlsCert.empty()) {
    GError* err = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_files(tlsCert.c_str(), tlsKey.c_str(), &err);
    if (!cert) {
      std::fprintf(stderr, "lw_rtspcam: %s\n", err ? err->message : "cannot load the TLS certificate");
      return 1;
    }
    gst_rtsp_auth_set_tls_certificate(auth, cert);
    g_object_unref(cert);
  }
  gst_rtsp_server_set_auth(server, auth);
  g_object_unref(auth);

  if (gst_rtsp_server_attach(server, nullptr) == 0) {
    std::fprintf(stderr, "lw_rtspcam: cannot listen on %s port %d\n", addr.c_str(), port);
    return 1;
  }
  const int bound = gst_rtsp_server_get_bound_port(server);
  std::printf("ready rtsp://%s\n", lw::platform::JoinHostPort(addr, std::to_string(bound)).c_str());
  std::fflush(stdout);

  g_unix_signal_add(SIGINT, Quit, loop);
  g_unix_signal_add(SIGTERM, Quit, loop);
  ParentWatch watch{loop, parent};
  g_timeout_add(500, CheckParent, &watch);
  g_timeout_add(400, FlipPictures, nullptr);

  g_main_loop_run(loop);
  g_object_unref(server);
  g_main_loop_unref(loop);
  return 0;
}
