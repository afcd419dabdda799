// Monthly partitions of the time-series tables.
//
// Every table of schema public that is range-partitioned on one timestamp
// (or timestamptz) column gets a partition per month, named
// <parent>_<yyyy>_<mm> and bounded by the first instants (UTC) of that month
// and the next. The Ensurer keeps the current month and a number of months
// ahead in place, so that new rows land in month partitions rather than in
// the parent's DEFAULT partition. Rows that already landed in the DEFAULT
// partition for a month that is being created are moved into it. The tables
// are found in the catalogue: a new partitioned table needs no change here.
// The month partitions of the recording index are made with autovacuum
// insert thresholds of their own, so that new footage is vacuumed (and read
// from the index alone) soon after it is written.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/db.h"
#include "internal/platform/error.h"
#include "internal/platform/time.h"

namespace lw::partition {

class Ensurer {
 public:
  // `ahead`: months after the current one to prepare; `interval`: time
  // between passes of Run; `now`: the clock.
  Ensurer(std::shared_ptr<platform::db::Pool> pool, int ahead, platform::Nanos interval,
          std::function<platform::Time()> now);

  // One pass at once, then one per interval until ctx ends. A failed pass
  // (other than by cancellation) is logged as a warning and retried at the
  // next tick.
  void Run(const platform::Context& ctx) const;

  // One pass over every partitioned table: for each, the current month and
  // the `ahead` following ones. A failing month ends that table's pass; the
  // other tables are still handled. The failures are returned joined, each
  // as "<table> <yyyy>_<mm>: <cause>".
  platform::Error EnsureOnce(const platform::Context& ctx) const;

 private:
  struct Parent {
    std::string name;
    std::string key_column;
    std::string default_schema;  // empty when there is no DEFAULT partition
    std::string default_table;
  };

  platform::Result<std::vector<Parent>> ListParents(const platform::Context& ctx) const;
  platform::Error EnsureMonth(const platform::Context& ctx, const Parent& parent,
                              std::chrono::year_month month) const;

  std::shared_ptr<platform::db::Pool> pool_;
  int ahead_;
  platform::Nanos interval_;
  std::function<platform::Time()> now_;
};

Ensurer NewEnsurer(std::shared_ptr<platform::db::Pool> pool, int ahead, platform::Nanos interval,
                   std::function<platform::Time()> now);

}  // namespace lw::partition
