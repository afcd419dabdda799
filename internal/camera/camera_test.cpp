// Cameras, their sealed logins, profiles, tags, groups and the health view,
// over a real database.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/camera/errors.h"
#include "internal/camera/store.h"
#include "internal/testing/pgtest.h"
#include "internal/platform/json.h"
#include "internal/secret/secret.h"

namespace lw::camera {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// The fixture makes two tenants, their sites and one user each once for the suite, and the tests
// share them together with one store. Each test therefore uses camera, tag and group names of its
// own, and the listing test, which needs exact results, makes a separate tenant. Tests act through
// the store and turn to raw SQL for what its answers hide, such as nulls and sealed bytes, or for
// values its calls do not write. The second tenant serves to show that ids do not work across
// tenants.
const std::string kDataKey(32, 'k');

// The key bytes are the same for every version, so two boxes made here differ in their version
// number alone.
std::shared_ptr<const secret::Box> box(int version) {
  auto b = secret::New(kDataKey, version);
  EXPECT_TRUE(b.has_value());
  return std::make_shared<const secret::Box>(*b);
}

// The shared values are static because the test framework makes a new fixture object for each
// test, while the suite setup runs once and has no object to store them in.
class CameraStore : public lw::testing::DatabaseTest {
 protected:
  // The base setup goes first because Scalar needs its database. The tenants come before the sites
  // and users, whose statements are put together from the ids just returned.
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    tenant = Scalar("INSERT INTO tenants (name, slug) VALUES ('A', 'a') RETURNING id::text");
    other = Scalar("INSERT INTO tenants (name, slug) VALUES ('B', 'b') RETURNING id::text");
    site = Scalar("INSERT INTO sites (tenant_id, name) VALUES ('" + tenant + "', 'HQ') RETURNING id::text");
    site2 = Scalar("INSERT INTO sites (tenant_id, name) VALUES ('" + tenant + "', 'Annex') RETURNING id::text");
    other_site = Scalar("INSERT INTO sites (tenant_id, name) VALUES ('" + other + "', 'HQ') RETURNING id::text");
    user = Scalar("INSERT INTO users (tenant_id, email, display_name) VALUES ('" + tenant +
                  "', 'a@a.test', 'A') RETURNING id::text");
    other_user = Scalar("INSERT INTO users (tenant_id, email, display_name) VALUES ('" + other +
                        "', 'b@b.test', 'B') RETURNING id::text");
    // No recording, live or webrtc service is given, so updates and deletes here end with the
    // database work and have no stream to stop.
    store = NewStore(Options{.pool = SharedPool(), .box = box(1), .audit = std::make_shared<audit::Writer>(SharedPool())});
  }
  static void TearDownTestSuite() {
    // The store holds the shared pool, so it is let go before the base takes its part of the setup
    // down.
    store.reset();
    DatabaseTest::TearDownTestSuite();
  }

  // A failed create marks the test as failed and returns an empty Camera, so the test runs on with
  // an empty id. The error text is read only in that case, since the message is built only when
  // the check fails.
  static Camera mustCreate(const std::string& name, const std::string& in_site = site) {
    auto c = store->CreateCamera(Ctx(), tenant, actor(), CreateCameraInput{.site_id = in_site, .name = name});
    EXPECT_TRUE(c.has_value()) << name << ": " << c.error().message();
    return c ? *c : Camera{};
  }
  // The actor follows the tenant, so a tag made for the second tenant is recorded under that
  // tenant's own user.
  static Tag mustTag(const std::string& name, const std::string& in_tenant = tenant) {
    auto t = store->CreateTag(Ctx(), in_tenant, in_tenant == tenant ? actor() : Actor{.user_id = other_user}, name, "");
    EXPECT_TRUE(t.has_value()) << name << ": " << t.error().message();
    return t ? *t : Tag{};
  }
  // The audit test compares this address and user with the stored record, so a change here has to
  // be made there too.
  static Actor actor() { return Actor{.user_id = user, .ip = "198.51.100.7"}; }

  static inline std::string tenant, other, site, site2, other_site, user, other_user;
  static inline std::shared_ptr<Store> store;
};

// ---- Cameras -------------------------------------------------------------------------------

