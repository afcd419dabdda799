/*
 * Counts failed logins in Redis and compares the count with a threshold. The object itself keeps
 * only settings and the client, so instances with the same prefix and server share their counters.
 * RecordFailure writes the count, IsLocked only reads it, and Clear deletes it, with Reset as a
 * thin form of Clear.
 */
#include "internal/auth/lockout.h"

#include <charconv>

namespace lw::auth {

using platform::Error;
using platform::Errorf;

Lockout::Lockout(std::shared_ptr<platform::RedisClient> rdb, std::string prefix, int threshold)
    : rdb_(std::move(rdb)), prefix_(std::move(prefix)), threshold_(threshold), window_(std::chrono::minutes(15)) {}

std::string Lockout::key(std::string_view id) const {
  std::string k;
  // 9 is the length of ":lockout:".
  k.reserve(prefix_.size() + 9 + id.size());
  k.append(prefix_).append(":lockout:").append(id);
  return k;
}

std::pair<bool, Error> Lockout::RecordFailure(const platform::Context& ctx, std::string_view id) const {
  // The increment and the expiry of a new counter are one atomic step: a
  // counter left without its expiry would lock the account for ever.
  auto n = rdb_->IncrWithExpiry(ctx, key(id), window_);
  if (!n) return {true, n.error()};
  return {*n >= threshold_, Error()};
}

std::pair<bool, Error> Lockout::IsLocked(const platform::Context& ctx, std::string_view id) const {
  auto v = rdb_->Get(ctx, key(id));
  if (!v) return {true, v.error()};
  // No key means no failure yet, or a window that has run out.
  if (!v->has_value()) return {false, Error()};
  const std::string& text = **v;
  std::string_view digits = text;
  // from_chars takes no plus sign, so "+7" is read as 7. "+-7" keeps its plus and is rejected
  // instead of passing as -7.
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
  int64_t count = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  // The end check refuses trailing text: "5x" would otherwise count as 5.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
    return {true, Errorf("lockout counter %q is not an integer", text)};
  return {count >= threshold_, Error()};
}

Error Lockout::Reset(const platform::Context& ctx, std::string_view id) const {
  auto r = Clear(ctx, id);
  return r ? Error() : r.error();
}

platform::Result<bool> Lockout::Clear(const platform::Context& ctx, std::string_view id) const {
  // Del gives the number of keys removed, so 0 means nothing was counted.
  LW_TRY(int64_t n, rdb_->Del(ctx, key(id)));
  return n > 0;
}

}  // namespace lw::auth
