/*
 * Plays an HLS playlist in headless Chromium and turns the report its page posts back into a
 * BrowserPlayback. AddRoutes must have been called on the router that serves addr, and that server
 * must be running, before Play is called. Play empties report_, starts the browser and sleeps on
 * cv_ until the POST handler stores the body under mu_ and wakes it. report_ is a single slot with
 * nothing to tell runs apart, so one player can run only one Play at a time.
 */
#include "internal/testing/browser.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "internal/platform/http_file.h"
#include "internal/platform/json.h"
#include "internal/platform/process.h"
#include "internal/platform/url.h"
#include "internal/testing/testing.h"

namespace lw::testing {

namespace {

namespace fs = std::filesystem;
namespace http = platform::http;

constexpr const char* kChromium = "/usr/bin/chromium";

// Unavailable looks for this same file that the script route serves, so the two cannot disagree
// about the path.
std::string PlayerScript() { return std::string(LW_PLAYER_DIR) + "/node_modules/hls.js/dist/hls.min.js"; }

// The page: plays the playlist named by ?src= muted, and once the media time
// is ?want= seconds past where playing began (or the stream ended, a fatal
// error came, or ?limit= milliseconds passed) posts its report once.
constexpr const char* kPage = R"(<!doctype html>
<html><body><video id="v" muted playsinline></video>
<script src="/__player/hls.js"></script>
<script>
const q = new URLSearchParams(location.search);
const want = parseFloat(q.get('want')), limit = parseInt(q.get('limit'));
const v = document.getElementById('v');
const errors = [];
let start = null, sent = false;
function report() {
  if (sent) return;
  sent = true;
  const pq = v.getVideoPlaybackQuality();
  fetch('/__player/result', {method: 'POST', body: JSON.stringify({
    current_time: v.currentTime, start_time: start === null ? v.currentTime : start,
    decoded_frames: pq.totalVideoFrames, dropped_frames: pq.droppedVideoFrames, ended: v.ended, errors})});
}
if (!Hls.isSupported()) { errors.push('player:unsupported:fatal'); report(); }
const hls = new Hls();
hls.on(Hls.Events.ERROR, (e, d) => {
  errors.push(d.type + ':' + d.details + (d.fatal ? ':fatal' : ''));
  if (d.fatal) report();
});
hls.on(Hls.Events.MANIFEST_PARSED, () => { v.play().catch(err => errors.push('play:' + err.name)); });
v.addEventListener('playing', () => { if (start === null) start = v.currentTime; });
v.addEventListener('ended', report);
hls.loadSource(q.get('src'));
hls.attachMedia(v);
const began = Date.now();
setInterval(() => {
  if ((start !== null && v.currentTime - start >= want) || Date.now() - began > limit) report();
}, 50);
</script></body></html>
)";

}  // namespace

// Chromium is checked first, so when both are missing only Chromium is named. A file there without
// execute permission is also reported as not installed.
std::string HlsBrowserPlayer::Unavailable() {
  if (::access(kChromium, X_OK) != 0) return std::string(kChromium) + " not installed";
  if (!fs::exists(PlayerScript())) return "hls.js not installed (run scripts/setup)";
  return "";
}

void HlsBrowserPlayer::AddRoutes(http::Router& router) {
  router.Get("/__player/hls.js", [](http::Request& req, http::Response& resp) {
    resp.Headers().Set("Content-Type", "text/javascript");
    http::ServeFile(req, resp, PlayerScript());
  });
  // The page text is the same for each run; the playlist, wanted seconds and limit travel in the
  // query string, which the page's script reads.
  router.Get("/__player/page", [](http::Request&, http::Response& resp) {
    resp.Headers().Set("Content-Type", "text/html; charset=utf-8");
    (void)resp.Write(kPage);
  });
  // The handler captures this, so the player must outlive the router's use of the route.
  router.Post("/__player/result", [this](http::Request& req, http::Response& resp) {
    {
      std::lock_guard lk(mu_);
      // The body is kept raw and parsed in Play, so malformed JSON surfaces as a failure of Play
      // and not as an HTTP error.
      report_ = req.Body();
    }
    cv_.notify_all();
    resp.WriteHeader(204);
  });
}