TEST_F(CameraStore, ANewCameraStoresEmptyOptionalsAsNullAndReadsThemBackEmpty) {
  auto c = store->CreateCamera(Ctx(), tenant, actor(), CreateCameraInput{.site_id = site, .name = "bare"});
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_TRUE(platform::IsUUID(c->id));
  EXPECT_EQ(c->tenant_id, tenant);
  EXPECT_EQ(c->site_id, site);
  EXPECT_EQ(c->manufacturer, "");
  EXPECT_EQ(c->ip_address, "");
  EXPECT_EQ(c->rtsp_url, "");
  EXPECT_EQ(c->status, "unconfigured");
  EXPECT_TRUE(c->enabled);
  EXPECT_FALSE(c->recording_enabled);
  EXPECT_EQ(c->driver, "");
  EXPECT_EQ(c->created_at, c->updated_at);
  // Reads through the store turn null into empty text, so the checks above would pass for either.
  // Only the raw columns show that null was written.
  EXPECT_EQ(Scalar("SELECT (manufacturer IS NULL AND model IS NULL AND ip_address IS NULL AND rtsp_url IS NULL "
                   "AND onvif_url IS NULL AND driver IS NULL)::text FROM cameras WHERE id = '" + c->id + "'"),
            "true");

  // An address with a prefix length reads back as the address alone.
  auto full = store->CreateCamera(Ctx(), tenant, actor(),
                                  CreateCameraInput{.site_id = site, .name = "full", .manufacturer = "Axis",
                                                    .model = "P1", .ip_address = "192.0.2.10/24",
                                                    .rtsp_url = "rtsp://192.0.2.10/s", .onvif_url = "http://192.0.2.10/onvif",
                                                    .ptz_capable = true});
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->ip_address, "192.0.2.10");
  // The create answered from its own RETURNING clause; this reads the row again with a separate
  // select.
  auto got = store->GetCamera(Ctx(), tenant, full->id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->manufacturer, "Axis");
  EXPECT_EQ(got->onvif_url, "http://192.0.2.10/onvif");
  EXPECT_TRUE(got->ptz_capable);
}

TEST_F(CameraStore, CreateRefusesASiteOfAnotherTenantTakenNamesAndBadAddresses) {
  auto foreign = store->CreateCamera(Ctx(), tenant, actor(), CreateCameraInput{.site_id = other_site, .name = "x"});
  ASSERT_FALSE(foreign.has_value());
  // The site exists, but the lookup asks for id and tenant together, so a foreign site gives the
  // same answer as a missing one.
  EXPECT_EQ(foreign.error(), ErrSiteNotFound);

  auto bad_ip = store->CreateCamera(Ctx(), tenant, actor(),
                                    CreateCameraInput{.site_id = site, .name = "badip", .ip_address = "not-an-ip"});
  ASSERT_FALSE(bad_ip.has_value());
  // The cast to inet fails in the database with state 22P02, which cameraWriteError turns into
  // this error.
  EXPECT_EQ(bad_ip.error(), ErrInvalidIPAddress);

  // The name stays taken within its site after the camera is deleted; it
  // is free in another site.
  Camera first = mustCreate("gate");
  auto again = store->CreateCamera(Ctx(), tenant, actor(), CreateCameraInput{.site_id = site, .name = "gate"});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), ErrCameraNameTaken);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  // The delete only sets deleted_at; the row stays and goes on holding its name.
  ASSERT_FALSE(store->SoftDeleteCamera(Ctx(), tenant, first.id, actor()));
  again = store->CreateCamera(Ctx(), tenant, actor(), CreateCameraInput{.site_id = site, .name = "gate"});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), ErrCameraNameTaken);
  EXPECT_TRUE(store->CreateCamera(Ctx(), tenant, actor(), CreateCameraInput{.site_id = site2, .name = "gate"}).has_value());
}

TEST_F(CameraStore, UpdateWritesTheMergedRecordAndKeepsWhatTheInputLeavesOut) {
  auto created = store->CreateCamera(Ctx(), tenant, actor(),
                                     CreateCameraInput{.site_id = site, .name = "lobby", .manufacturer = "Hik",
                                                       .model = "M1", .rtsp_url = "rtsp://h/1"});
  ASSERT_TRUE(created.has_value());

  // UpdateCamera writes every editable column from the record it gets. Merging into the record
  // read before is what keeps the name and the URL; a record with only enabled set would clear the
  // optional texts.
  Camera merged = UpdateCameraInput{.enabled = false}.ApplyTo(*created);
  auto upd = store->UpdateCamera(Ctx(), tenant, created->id, actor(), merged);
  ASSERT_TRUE(upd.has_value()) << upd.error().message();
  EXPECT_FALSE(upd->enabled);
  EXPECT_EQ(upd->name, "lobby");
  EXPECT_EQ(upd->manufacturer, "Hik");
  EXPECT_EQ(upd->rtsp_url, "rtsp://h/1");
  // updated_at is set to now(), the start time of the transaction, and the update runs in a later
  // transaction than the create.
  EXPECT_GT(upd->updated_at, created->updated_at);

  // A present empty text clears; site, status and driver of the record are
  // never written.
  merged = UpdateCameraInput{.manufacturer = ""}.ApplyTo(*upd);
  // These three fields are absent from the SET list of the update. The row returned by RETURNING
  // shows the stored values and not the ones passed in.
  merged.site_id = site2;
  merged.status = "online";
  merged.driver = "axis";
  upd = store->UpdateCamera(Ctx(), tenant, created->id, actor(), merged);
  ASSERT_TRUE(upd.has_value());
  // The empty text is a present optional, so ApplyTo copies it, nullableText sends it as null, and
  // the read gives empty text again.
  EXPECT_EQ(upd->manufacturer, "");
  EXPECT_EQ(upd->site_id, site);
  EXPECT_EQ(upd->status, "unconfigured");
  EXPECT_EQ(upd->driver, "");
  EXPECT_EQ(Scalar("SELECT (manufacturer IS NULL)::text FROM cameras WHERE id = '" + created->id + "'"), "true");

  // Another tenant's update does not reach the camera.
  auto foreign = store->UpdateCamera(Ctx(), other, created->id, Actor{.user_id = other_user}, merged);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error(), ErrCameraNotFound);
}

