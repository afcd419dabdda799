// The boot scanner: brings the recording index and the segment files on the
// configured pools back into agreement once per daemon start, before any
// recorder runs.
//
//   1. Finished segment files inside the look-back window that have no row
//      are probed and indexed (mode "continuous").
//   2. Rows inside the window whose file is gone are deleted, but only for
//      pools whose base path was found present, readable and not empty: a
//      share that is not mounted (or a failed disk) shows no files, and its
//      rows must survive until it is back.
//   3. Every unfinished ".mp4.part" file, of any age, is remuxed into a
//      segment named by its modification time with sequence 1 and indexed;
//      one that cannot be repaired goes to the quarantine directory.
//      Leftover ".remux.mp4" files of an interrupted salvage are removed
//      first.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/db.h"
#include "internal/platform/error.h"
#include "internal/platform/time.h"

namespace lw::recording {

struct ScanPool {
  std::string id;
  std::string base_path;
};

class Scanner {
 public:
  Scanner(std::shared_ptr<platform::db::Pool> pool, std::vector<ScanPool> pools, std::string ffmpegBin,
          std::string ffprobeBin, std::string quarantine, platform::Nanos lookback,
          std::function<platform::Time()> now);

  // How the scanner shares a camera's unfinished files with its recorder:
  // claim is asked before a camera's ".mp4.part" is repaired (false: a
  // recorder owns the camera's in-flight files, the file is left for the
  // next pass) and release is called after; before_repair is a test seam
  // called while the claim is held.
  struct Ownership {
    std::function<bool(const std::string& cameraID)> claim;
    std::function<void(const std::string& cameraID)> release;
    std::function<void(const std::string& path)> before_repair;
  };
  void SetOwnership(Ownership o) { own_ = std::move(o); }

  // The whole pass; the failures of its steps joined (nil when none).
  platform::Error Reconcile(const platform::Context& ctx) const;

  // The steps, for tests.
  platform::Error DiskToIndex(const platform::Context& ctx, platform::Time windowStart, const ScanPool& pool) const;
  platform::Error IndexToDisk(const platform::Context& ctx, platform::Time windowStart,
                              const std::vector<std::string>& presentPoolIDs) const;
  platform::Error RepairParts(const platform::Context& ctx, const ScanPool& pool) const;

  // True when the pool's base path is a readable directory with at least one
  // entry: only then are rows of the pool trusted to be dead when their file
  // is missing.
  static bool PoolPresent(const ScanPool& pool);

 private:
  void SalvagePart(const platform::Context& ctx, const ScanPool& pool, const std::string& path) const;
  void QuarantinePart(const std::string& root, const std::string& path) const;

  std::shared_ptr<platform::db::Pool> pool_;
  std::vector<ScanPool> pools_;
  std::string ffmpegBin_;
  std::string ffprobeBin_;
  std::string quarantine_;
  platform::Nanos lookback_;
  std::function<platform::Time()> now_;
  Ownership own_;
};

// How Walk reports an entry.
enum class EntryType { kDir, kFile, kSymlink, kOther };

// Visits every entry under root, depth-first in lexical order, without
// following symbolic links below root. fn receives the entry's path, its
// type and, for an entry that could not be read or listed, the error (the
// walk then goes on with the next entry). Stops with ctx's error when ctx
// ends.
platform::Error Walk(const platform::Context& ctx, const std::string& root,
                     const std::function<void(const std::string& path, EntryType type, const platform::Error& err)>& fn);

}  // namespace lw::recording
