#include "internal/auth/password.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace lw::auth {
namespace {

// An encoded hash made by the reference argon2 library's own encoder.
std::string ReferenceHash(const std::string& password, uint32_t t, uint32_t m, uint32_t p) {
  const std::string salt = "0123456789abcdef";
  char out[256];
  int rc = argon2id_hash_encoded(t, m, p, password.data(), password.size(), salt.data(), salt.size(), 32, out,
                                 sizeof out);
  EXPECT_EQ(rc, ARGON2_OK);
  return out;
}

TEST(Password, HashVerifiesItsPasswordOnly) {
  auto h1 = HashPassword("correct horse");
  ASSERT_TRUE(h1.has_value()) << h1.error().message();
  EXPECT_EQ(h1->size(), 97u);
  EXPECT_TRUE(std::regex_match(*h1, std::regex(R"(\$argon2id\$v=19\$m=65536,t=3,p=4\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})")))
      << *h1;

  EXPECT_EQ(VerifyPassword("correct horse", *h1).value(), true);
  for (const char* wrong : {"correct horsf", "Correct horse", "correct horse ", ""})
    EXPECT_EQ(VerifyPassword(wrong, *h1).value(), false) << wrong;

  // The reference library accepts our encoding.
  EXPECT_EQ(argon2id_verify(h1->c_str(), "correct horse", 13), ARGON2_OK);

  // A fresh salt every time; both verify.
  auto h2 = HashPassword("correct horse");
  ASSERT_TRUE(h2.has_value());
  EXPECT_NE(*h1, *h2);
  EXPECT_EQ(VerifyPassword("correct horse", *h2).value(), true);
}

TEST(Password, ParametersComeFromTheStoredText) {
  std::string h = ReferenceHash("pw with spaces ", 2, 32768, 1);
  ASSERT_NE(h.find("$m=32768,t=2,p=1$"), std::string::npos) << h;
  EXPECT_EQ(VerifyPassword("pw with spaces ", h).value(), true);
  EXPECT_EQ(VerifyPassword("pw with spaces", h).value(), false);
}

TEST(Password, UnreadableHashes) {
  const std::string good_salt = "MDEyMzQ1Njc4OWFiY2RlZg";                      // 16 bytes
  const std::string good_key = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY";  // 32 bytes
  auto with = [&](const std::string& v, const std::string& params, const std::string& salt = "",
                  const std::string& key = "") {
    return "$argon2id$" + v + "$" + params + "$" + (salt.empty() ? good_salt : salt) + "$" +
           (key.empty() ? good_key : key);
  };
  struct Case {
    std::string name, encoded, want;
  };
  const Case cases[] = {
      {"bcrypt", "$2a$10$N9qo8uLOickgx2ZMRZoMyeIjZAgcfl7p92ldGxad68LJZdL17lhWy", "invalid argon2id hash"},
      {"empty", "", "invalid argon2id hash"},
      {"five parts", "$argon2id$v=19$m=65536,t=3,p=4$" + good_salt, "invalid argon2id hash"},
      {"argon2i", "$argon2i$v=19$m=65536,t=3,p=4$" + good_salt + "$" + good_key, "invalid argon2id hash"},
      {"version not a number", with("v=x", "m=65536,t=3,p=4"), "expected integer"},
      {"params out of pattern", with("v=19", "m=65536;t=3,p=4"), "input does not match format"},
      {"params cut short", with("v=19", "m=65536,t=3"), "unexpected EOF"},
      {"salt not base64", with("v=19", "m=65536,t=3,p=4", "***"), "illegal"},
      {"padded key", with("v=19", "m=65536,t=3,p=4", "", good_key + "="), "illegal"},
      {"zero passes", with("v=19", "m=65536,t=0,p=4"), "out of range"},
      {"zero lanes", with("v=19", "m=65536,t=3,p=0"), "out of range"},
      {"negative memory", with("v=19", "m=-1,t=3,p=4"), "out of range"},
      {"memory beyond limit", with("v=19", "m=4294967295,t=1,p=1"), "out of range"},
      {"memory overflows", with("v=19", "m=99999999999999999999,t=1,p=1"), "value out of range"},
  };
  for (const auto& c : cases) {
    auto r = VerifyPassword("pw", c.encoded);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.name << ": " << r.error().message();
  }

  // Text after the last number of a part is ignored, as is the version.
  std::string h = ReferenceHash("pw", 1, 64, 1);
  std::string loose = h;
  loose.replace(loose.find("v=19"), 4, "v=16junk");
  loose.replace(loose.find("p=1$"), 4, "p=1xyz$");
  EXPECT_EQ(VerifyPassword("pw", loose).value(), true) << loose;

  // An empty stored key never matches and is no error.
  EXPECT_EQ(VerifyPassword("", "$argon2id$v=19$m=64,t=1,p=1$" + good_salt + "$").value(), false);
}

}  // namespace
}  // namespace lw::auth