TEST_F(CameraStore, ADeletedOrForeignCameraIsNotFoundByAnyOperation) {
  Camera gone = mustCreate("to-delete");
  Camera mine = mustCreate("kept");
  ASSERT_FALSE(store->SoftDeleteCamera(Ctx(), tenant, gone.id, actor()));

  // The first case is a deleted camera asked for by its own tenant, the second a live camera asked
  // for by another tenant.
  struct Case {
    std::string tenant, id;
  } cases[] = {{tenant, gone.id}, {other, mine.id}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.id);
    // The user belongs to the tenant of the case, so the camera is the only thing that does not
    // fit.
    Actor a{.user_id = k.tenant == tenant ? user : other_user};
    EXPECT_EQ(store->GetCamera(Ctx(), k.tenant, k.id).error(), ErrCameraNotFound);
    EXPECT_EQ(store->UpdateCamera(Ctx(), k.tenant, k.id, a, mine).error(), ErrCameraNotFound);
    EXPECT_EQ(store->SoftDeleteCamera(Ctx(), k.tenant, k.id, a), ErrCameraNotFound);
    EXPECT_EQ(store->SetCredentials(Ctx(), k.tenant, k.id, a, {"u", "p"}), ErrCameraNotFound);
    EXPECT_EQ(store->GetCredentials(Ctx(), k.tenant, k.id).error(), ErrCameraNotFound);
    EXPECT_EQ(store->ListProfiles(Ctx(), k.tenant, k.id).error(), ErrCameraNotFound);
    EXPECT_EQ(store->ListCameraTagIDs(Ctx(), k.tenant, k.id).error(), ErrCameraNotFound);
    // An empty tag list has nothing to insert, yet the camera still has to be looked up before the
    // call may succeed.
    EXPECT_EQ(store->SetCameraTags(Ctx(), k.tenant, k.id, a, {}), ErrCameraNotFound);
    EXPECT_EQ(store->GetHealth(Ctx(), k.tenant, k.id).error(), ErrCameraNotFound);
  }
  auto all = store->ListCameras(Ctx(), tenant, {});
  ASSERT_TRUE(all.has_value());
  for (const Camera& c : *all) EXPECT_NE(c.id, gone.id);

  // An id the database cannot read is its error, not "not found".
  auto bad = store->GetCamera(Ctx(), tenant, "not-a-uuid");
  // The id fails when the database reads it as a uuid. GetCamera passes that error on, so a caller
  // can tell a malformed id from an absent camera.
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error(), ErrCameraNotFound);
}

