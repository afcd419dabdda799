// How fast the analytics flush stores what an analyzer reports: detections
// per second from a fake analyzer (a shell script that prints prepared
// detection lines and exits) through the real manager, worker, tracker,
// counting and flush into PostgreSQL, beside bare baselines that insert the
// same rows straight through the pool: one multi-row INSERT per analyzer
// frame (batched), and one single-row INSERT per detection (the statement
// the flush itself runs).
//
// The flush's figure includes the analyzer's start, the tracking and
// counting of every frame and the detection and count events it raises.
// Needs the PostgreSQL server named by LW_TEST_PG_URL.
//   analytics_flush_bench [frames, default 2000] [detections per frame, default 5] [runs, default 3]
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/analytics/manager.h"
#include "internal/platform/db.h"
#include "internal/platform/json.h"
#include "internal/testing/pgtest.h"
#include "internal/testing/testing.h"

namespace {

using lw::platform::Context;
using lw::platform::Json;
namespace db = lw::platform::db;
using Clock = std::chrono::steady_clock;

struct Row {
  lw::platform::Time ts;
  double x, y;
};

// F frames of K people each, 100 ms apart, every person drifting a little
// to the right so that its track continues.
std::vector<std::vector<Row>> Frames(int frames, int perFrame) {
  const lw::platform::Time t0 = lw::platform::Now() - std::chrono::hours(1);
  std::vector<std::vector<Row>> out(frames);
  for (int f = 0; f < frames; ++f)
    for (int k = 0; k < perFrame; ++k)
      out[f].push_back(Row{t0 + std::chrono::milliseconds(100) * f, 0.05 + 0.0001 * (f % 1000), 0.1 + 0.15 * k});
  return out;
}

Json BBox(const Row& r) { return Json{{"x", r.x}, {"y", r.y}, {"w", 0.1}, {"h", 0.1}}; }

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int perFrame = argc > 2 ? std::atoi(argv[2]) : 5;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  const char* url = std::getenv("LW_TEST_PG_URL");
  if (url == nullptr || *url == '\0') {
    std::fprintf(stderr, "LW_TEST_PG_URL is not set\n");
    return 2;
  }
  if (frames <= 0 || perFrame <= 0 || runs <= 0) {
    std::fprintf(stderr, "frames, detections per frame and runs must be above 0\n");
    return 2;
  }
  auto database = lw::testing::NewMigratedDatabase();
  auto& pool = database->pool();
  const Context ctx = Context::Background();
  auto one = [&](const std::string& sql) { return pool.QueryOne(ctx, sql).value().Get<std::string>(0).value(); };
  const std::string tenant = one("INSERT INTO tenants (name, slug) VALUES ('B', 'b') RETURNING id::text");
  const std::string site = one("INSERT INTO sites (tenant_id, name) VALUES ('" + tenant + "', 'HQ') RETURNING id::text");
  const std::string cam = one("INSERT INTO cameras (tenant_id, site_id, name, rtsp_url) VALUES ('" + tenant + "', '" +
                              site + "', 'c', 'rtsp://127.0.0.1:8554/s') RETURNING id::text");
  const std::string model = one("INSERT INTO ai_models (tenant_id, name, version, detector, artifact_path, provider) "
                                "VALUES ('" + tenant + "', 'm', '1', 'person', '/m/p.onnx', 'cpu') RETURNING id::text");
  const std::string pipeline =
      one("INSERT INTO ai_pipelines (tenant_id, camera_id, model_id, params) VALUES ('" + tenant + "', '" + cam +
          "', '" + model +
          R"(', '{"count_lines":[{"id":"l","a":[0.5,0],"b":[0.5,1]}],"count_zones":[{"id":"z","polygon":[[0,0],[0.5,0],[0.5,1],[0,1]]}]}') RETURNING id::text)");

  // The fake analyzer prints one status line and every frame's lines.
  const auto rows = Frames(frames, perFrame);
  lw::testing::TempDir dir;
  std::string lines = R"({"type":"status","ep":"cpu","model":"/m/p.onnx"})" "\n";
  for (const auto& frame : rows)
    for (const Row& r : frame) {
      Json j = Json::object();
      j["ts"] = lw::platform::FormatRFC3339Nano(r.ts);
      j["label"] = "person";
      j["confidence"] = 0.9;
      j["bbox"] = BBox(r);
      lines += lw::platform::DumpJson(j) + "\n";
    }
  lw::testing::WriteFile(dir.path() / "lines", lines);
  const auto analyzer = dir.path() / "analyzer";
  lw::testing::WriteFile(analyzer, "#!/bin/sh\nexec cat '" + (dir.path() / "lines").string() + "'\n");
  ::chmod(analyzer.c_str(), 0755);

