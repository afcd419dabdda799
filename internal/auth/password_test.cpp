#include "internal/auth/password.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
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

}  // namespace
}  // namespace lw::auth