TEST_F(CameraStore, ListNarrowsBySiteStatusTagAndRestrictionNewestFirst) {
  // A tenant of its own keeps the expectations exact.
  std::string t = Scalar("INSERT INTO tenants (name, slug) VALUES ('L', 'l') RETURNING id::text");
  std::string s1 = Scalar("INSERT INTO sites (tenant_id, name) VALUES ('" + t + "', 'S1') RETURNING id::text");
  std::string s2 = Scalar("INSERT INTO sites (tenant_id, name) VALUES ('" + t + "', 'S2') RETURNING id::text");
  // The new tenant has no user, so its changes are made with an empty actor.
  auto mk = [&](const std::string& name, const std::string& s) {
    auto c = store->CreateCamera(Ctx(), t, Actor{}, CreateCameraInput{.site_id = s, .name = name});
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c->id;
  };
  // The declarations run from left to right, each create in a transaction of its own, so the
  // creation times rise from a to d and the newest-first order is d, c, b, a.
  std::string a = mk("a", s1), b = mk("b", s1), c = mk("c", s2), d = mk("d", s2);
  // UpdateCamera does not write the status, so it is set directly in the table.
  ASSERT_TRUE(Pool().Exec(Ctx(), "UPDATE cameras SET status='online' WHERE id = ANY($1::uuid[])", Strings{b, c}));
  auto lobby = store->CreateTag(Ctx(), t, Actor{}, "lobby", "");
  ASSERT_TRUE(lobby.has_value());
  ASSERT_FALSE(store->SetCameraTags(Ctx(), t, a, Actor{}, {lobby->id}));
  ASSERT_FALSE(store->SetCameraTags(Ctx(), t, c, Actor{}, {lobby->id}));
  mustTag("lobby-of-a");  // other tags, names and tenants do not match
  // The same tag name in another tenant checks that the filter compares the tag's tenant as well
  // as its name.
  auto foreign_lobby = store->CreateTag(Ctx(), other, Actor{.user_id = other_user}, "lobby", "");
  ASSERT_TRUE(foreign_lobby.has_value());

  // Empty filter fields add no condition, so an empty restrict_cameras means no restriction and
  // not an empty result. In the last case the site leaves c and d, the status b and c, the tag a
  // and c, and the restriction c and d; only c is in all four.
  struct Case {
    ListFilter f;
    Strings want;
  } cases[] = {
      {{}, {d, c, b, a}},
      {{.site_id = s1}, {b, a}},
      {{.status = "online"}, {c, b}},
      {{.status = "ONLINE"}, {}},
      {{.tag = "lobby"}, {c, a}},
      {{.tag = "no-such-tag"}, {}},
      {{.restrict_cameras = {a, d}}, {d, a}},
      {{.restrict_cameras = {"00000000-0000-0000-0000-000000000000"}}, {}},
      {{.site_id = s2, .status = "online", .tag = "lobby", .restrict_cameras = {c, d}}, {c}},
  };
  for (const auto& k : cases) {
    auto got = store->ListCameras(Ctx(), t, k.f);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    Strings ids;
    for (const Camera& cam : *got) ids.push_back(cam.id);
    // The ids are compared as a sequence, so a wrong order fails as well as a wrong set.
    EXPECT_EQ(ids, k.want) << "site=" << k.f.site_id << " status=" << k.f.status << " tag=" << k.f.tag;
  }
  EXPECT_FALSE(store->ListCameras(Ctx(), t, {.site_id = "not-a-uuid"}).has_value());
}

// ---- Logins --------------------------------------------------------------------------------

TEST_F(CameraStore, LoginsAreSealedAndOpenToExactlyWhatWasStored) {
  Camera cam = mustCreate("sealed");
  // The camera exists but has no login yet, which is a different error from a missing camera.
  auto none = store->GetCredentials(Ctx(), tenant, cam.id);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), ErrCredentialsNotFound);

  // The values hold quotes, a backslash and non-ASCII letters because the login is sealed as JSON
  // and has to survive its escaping. The empty pair is a stored login like the others and must not
  // read as an absent one.
  const Credentials cases[] = {
      {"admin", "p@ss:word"},
      {R"(quo"te)", "back\\slash"},
      {"kamera", "pässwörd ✓"},
      {"", ""},
  };
  for (const auto& want : cases) {
    ASSERT_FALSE(store->SetCredentials(Ctx(), tenant, cam.id, actor(), want));
    auto got = store->GetCredentials(Ctx(), tenant, cam.id);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->username, want.username);
    EXPECT_EQ(got->password, want.password);
  }
  // Four logins were set in turn, so a single row shows that each replaced the one before.
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM camera_credentials WHERE camera_id = '" + cam.id + "'"), "1");

  // At rest: no plain text, and the sealed form is {"u": ..., "p": ...}.
  ASSERT_FALSE(store->SetCredentials(Ctx(), tenant, cam.id, actor(), {"viewer", "s3cret"}));
  auto row = Pool().QueryOne(Ctx(), "SELECT secret_enc, nonce, key_version FROM camera_credentials WHERE camera_id=$1",
                             cam.id);
  ASSERT_TRUE(row.has_value());
  db::Bytes ct, nonce;
  int32_t version = 0;
  ASSERT_FALSE(row->Scan(ct, nonce, version));
  EXPECT_EQ(ct.data.find("s3cret"), std::string::npos);
  EXPECT_EQ(nonce.data.size(), 12u);
  EXPECT_EQ(version, 1);
  // A newly made box with the same key and version opens the row, so nothing kept in the store's
  // memory is needed.
  auto plain = box(1)->Decrypt(ct.data, nonce.data, version);
  ASSERT_TRUE(plain.has_value());
  // The plain text is compared byte for byte, which fixes the key names, their order and the lack
  // of spaces.
  EXPECT_EQ(*plain, R"({"u":"viewer","p":"s3cret"})");

  // A box of another key version cannot open it and says why.
  auto rekeyed = NewStore(Options{.pool = SharedPool(), .box = box(2), .audit = std::make_shared<audit::Writer>(SharedPool())});
  // Both boxes have the same key bytes, so the version alone decides. In the message below, 2 is
  // the box's version and 1 the one stored with the row.
  auto mismatch = rekeyed->GetCredentials(Ctx(), tenant, cam.id);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().message(), "key version mismatch: have 2, want 1");
}

