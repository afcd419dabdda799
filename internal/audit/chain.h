// The audit hash chain: record hashes and their verification.
//
// Every audit record of a tenant carries a sequence number (1 for the first)
// and a record hash, SHA-256 over, with nothing between them:
//   the previous record's hash as stored (nothing for the first record),
//   the sequence number as 8 bytes big-endian, 0x1F, tenant id, 0x1F,
//   actor type, 0x1F, action, 0x1F, target type, 0x1F, target id.
// Actor id, IP address, metadata and time are not part of the hash.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace lw::audit {

// One audit record. A writer's caller fills tenant_id, actor_id, actor_type,
// action, target_type, target_id and ip; seq, prev_hash and record_hash are
// assigned by the writer (whatever the caller put there is ignored).
struct Entry {
  std::string tenant_id;    // tenant UUID
  int64_t seq = 0;          // per-tenant sequence number, from 1
  std::string actor_id;     // acting user's UUID; empty when none
  std::string actor_type;   // "user", "api_key" or "system"
  std::string action;       // dotted lower case, e.g. "login.success"
  std::string target_type;  // may be empty
  std::string target_id;    // UUID; may be empty
  std::string ip;           // client address; may be empty
  std::string prev_hash;    // previous record's hash (bytes); empty for the first
  std::string record_hash;  // this record's hash, 32 bytes
  std::string metadata;     // a JSON object's text; empty for none ({})
};

// The first record of a list that does not recompute.
struct ChainBreak {
  int64_t seq = 0;    // its sequence number
  int64_t index = 0;  // its position in the verified list, from 0
};

// The record hash of `e` (its seq and chained fields) after `prev`.
std::string ChainHash(std::string_view prev, const Entry& e);

// Verifies one tenant's records, given in ascending seq order with
// tenant_id, seq, actor_type, action, target_type, target_id (empty where
// the column is NULL) and record_hash filled. nil when every record
// recomputes; else an error carrying a ChainBreak (find it with
// platform::As<ChainBreak>), text "audit chain broken at seq=N (index I)".
// Each record is hashed over the previous record's stored hash, so an
// edited record breaks at itself and a removed one at its successor.
platform::Error VerifyChain(std::span<const Entry> rows);

// The transaction-scoped advisory-lock key that serialises a tenant's
// appends: the first 8 bytes of SHA-256 over the tenant id, big-endian,
// as the signed integer with the same bits.
int64_t TenantLockKey(std::string_view tenant_id);

}  // namespace lw::audit
