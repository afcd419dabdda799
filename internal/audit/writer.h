// The audit writer: appends records to a tenant's hash chain in audit_log.
//
// Appends of one tenant are serialised by a transaction-scoped advisory lock
// keyed by the tenant (TenantLockKey): an appender reads the tenant's last
// record only once it holds the lock, so sequence numbers are gapless and
// every record chains to the one committed before it. AppendTx holds the lock
// until the caller's transaction ends, so the audited change and its record
// commit or roll back together and no other append of the tenant slips in
// between.
#pragma once

#include <memory>

#include "internal/audit/chain.h"
#include "internal/platform/context.h"
#include "internal/platform/db.h"
#include "internal/platform/error.h"

namespace lw::audit {

class Writer {
 public:
  explicit Writer(std::shared_ptr<platform::db::Pool> pool);

  // Appends one record inside the caller's open transaction; the caller
  // commits or rolls back. seq, prev_hash and record_hash of `e` are
  // assigned here (the caller's values are ignored; `e` is not changed).
  // Database errors are returned unchanged; after one, `tx` is aborted.
  platform::Error AppendTx(const platform::Context& ctx, platform::db::Tx& tx, const Entry& e) const;

  // The same in a transaction of its own, committed before it returns.
  platform::Error Append(const platform::Context& ctx, const Entry& e) const;

 private:
  std::shared_ptr<platform::db::Pool> pool_;
};

}  // namespace lw::audit
