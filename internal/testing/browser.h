// Plays HLS playlists in a real browser: headless Chromium running the
// hls.js web player that scripts/setup installs (internal/testing/player).
//
// The test serves the playlist itself; the player adds three routes to the
// test's router: the player script, a page that plays a given playlist, and
// the address the page reports to. The page plays muted until the media
// time reaches the wanted position, the stream ends, a fatal player error
// occurs or its own limit passes, and then posts what it saw: the media
// time, the frames the browser decoded and every error the player raised.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/duration.h"
#include "internal/platform/http_router.h"

namespace lw::testing {

struct BrowserPlayback {
  double current_time = 0;     // media time reached, seconds
  double start_time = 0;       // media time when playing began
  int64_t decoded_frames = 0;  // frames the browser decoded
  int64_t dropped_frames = 0;
  bool ended = false;
  std::vector<std::string> errors;  // "<type>:<details>[:fatal]" per player error
};

class HlsBrowserPlayer {
 public:
  // Why a browser test cannot run here ("" when it can): Chromium or the
  // installed player missing.
  static std::string Unavailable();

  // Adds GET /__player/hls.js, GET /__player/page and POST /__player/result.
  void AddRoutes(platform::http::Router& router);

  // Opens the page at http://<addr>/__player/page in Chromium playing the
  // playlist at `playlist` (a path on the same server), until the media
  // time is `want_seconds` past where playing began, and returns the
  // page's report; nullopt (with the reason in `why`) when none came within
  // `limit`.
  std::optional<BrowserPlayback> Play(const std::string& addr, const std::string& playlist, double want_seconds,
                                      platform::Nanos limit, std::string* why = nullptr);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> report_;
};

}  // namespace lw::testing