// ---- Profiles and sites ---------------------------------------------------------------------

TEST_F(CameraStore, ProfilesComeInRankOrderAndSitesByName) {
  Camera cam = mustCreate("profiled");
  // The kinds go in with tertiary first, so the order of insertion is not the order expected
  // below.
  for (const char* kind : {"tertiary", "main", "sub"}) {
    // The empty optional stores a null bitrate for sub; the read turns it into 0, while the other
    // two keep 512.
    ASSERT_TRUE(Pool().Exec(Ctx(),
                            "INSERT INTO camera_profiles (camera_id, tenant_id, kind, codec, resolution, fps, "
                            "bitrate_kbps, rtsp_path) VALUES ($1, $2, $3, 'h264', '640x360', 25, $4, $5)",
                            cam.id, tenant, kind, std::string(kind) == "sub" ? std::optional<int>() : std::optional<int>(512),
                            std::string("rtsp://h/") + kind));
  }
  auto profiles = store->ListProfiles(Ctx(), tenant, cam.id);
  ASSERT_TRUE(profiles.has_value()) << profiles.error().message();
  ASSERT_EQ(profiles->size(), 3u);
  EXPECT_EQ((*profiles)[0].kind, "main");
  EXPECT_EQ((*profiles)[1].kind, "sub");
  EXPECT_EQ((*profiles)[2].kind, "tertiary");
  EXPECT_EQ((*profiles)[1].bitrate_kbps, 0);  // unknown
  EXPECT_EQ((*profiles)[0].bitrate_kbps, 512);
  EXPECT_EQ((*profiles)[0].rtsp_path, "rtsp://h/main");
  EXPECT_EQ((*profiles)[0].camera_id, cam.id);

  auto sites = store->ListSites(Ctx(), tenant);
  ASSERT_TRUE(sites.has_value());
  // The count holds only while no other test adds a site to this tenant. HQ was inserted before
  // Annex, so the order checked next comes from the names.
  ASSERT_EQ(sites->size(), 2u);
  EXPECT_EQ((*sites)[0].name, "Annex");
  EXPECT_EQ((*sites)[1].name, "HQ");
}

// ---- Tags and groups ----------------------------------------------------------------------------

TEST_F(CameraStore, ACamerasTagSetIsReplacedWholeOrNotAtAll) {
  Camera cam = mustCreate("tagged");
  Tag a = mustTag("t-alpha"), b = mustTag("t-bravo"), c = mustTag("t-charlie");
  Tag foreign = mustTag("t-delta", other);
  // Each call reads the tags from the database again, so every check sees what was stored and not
  // an earlier copy.
  auto tags = [&] { return *store->ListCameraTagIDs(Ctx(), tenant, cam.id); };

  ASSERT_FALSE(store->SetCameraTags(Ctx(), tenant, cam.id, actor(), {c.id, b.id}));
  EXPECT_EQ(tags(), (Strings{b.id, c.id}));  // by tag name, not as given
  // From b and c to b and a: c has to go, b has to stay without clashing with its old link, and a
  // is added.
  ASSERT_FALSE(store->SetCameraTags(Ctx(), tenant, cam.id, actor(), {b.id, a.id}));
  EXPECT_EQ(tags(), (Strings{a.id, b.id}));

  // The first id is valid and the second is not. The unchanged set afterwards shows that neither
  // the removal of the old tags nor the link to c was kept.
  EXPECT_EQ(store->SetCameraTags(Ctx(), tenant, cam.id, actor(), {c.id, foreign.id}), ErrTagNotFound);
  EXPECT_EQ(tags(), (Strings{a.id, b.id}));
  // A repeated id is not filtered out. It breaks the unique key of the links and comes back as the
  // database's error, again with the old set kept.
  Error twice = store->SetCameraTags(Ctx(), tenant, cam.id, actor(), {c.id, c.id});
  EXPECT_TRUE(isUniqueViolation(twice)) << twice.message();
  EXPECT_EQ(tags(), (Strings{a.id, b.id}));

  // An empty list is a valid request that removes all tags.
  ASSERT_FALSE(store->SetCameraTags(Ctx(), tenant, cam.id, actor(), {}));
  EXPECT_EQ(tags(), Strings{});

  auto dup = store->CreateTag(Ctx(), tenant, actor(), "t-alpha", "#fff");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error(), ErrTagNameTaken);
  auto colored = store->CreateTag(Ctx(), tenant, actor(), "t-echo", "#f00");
  ASSERT_TRUE(colored.has_value());
  EXPECT_EQ(colored->color, "#f00");
  EXPECT_EQ(a.color, "");
}