// A returned value means only that the page reported, not that playback got far enough: the page
// also reports on a fatal error or at its limit. Callers must check the times and errors
// themselves.
std::optional<BrowserPlayback> HlsBrowserPlayer::Play(const std::string& addr, const std::string& playlist,
                                                      double want_seconds, platform::Nanos limit, std::string* why) {
  auto fail = [why](std::string reason) -> std::optional<BrowserPlayback> {
    if (why != nullptr) *why = std::move(reason);
    return std::nullopt;
  };
  {
    // Clears what an earlier run left, before the browser starts; otherwise the wait below would
    // return at once with the old report.
    std::lock_guard lk(mu_);
    report_.reset();
  }
  // A local that lives until Play returns, past the Wait below, so the browser keeps its profile
  // directory for its whole run.
  TempDir profile;
  const auto limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  // The playlist is escaped because it may carry its own query: the "&b=2" of "/x.m3u8?a=1&b=2"
  // would otherwise become a parameter of the page.
  const std::string page = "http://" + addr + "/__player/page?src=" + platform::QueryEscape(playlist) +
                           "&want=" + std::to_string(want_seconds) + "&limit=" + std::to_string(limit_ms);
  platform::Command cmd;
  cmd.program = kChromium;
  // Nobody clicks in a headless run, so the autoplay policy must allow play() without a gesture.
  // Chromium refuses to run as root without --no-sandbox.
  cmd.args = {"--headless",
              "--no-sandbox",
              "--disable-gpu",
              "--disable-background-networking",
              "--disable-component-update",
              "--disable-sync",
              "--no-first-run",
              "--mute-audio",
              "--autoplay-policy=no-user-gesture-required",
              "--user-data-dir=" + profile.path().string(),
              page};
  cmd.wait_delay = std::chrono::seconds(2);
  // The browser gets the page's own limit and some time to start.
  auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), limit + std::chrono::seconds(20));
  auto proc = platform::Process::Start(ctx, std::move(cmd));
  if (!proc) {
    cancel();
    return fail("start chromium: " + proc.error().message());
  }
  std::optional<std::string> body;
  {
    std::unique_lock lk(mu_);
    // The predicate covers a report that arrived before the wait began as well as spurious
    // wakeups. With a limit of 10 s the page reports by itself about 10 s after its script starts,
    // and this wait gives up at 30 s. It does not watch the process, so a browser that dies early
    // is noticed only then.
    cv_.wait_until(lk, std::chrono::steady_clock::now() + limit + std::chrono::seconds(20),
                   [&] { return report_.has_value(); });
    body = report_;
  }
  // Chromium does not quit once the page has reported, so the context is cancelled before the Wait
  // and not after it.
  cancel();
  (void)proc->Wait();
  if (!body) return fail("no report from the page");
  auto doc = platform::ParseJson(*body);
  if (!doc) return fail("report: " + doc.error().message());
  BrowserPlayback out;
  const platform::Json& j = *doc;
  // If playing never began, the page sends its current time as start_time too, so the difference
  // between the two is zero.
  out.current_time = j.value("current_time", 0.0);
  out.start_time = j.value("start_time", 0.0);
  // The typed zero makes the value read as 64 bits; a plain 0 would make it an int.
  out.decoded_frames = j.value("decoded_frames", int64_t{0});
  out.dropped_frames = j.value("dropped_frames", int64_t{0});
  out.ended = j.value("ended", false);
  // Errors do not make Play fail, and non-fatal ones are listed too. An entry that is not a string
  // is kept as its JSON text.
  if (j.contains("errors") && j["errors"].is_array())
    for (const auto& e : j["errors"]) out.errors.push_back(e.is_string() ? e.get<std::string>() : e.dump());
  return out;
}

}  // namespace lw::testing