namespace lw::auth {
namespace {

// The threads of this process now.
int Threads() {
  int n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A burst of verifications all complete (they queue, none is refused),
// while only a few derivations run at once: one per four cores, each with
// its four threads.
TEST(Password, BurstOfVerificationsQueuesForFewDerivations) {
  auto hash = HashPassword("burst-password");
  ASSERT_TRUE(hash.has_value());
  const int workers = std::max(1, static_cast<int>(std::thread::hardware_concurrency()) / 4);
  const int before = Threads();  // the pool's workers exist by now
  constexpr int kCalls = 12;
  std::atomic<int> done{0}, ok{0};
  std::vector<std::thread> calls;
  for (int i = 0; i < kCalls; ++i)
    calls.emplace_back([&] {
      auto r = VerifyPassword("burst-password", *hash);
      if (r.has_value() && *r) ++ok;
      ++done;
    });
  int most = 0;
  while (done.load() < kCalls) {
    most = std::max(most, Threads());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (std::thread& t : calls) t.join();
  EXPECT_EQ(ok.load(), kCalls);
  // The callers, and derivation threads of at most `workers` derivations
  // (without the queue: four for every caller).
  EXPECT_LE(most, before + kCalls + workers * 4);
  EXPECT_GT(most, before + kCalls / 2);
}

// Derivations held at the workers' seam until the gate opens; each one
// that reaches it is noted with its client and its place in the order the
// workers took them.
struct DerivationGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::pair<uint64_t, std::string>> taken;

  DerivationGate() {
    testing::SetDerivationHook([this](const std::string& client, uint64_t order) {
      std::unique_lock lk(mu);
      taken.emplace_back(order, client);
      cv.notify_all();
      cv.wait(lk, [&] { return open; });
    });
  }
  ~DerivationGate() {
    Open();
    testing::SetDerivationHook(nullptr);
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  bool WaitArrived(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(30), [&] { return taken.size() >= n; });
  }
};

bool QueuedReaches(int n) {
  for (int i = 0; i < 3000 && testing::DerivationsQueued() != n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return testing::DerivationsQueued() == n;
}

// A client or an account that sends many verifications at once holds only
// its share of the queue and is turned away past it, while other clients
// still queue; and the workers take the waiting clients in turn, so a
// client that arrives behind a flood is served before the flood's second.
TEST(Password, WaitingVerificationsAreSharedOutAndTakenInTurn) {
  auto hash = HashPassword("shared-out");
  ASSERT_TRUE(hash.has_value());
  const int workers = testing::DerivationWorkers();
  const int share = testing::DerivationShareLimit();
  ASSERT_GE(share, 1);
  ASSERT_GE(testing::DerivationQueueLimit(), 2 * share + 1);
  platform::Context ctx = platform::Context::Background();
  std::vector<std::future<platform::Result<bool>>> calls;
  DerivationGate gate;
  auto verify = [&](std::string client, std::string account) {
    calls.push_back(std::async(std::launch::async, [&ctx, &hash, client, account] {
      return VerifyPassword(ctx, "shared-out", *hash, DerivationShare{.client = client, .account = account});
    }));
  };
  auto turnedAway = [&](std::string client, std::string account) {
    auto r = VerifyPassword(ctx, "shared-out", *hash, DerivationShare{.client = client, .account = account});
    return !r && platform::Is(r.error(), ErrDerivationBusy);
  };

  for (int i = 0; i < workers; ++i) verify("busy-" + std::to_string(i), "busy-" + std::to_string(i));
  ASSERT_TRUE(gate.WaitArrived(workers));
  ASSERT_TRUE(QueuedReaches(0));

  // One client, many accounts.
  for (int i = 0; i < share; ++i) verify("flood", "guess-" + std::to_string(i));
  ASSERT_TRUE(QueuedReaches(share));
  EXPECT_TRUE(turnedAway("flood", "guess-more"));
  // One account, many clients.
  for (int i = 0; i < share; ++i) verify("spread-" + std::to_string(i), "target");
  ASSERT_TRUE(QueuedReaches(2 * share));
  EXPECT_TRUE(turnedAway("spread-more", "target"));
  // Anyone else still gets a place.
  verify("honest", "admin");
  ASSERT_TRUE(QueuedReaches(2 * share + 1));

  gate.Open();
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(*r);
  }
  std::map<std::string, std::vector<uint64_t>> order;
  {
    std::lock_guard lk(gate.mu);
    for (const auto& [n, client] : gate.taken) order[client].push_back(n);
  }
  ASSERT_EQ(order["flood"].size(), static_cast<size_t>(share));
  ASSERT_EQ(order["honest"].size(), 1u);
  EXPECT_LT(order["honest"][0], order["flood"].back());
  EXPECT_EQ(testing::DerivationsQueued(), 0);
}

TEST(Password, ClientShareKeys) {
  const std::pair<std::string, std::string> cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::9", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::9", "2001:db8:1:3::/64"},
      {"", ""},
      {"not an address", "not an address"},
  };
  for (const auto& [ip, key] : cases) EXPECT_EQ(ClientShareKey(ip), key) << ip;
}

}  // namespace
}  // namespace lw::auth