TEST_F(CameraStore, GroupMembersKeepTheirOrderAndDeletedCamerasDropOut) {
  Camera x = mustCreate("m-x"), y = mustCreate("m-y"), z = mustCreate("m-z");
  auto g = store->CreateGroup(Ctx(), tenant, actor(), "entrances", "");
  ASSERT_TRUE(g.has_value()) << g.error().message();
  EXPECT_EQ(g->description, "");
  auto members = [&] { return *store->ListMembers(Ctx(), tenant, g->id); };
  EXPECT_EQ(members(), Strings{});

  // The order given is neither that of creation nor that of the names, so only stored positions
  // can bring it back.
  ASSERT_FALSE(store->SetMembers(Ctx(), tenant, g->id, actor(), {z.id, x.id, y.id}));
  EXPECT_EQ(members(), (Strings{z.id, x.id, y.id}));
  // The position is the index in the given list, counted from 0.
  EXPECT_EQ(Scalar("SELECT string_agg(position::text, ',' ORDER BY position) FROM camera_group_members "
                   "WHERE group_id = '" + g->id + "'"),
            "0,1,2");

  Camera foreign_cam;
  {
    auto fc = store->CreateCamera(Ctx(), other, Actor{.user_id = other_user},
                                  CreateCameraInput{.site_id = other_site, .name = "their"});
    ASSERT_TRUE(fc.has_value());
    foreign_cam = *fc;
  }
  // The valid y.id comes first, so a partial write would show up in the member check below.
  EXPECT_EQ(store->SetMembers(Ctx(), tenant, g->id, actor(), {y.id, foreign_cam.id}), ErrCameraNotFound);
  EXPECT_TRUE(isUniqueViolation(store->SetMembers(Ctx(), tenant, g->id, actor(), {y.id, y.id})));
  EXPECT_EQ(members(), (Strings{z.id, x.id, y.id}));

  // SoftDeleteCamera updates only the camera row and removes no membership itself. The two members
  // left keep their order, and the deleted camera cannot be added again.
  ASSERT_FALSE(store->SoftDeleteCamera(Ctx(), tenant, z.id, actor()));
  EXPECT_EQ(members(), (Strings{x.id, y.id}));
  EXPECT_EQ(store->SetMembers(Ctx(), tenant, g->id, actor(), {z.id}), ErrCameraNotFound);

  // Another tenant sees no group.
  EXPECT_EQ(store->ListMembers(Ctx(), other, g->id).error(), ErrGroupNotFound);
  // The list is empty, so nothing but the group lookup can refuse this call.
  EXPECT_EQ(store->SetMembers(Ctx(), other, g->id, Actor{.user_id = other_user}, {}), ErrGroupNotFound);
  EXPECT_EQ(store->UpdateGroup(Ctx(), other, g->id, Actor{.user_id = other_user}, "n", "").error(), ErrGroupNotFound);
}

TEST_F(CameraStore, UpdateGroupReplacesBothTexts) {
  auto g = store->CreateGroup(Ctx(), tenant, actor(), "yard", "back side");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->description, "back side");
  // Unlike a camera update there is no merging here: the empty description replaces the old one
  // and is stored as null.
  auto upd = store->UpdateGroup(Ctx(), tenant, g->id, actor(), "yard-2", "");
  ASSERT_TRUE(upd.has_value()) << upd.error().message();
  EXPECT_EQ(upd->name, "yard-2");
  EXPECT_EQ(upd->description, "");
  EXPECT_EQ(upd->created_at, g->created_at);
  EXPECT_EQ(Scalar("SELECT (description IS NULL)::text FROM camera_groups WHERE id = '" + g->id + "'"), "true");
  ASSERT_TRUE(store->CreateGroup(Ctx(), tenant, actor(), "porch", "").has_value());
  // Renaming goes through the same uniqueness rule as creating, so a name held by another group is
  // refused.
  auto clash = store->UpdateGroup(Ctx(), tenant, g->id, actor(), "porch", "");
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error(), ErrGroupNameTaken);
}

