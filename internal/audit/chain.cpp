/*
 * Turns audit records into linked SHA-256 digests and replays the links to find the first row that
 * no longer fits. ChainHash alone defines the hashed bytes, so changing its layout makes chains
 * already stored fail VerifyChain. TenantLockKey stands apart from the chain and only derives a
 * lock number from the id.
 */
#include "internal/audit/chain.h"

#include "internal/platform/crypto.h"

namespace lw::audit {

std::string ChainHash(std::string_view prev, const Entry& e) {
  constexpr char kSep = 0x1F;
  std::string buf;
  buf.reserve(prev.size() + 8 + 5 + e.tenant_id.size() + e.actor_type.size() + e.action.size() +
              e.target_type.size() + e.target_id.size());
  buf.append(prev);
  auto seq = static_cast<uint64_t>(e.seq);
  // Highest byte first: seq 258 gives six zero bytes, then 01 02.
  for (int shift = 56; shift >= 0; shift -= 8) buf.push_back(static_cast<char>((seq >> shift) & 0xFF));
  buf.push_back(kSep);
  buf.append(e.tenant_id);
  buf.push_back(kSep);
  buf.append(e.actor_type);
  buf.push_back(kSep);
  buf.append(e.action);
  buf.push_back(kSep);
  buf.append(e.target_type);
  buf.push_back(kSep);
  buf.append(e.target_id);
  return platform::SHA256(buf);
}

platform::Error VerifyChain(std::span<const Entry> rows) {
  std::string_view prev;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Entry& row = rows[i];
    // Compares in full (length and every byte); the hashes are public, so
    // timing does not matter here.
    if (ChainHash(prev, row) != row.record_hash) {
      ChainBreak brk{row.seq, static_cast<int64_t>(i)};
      return platform::Error::WithDetail(
          brk, platform::Sprintf("audit chain broken at seq=%d (index %d)", brk.seq, brk.index));
    }
    prev = row.record_hash;
  }
  return platform::Error();
}

int64_t TenantLockKey(std::string_view tenant_id) {
  std::string sum = platform::SHA256(tenant_id);
  uint64_t k = 0;
  // Without the unsigned cast, a digest byte of 0x80 or more could sign-extend and overwrite the
  // bytes already shifted in.
  for (int i = 0; i < 8; ++i) k = (k << 8) | static_cast<unsigned char>(sum[i]);
  return static_cast<int64_t>(k);
}

}  // namespace lw::audit