  const int64_t total = static_cast<int64_t>(frames) * perFrame;
  auto clear = [&] {
    (void)pool.Exec(ctx, "DELETE FROM detections");
    (void)pool.Exec(ctx, "DELETE FROM events");
  };
  auto stored = [&] { return std::stoll(one("SELECT count(*) FROM detections")); };

  // The flush: one pipeline run from the analyzer's start until its task has
  // stored the last frame and ended.
  auto flush = [&]() -> double {
    lw::analytics::Options o;
    o.Pool = database->shared_pool();
    o.Policy.AllowLoopback = true;
    o.AnalyzerBin = analyzer.string();
    auto m = lw::analytics::NewManager(std::move(o));
    auto t0 = Clock::now();
    m->reconcile(ctx);
    while (m->activeCount() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    double secs = Seconds(t0);
    if (stored() != total) std::fprintf(stderr, "flush stored %lld of %lld rows\n", stored(), (long long)total);
    return total / secs;
  };

  // The same rows, one multi-row INSERT per frame.
  std::string batchSQL =
      "INSERT INTO detections (tenant_id, camera_id, pipeline_id, detector, label, confidence, bbox, attributes, "
      "detected_ts) VALUES ";
  for (int k = 0; k < perFrame; ++k) {
    const int p = 4 + 3 * k;
    batchSQL += std::string(k ? ", " : "") + "($1::uuid, $2::uuid, $3::uuid, 'person', 'person', 0.9, $" +
                std::to_string(p) + "::jsonb, $" + std::to_string(p + 1) + "::jsonb, $" + std::to_string(p + 2) + ")";
  }
  auto batched = [&]() -> double {
    std::vector<db::Param> params;
    std::vector<std::string> texts;  // the parameters refer to these
    auto t0 = Clock::now();
    for (const auto& frame : rows) {
      texts.clear();
      for (size_t k = 0; k < frame.size(); ++k) {
        texts.push_back(lw::platform::DumpJson(BBox(frame[k])));
        texts.push_back(lw::platform::DumpJson(Json{{"track_id", static_cast<int64_t>(k + 1)}}));
      }
      params.clear();
      params.push_back(db::ToParam(tenant));
      params.push_back(db::ToParam(cam));
      params.push_back(db::ToParam(pipeline));
      for (size_t k = 0; k < frame.size(); ++k) {
        params.push_back(db::ToParam(texts[2 * k]));
        params.push_back(db::ToParam(texts[2 * k + 1]));
        params.push_back(db::ToParam(frame[k].ts));
      }
      auto r = pool.Run(ctx, batchSQL, params);
      if (!r) std::fprintf(stderr, "batched insert: %s\n", r.error().message().c_str());
    }
    return total / Seconds(t0);
  };

  // The same rows, one single-row INSERT each.
  auto single = [&]() -> double {
    auto t0 = Clock::now();
    for (const auto& frame : rows)
      for (size_t k = 0; k < frame.size(); ++k) {
        auto r = pool.Exec(ctx,
                           "INSERT INTO detections (tenant_id, camera_id, pipeline_id, detector, label, confidence, "
                           "bbox, attributes, detected_ts) VALUES ($1::uuid, $2::uuid, $3::uuid, $4, $4, $5, "
                           "$6::jsonb, $7::jsonb, $8)",
                           tenant, cam, pipeline, "person", 0.9, lw::platform::DumpJson(BBox(frame[k])),
                           lw::platform::DumpJson(Json{{"track_id", static_cast<int64_t>(k + 1)}}), frame[k].ts);
        if (!r) std::fprintf(stderr, "single insert: %s\n", r.error().message().c_str());
      }
    return total / Seconds(t0);
  };

  // Best of the runs for each, interleaved, on an emptied table each time.
  double bestFlush = 0, bestBatched = 0, bestSingle = 0;
  for (int i = 0; i < runs; ++i) {
    clear();
    bestBatched = std::max(bestBatched, batched());
    clear();
    bestSingle = std::max(bestSingle, single());
    clear();
    bestFlush = std::max(bestFlush, flush());
  }
  std::printf("analytics flush, %d frames x %d detections, best of %d runs\n", frames, perFrame, runs);
  std::printf("  flush (fake analyzer -> manager -> PostgreSQL): %10.0f detections/s\n", bestFlush);
  std::printf("  bare baseline, batched INSERT per frame:         %10.0f detections/s\n", bestBatched);
  std::printf("  ratio flush / batched baseline:                  %10.2f\n", bestFlush / bestBatched);
  std::printf("  bare single-row INSERT per detection:            %10.0f detections/s\n", bestSingle);
  std::printf("  ratio flush / single-row baseline:               %10.2f\n", bestFlush / bestSingle);
  return 0;
}