// Replacing the same list from many requests at once ends with exactly one
// of the lists, never a mixture, and no request fails on the link key.
TEST_F(CameraStore, ConcurrentReplacementsNeverMixTheirLists) {
  // c4 is a possible member of the group and also the camera whose tags are replaced, so both
  // kinds of call work on it at the same time.
  Camera c1 = mustCreate("race-1"), c2 = mustCreate("race-2"), c3 = mustCreate("race-3"), c4 = mustCreate("race-4");
  Tag t1 = mustTag("race-a"), t2 = mustTag("race-b"), t3 = mustTag("race-c"), t4 = mustTag("race-d");
  auto g = store->CreateGroup(Ctx(), tenant, actor(), "race", "");
  ASSERT_TRUE(g.has_value());
  // The lists overlap on purpose. If the first and third were mixed, the result could be c1, c2,
  // c3, which equals none of them.
  const Strings member_lists[] = {{c1.id, c2.id}, {c3.id, c4.id}, {c2.id, c3.id}};
  const Strings tag_lists[] = {{t1.id, t2.id}, {t3.id, t4.id}, {t2.id, t3.id}};

  // The threads only count failures; the counter is atomic because all of them add to it, and it
  // is checked after they have joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 8; ++round) {
        // The start is shifted by the thread number: in round 0, threads 0, 1 and 2 take lists 0,
        // 1 and 2, and threads 3 to 5 the same again. Over 8 rounds, 6 threads make 48 calls of
        // each kind.
        const Strings& m = member_lists[(i + round) % 3];
        const Strings& t = tag_lists[(i + round) % 3];
        if (Error e = store->SetMembers(Ctx(), tenant, g->id, actor(), m)) ++failures;
        if (Error e = store->SetCameraTags(Ctx(), tenant, c4.id, actor(), t)) ++failures;
      }
    });
  }
  // The threads use local variables by reference, so they have to end before the results are read
  // and the test returns.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  Strings members = *store->ListMembers(Ctx(), tenant, g->id);
  // Members are compared in order, because a group keeps the order it was given.
  EXPECT_TRUE(std::find(std::begin(member_lists), std::end(member_lists), members) != std::end(member_lists))
      << members.size() << " members";
  Strings tags = *store->ListCameraTagIDs(Ctx(), tenant, c4.id);
  // Tags come back by name and not as given, so both sides are sorted by id and compared as sets.
  std::sort(tags.begin(), tags.end());
  bool one_of = false;
  // The list is copied here because sorting would otherwise need to change the constant array.
  for (Strings want : tag_lists) {
    std::sort(want.begin(), want.end());
    one_of = one_of || want == tags;
  }
  EXPECT_TRUE(one_of) << tags.size() << " tags";
}

// ---- Health view -------------------------------------------------------------------------------

TEST_F(CameraStore, HealthCombinesTheStoredStatusTheWatchdogStateAndTheNewestSamples) {
  Camera cam = mustCreate("watched");
  // Nothing has reported on this camera yet, so the substate is unknown, the fail count is 0 and
  // the optional details are absent.
  auto fresh = store->GetHealth(Ctx(), tenant, cam.id);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_EQ(fresh->camera_id, cam.id);
  EXPECT_EQ(fresh->status, "unconfigured");
  EXPECT_EQ(fresh->substate, "unknown");
  EXPECT_EQ(fresh->consecutive_fails, 0);
  EXPECT_FALSE(fresh->last_seen_at || fresh->last_rtt_ms || fresh->last_error || fresh->next_probe_at);
  EXPECT_TRUE(fresh->samples.empty());

  // A registry shared with the watchdog, and 60 samples a second apart.
  auto reg = NewHealthRegistry();
  // Only GetHealth is called on this store, so it is given neither a box nor an audit writer.
  auto watched = NewStore(Options{.pool = SharedPool(), .health = reg});
  EXPECT_EQ(watched->healthStates(), reg);
  // A store made without a registry still has one of its own, which the last check of this test
  // depends on.
  EXPECT_NE(store->healthStates(), nullptr);
  const platform::Time next = *platform::ParseRFC3339("2031-01-02T03:04:05.5Z");
  // The round trip time is cut to whole milliseconds and not rounded: 12,900 microseconds are
  // reported as 12.
  reg->set(cam.id, liveState{.substate = "offline", .consecutive_fails = 3, .last_rtt = 12'900us,
                             .last_class = "timeout", .next_probe_at = next});
  // Sample g lies g seconds after midnight with the value g % 2. The newest, g = 60, is at
  // 00:01:00 with value 0; of the 50 samples returned the oldest is g = 11, at 00:00:11.
  ASSERT_TRUE(Pool().Exec(Ctx(),
                          "INSERT INTO health_metrics (tenant_id, subject_type, subject_id, metric, value, ts) "
                          "SELECT $1, 'camera', $2, 'reachable', g % 2, "
                          "'2030-05-01T00:00:00Z'::timestamptz + g * interval '1 second' FROM generate_series(1, 60) g",
                          tenant, cam.id));
  // The status and the last-seen time come from the camera row, while substate, fails, round trip
  // time, error class and next probe come from the registry.
  ASSERT_TRUE(Pool().Exec(Ctx(), "UPDATE cameras SET last_seen_at='2030-05-01T00:01:00Z', status='offline' WHERE id=$1",
                          cam.id));
  auto h = watched->GetHealth(Ctx(), tenant, cam.id);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(h->status, "offline");
  EXPECT_EQ(h->substate, "offline");
  EXPECT_EQ(h->consecutive_fails, 3);
  EXPECT_EQ(h->last_rtt_ms, 12);
  EXPECT_EQ(h->last_error, "timeout");
  EXPECT_EQ(h->next_probe_at, next);
  EXPECT_EQ(h->last_seen_at, platform::ParseRFC3339("2030-05-01T00:01:00Z").value());
  ASSERT_EQ(h->samples.size(), 50u);
  EXPECT_EQ(h->samples.front().ts, platform::ParseRFC3339("2030-05-01T00:01:00Z").value());
  EXPECT_EQ(h->samples.back().ts, platform::ParseRFC3339("2030-05-01T00:00:11Z").value());
  EXPECT_EQ(h->samples.front().metric, "reachable");
  EXPECT_EQ(h->samples.front().value, 0);

  // An "ok" class and a zero RTT are no details.
  reg->set(cam.id, liveState{.substate = "ok", .last_class = "ok"});
  // The second set replaces the whole state, so the earlier timeout and probe time do not linger.
  h = watched->GetHealth(Ctx(), tenant, cam.id);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->substate, "ok");
  EXPECT_FALSE(h->last_rtt_ms || h->last_error || h->next_probe_at);
  // The store's own registry knows nothing of it.
  EXPECT_EQ(store->GetHealth(Ctx(), tenant, cam.id)->substate, "unknown");
}

