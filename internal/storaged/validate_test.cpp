/*
 * Pins which request fields the storage validators accept and refuse, by the exact message text.
 * Msg gives "" for success, so one string comparison checks both the outcome and the wording. The
 * SMB and iSCSI tests copy a spec that passes and change one field per check, so a refusal can be
 * laid to that field. Server names are judged by spelling alone here, with no lookup, so "nas"
 * need not exist.
 */
#include <gtest/gtest.h>

#include "internal/storaged/storaged.h"

namespace lw::storaged {
namespace {

std::string Msg(const Error& e) { return e ? e.message() : ""; }

TEST(ValidateTest, PoolNames) {
  // The pattern is one leading character plus up to 31 more, so 32 letters pass and 33 in the list
  // below fail.
  for (std::string ok : {std::string("a"), std::string(32, 'a'), std::string("cam-1_b"), std::string("0x")}) EXPECT_EQ(Msg(ValidateName(ok)), "") << ok;
  for (std::string bad : {std::string(33, 'a'), std::string("Pool1"), std::string("_a"), std::string("-a"),
                          std::string(".test-a"), std::string(""), std::string("a/b")})
    EXPECT_EQ(Msg(ValidateName(bad)), "invalid pool name " + platform::Quote(bad) + " (want ^[a-z0-9][a-z0-9_-]{0,31}$)");
}

TEST(ValidateTest, Servers) {
  for (const char* ok : {"192.168.1.20", "nas-1", "nas.lan", "10.0.0.1", "2001:db8::1"})
    EXPECT_EQ(Msg(ValidateHost(ok)), "") << ok;
  for (const char* bad : {"127.0.0.1", "169.254.3.4", "224.0.0.9", "0.0.0.0", "::1", "fe80::1", "::ffff:127.0.0.1"})
    EXPECT_EQ(Msg(ValidateHost(bad)), "server " + platform::Quote(bad) + " is not a routable NAS address") << bad;
  // "nas.lan." and ".nas" fail on an empty label at one end. "nas.10" has only permitted
  // characters and fails later, because its last label is all digits.
  for (const char* bad : {"nas..lan", "nas.lan.", "nas_1", "-nas", "//nas", "nas 1", "a,b", ".nas", "nas.10"})
    EXPECT_EQ(Msg(ValidateHost(bad)), "invalid server " + platform::Quote(bad)) << bad;
  // Numbers the C library reads as IPv4 addresses in other spellings.
  for (const char* bad : {"127.1", "0177.0.0.1", "2130706433", "0x7f.1", "10.1", "0300.0250.0.1"})
    EXPECT_EQ(Msg(ValidateHost(bad)), "invalid server " + platform::Quote(bad) +
                                          " (write an IPv4 address as four decimal numbers)")
        << bad;
  // The comparison uses a lowercased copy, while the message quotes the spelling as given.
  for (const char* bad : {"localhost", "LocalHost", "nas.localhost"})
    EXPECT_EQ(Msg(ValidateHost(bad)), "server " + platform::Quote(bad) + " is not a routable NAS address") << bad;
  EXPECT_EQ(Msg(ValidateHost("")), "empty server");
}

TEST(ValidateTest, SMB) {
  const SMBSpec base{.Server = "nas", .Share = "video", .Username = "u"};
  auto check = [&](auto change) {
    SMBSpec s = base;
    change(s);
    return Msg(ValidateSMB(s));
  };
  // "/video/" passes because slashes at both ends are stripped before the path is split into
  // components.
  for (const char* share : {"video", "video/cams", "Video Archive", "/video/"})
    EXPECT_EQ(check([&](SMBSpec& s) { s.Share = share; }), "") << share;
  // "/" strips down to nothing, which counts as an empty component, like the middle of "a//b".
  for (const char* share : {"a/./b", "a/../b", "a\\b", "a,b", "a//b", "/"})
    EXPECT_EQ(check([&](SMBSpec& s) { s.Share = share; }), "invalid share " + platform::Quote(share)) << share;
  // An empty subpath skips the path check altogether, but "/" is not empty and so is held to it.
  EXPECT_EQ(check([](SMBSpec& s) { s.Subpath = "/"; }), "invalid subpath \"/\"");
  EXPECT_EQ(check([](SMBSpec& s) { s.Share = ""; }), "empty share");
  EXPECT_EQ(check([](SMBSpec& s) { s.Username = ""; }), "empty username");
  EXPECT_EQ(check([](SMBSpec& s) { s.Password = "a\nb"; }), "credential fields must not contain newlines");
  EXPECT_EQ(check([](SMBSpec& s) { s.Domain = "a\rb"; }), "credential fields must not contain newlines");
  // Versions are compared as whole strings, so "3" does not stand for "3.0".
  EXPECT_EQ(check([](SMBSpec& s) { s.Version = "3"; }), "unsupported smb version \"3\"");
  EXPECT_EQ(check([](SMBSpec& s) { s.Version = "3.1.1"; }), "");
}

TEST(ValidateTest, NFS) {
  EXPECT_EQ(Msg(ValidateNFS({.Server = "nas", .Export = "/exports/cams"})), "");
  // Unlike the share check, ".." is refused anywhere in an export, even inside a component as in
  // "/a..b".
  for (const char* bad : {"exports/cams", "/a/../b", "/a..b", "/a b", "/a,b", ""})
    EXPECT_EQ(Msg(ValidateNFS({.Server = "nas", .Export = bad})), "invalid export " + platform::Quote(bad)) << bad;
  EXPECT_EQ(Msg(ValidateNFS({.Server = "nas", .Export = "/e", .Version = "4.0"})), "unsupported nfs version \"4.0\"");
  EXPECT_EQ(Msg(ValidateNFS({.Server = "::1", .Export = "/e"})), "server \"::1\" is not a routable NAS address");
}

TEST(ValidateTest, ISCSI) {
  const ISCSISpec base{.Portal = "10.0.0.5", .IQN = "iqn.2024-01.lan.nas:cams", .LUN = 0};
  auto check = [&](auto change) {
    ISCSISpec s = base;
    change(s);
    return Msg(ValidateISCSI(s));
  };
  // A portal without a port leaves the port empty, and the port pattern is then skipped.
  for (const char* p : {"10.0.0.5", "10.0.0.5:3260", "[2001:db8::5]:3260", "10.0.0.5:99999", "nas"})
    EXPECT_EQ(check([&](ISCSISpec& s) { s.Portal = p; }), "") << p;
  EXPECT_EQ(check([](ISCSISpec& s) { s.Portal = "10.0.0.5:abc"; }), "invalid portal port \"abc\"");
  EXPECT_EQ(check([](ISCSISpec& s) { s.Portal = "10.0.0.5:123456"; }), "invalid portal port \"123456\"");
  // The host error is wrapped, so its own text follows the "portal: " prefix.
  EXPECT_EQ(check([](ISCSISpec& s) { s.Portal = "127.0.0.1:3260"; }),
            "portal: server \"127.0.0.1\" is not a routable NAS address");
  EXPECT_EQ(check([](ISCSISpec& s) { s.IQN = "IQN.2024-01.LAN.NAS:Cams"; }), "");
  EXPECT_EQ(check([](ISCSISpec& s) { s.IQN = "iqn.24-01.lan"; }), "invalid iqn \"iqn.24-01.lan\"");
  EXPECT_EQ(check([](ISCSISpec& s) { s.LUN = -1; }), "invalid lun -1");
  EXPECT_EQ(check([](ISCSISpec& s) { s.LUN = 16384; }), "invalid lun 16384");
  // The range is 0 to 16383 with both ends allowed, hence 16384 above is the first value refused.
  EXPECT_EQ(check([](ISCSISpec& s) { s.LUN = 16383; }), "");
  EXPECT_EQ(check([](ISCSISpec& s) { s.CHAPSecret = "a\nb"; }), "chap fields must not contain newlines");
  EXPECT_EQ(check([](ISCSISpec& s) { s.CHAPUser = "u"; }), "");
}

TEST(ValidateTest, SpecKeepsTheSpecOfTheKindAlone) {
  // The SMB spec has no share and would fail if checked, so success shows that only the spec named
  // by Kind is looked at.
  Request r{.Kind = "nfs", .SMB = SMBSpec{.Server = "x"}, .NFS = NFSSpec{.Server = "nas", .Export = "/e"}};
  auto e = ValidateSpec(r);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->Kind, "nfs");
  EXPECT_TRUE(e->NFS);
  EXPECT_FALSE(e->SMB);
  EXPECT_FALSE(e->ISCSI);
  // With SMB still set, a missing NFS spec is an error; no other spec is used in its place.
  r.NFS.reset();
  EXPECT_EQ(ValidateSpec(r).error().message(), "nfs spec missing");
  r.Kind = "iscsi";
  EXPECT_EQ(ValidateSpec(r).error().message(), "iscsi spec missing");
  r.Kind = "smb";
  EXPECT_EQ(ValidateSpec(r).error().message(), "empty share");
  r.Kind = "cifs";
  EXPECT_EQ(ValidateSpec(r).error().message(), "unknown kind \"cifs\"");
  r.Kind = "";
  EXPECT_EQ(ValidateSpec(r).error().message(), "unknown kind \"\"");
}

}  // namespace
}  // namespace lw::storaged