// ---- Audit records --------------------------------------------------------------------------------

TEST_F(CameraStore, EachChangeAppendsItsRecordAndAFailedOneNone) {
  // The count is kept as text and compared only for equality.
  auto records = [&] {
    return Scalar("SELECT count(*)::text FROM audit_log WHERE tenant_id = '" + tenant + "'");
  };
  // The newest record is the one with the highest seq. Each call also checks the user and the
  // address, so every change below is tested for its actor without repeating it.
  auto last = [&] {
    auto row = Pool().QueryOne(Ctx(),
                               "SELECT action, COALESCE(target_type, ''), COALESCE(target_id::text, ''), "
                               "COALESCE(actor_user_id::text, ''), COALESCE(host(ip), '') FROM audit_log "
                               "WHERE tenant_id=$1 ORDER BY seq DESC LIMIT 1",
                               tenant);
    std::string action, type, target, actor_id, ip;
    EXPECT_FALSE(row->Scan(action, type, target, actor_id, ip));
    EXPECT_EQ(actor_id, user);
    EXPECT_EQ(ip, "198.51.100.7");
    return action + " " + type + " " + target;
  };
  Camera cam = mustCreate("audited");
  EXPECT_EQ(last(), "camera.create camera " + cam.id);
  // The record is written back unchanged, and the update is still audited.
  ASSERT_TRUE(store->UpdateCamera(Ctx(), tenant, cam.id, actor(), cam).has_value());
  EXPECT_EQ(last(), "camera.update camera " + cam.id);
  ASSERT_FALSE(store->SetCredentials(Ctx(), tenant, cam.id, actor(), {"u", "p"}));
  EXPECT_EQ(last(), "camera.credentials.set camera " + cam.id);
  // The camera has no tags and gets none, yet the call leaves a record: what counts is that it
  // succeeded.
  ASSERT_FALSE(store->SetCameraTags(Ctx(), tenant, cam.id, actor(), {}));
  EXPECT_EQ(last(), "camera.tags.set camera " + cam.id);
  Tag t = mustTag("audited-tag");
  EXPECT_EQ(last(), "tag.create tag " + t.id);
  auto g = store->CreateGroup(Ctx(), tenant, actor(), "audited-group", "");
  EXPECT_EQ(last(), "camera_group.create camera_group " + g->id);
  ASSERT_TRUE(store->UpdateGroup(Ctx(), tenant, g->id, actor(), "audited-group", "d").has_value());
  EXPECT_EQ(last(), "camera_group.update camera_group " + g->id);
  ASSERT_FALSE(store->SetMembers(Ctx(), tenant, g->id, actor(), {cam.id}));
  EXPECT_EQ(last(), "camera_group.members.set camera_group " + g->id);
  // The delete comes last among the successful changes, since the calls before it need a live
  // camera.
  ASSERT_FALSE(store->SoftDeleteCamera(Ctx(), tenant, cam.id, actor()));
  EXPECT_EQ(last(), "camera.delete camera " + cam.id);

  // The three calls that follow fail for different reasons: a camera already deleted, a deleted
  // camera as a member, and a tag name already taken. None of them may move the count.
  std::string before = records();
  EXPECT_EQ(store->SoftDeleteCamera(Ctx(), tenant, cam.id, actor()), ErrCameraNotFound);
  EXPECT_EQ(store->SetMembers(Ctx(), tenant, g->id, actor(), {cam.id}), ErrCameraNotFound);
  EXPECT_FALSE(store->CreateTag(Ctx(), tenant, actor(), "audited-tag", "").has_value());
  EXPECT_EQ(records(), before);
}

}  // namespace
}  // namespace lw::camera
