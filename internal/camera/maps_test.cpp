// Floor maps over a real database, with real PNG files made by ffmpeg.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/audit/writer.h"
#include "internal/camera/errors.h"
#include "internal/camera/maps.h"
#include "internal/camera/store.h"
#include "internal/platform/process.h"
#include "internal/testing/pgtest.h"
#include "internal/testing/testing.h"

namespace lw::camera {
namespace {

namespace fs = std::filesystem;

// One PNG frame of the given size from ffmpeg; `pixFmt` "pal8" gives a
// paletted image.
std::string ffmpegPNG(int w, int h, const std::string& pixFmt = "rgb24") {
  // The lavfi source paints a plain red picture, one frame of which is encoded as PNG and sent to
  // standard output.
  platform::Command cmd{.program = "ffmpeg",
                        .args = {"-v", "error", "-f", "lavfi", "-i",
                                 "color=c=red:s=" + std::to_string(w) + "x" + std::to_string(h), "-frames:v", "1",
                                 "-pix_fmt", pixFmt, "-f", "image2", "-c:v", "png", "pipe:1"}};
  auto out = platform::RunCapture(platform::Context::Background(), cmd);
  // A failed run is recorded but does not stop the test; whatever output there was is still
  // returned.
  EXPECT_FALSE(out.error) << out.error.message() << out.errors;
  return out.output;
}

// Reads four bytes, most significant first; off + 3 must lie inside s. The step through uint8_t
// keeps a byte such as 0xFF at 255 where a signed char would extend to 0xFFFFFFFF.
uint32_t be32(const std::string& s, size_t off) {
  return (uint32_t(uint8_t(s[off])) << 24) | (uint32_t(uint8_t(s[off + 1])) << 16) |
         (uint32_t(uint8_t(s[off + 2])) << 8) | uint32_t(uint8_t(s[off + 3]));
}


// The offsets used below follow the PNG layout: signature at 0 to 7, IHDR length at 8, type at 12,
// width at 16, height at 20, and the CRC at 29.
TEST(PNGSize, ReadsRealImagesAndRefusesDamagedHeaders) {
  const std::string png = ffmpegPNG(64, 48);
  const std::string pal = ffmpegPNG(32, 16, "pal8");
  ASSERT_EQ(png.substr(1, 3), "PNG");
  // Signature 8, length 4, type 4 and 9 bytes of IHDR data give offset 25, the colour type, where
  // 3 means paletted. Without this check the palette cases might run on an image that has no
  // palette.
  ASSERT_EQ(pal[8 + 4 + 4 + 9], 3) << "ffmpeg did not write a paletted image";

  auto size = pngSize(png);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->first, 64u);
  EXPECT_EQ(size->second, 48u);
  size = pngSize(pal);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(*size, std::make_pair(32u, 16u));

  // Takes the string by value, so each case damages its own copy.
  auto mutate = [](std::string s, size_t off, char v) {
    s[off] = v;
    return s;
  };
  // Where the palette chunk of the paletted image starts.
  size_t plte = pal.find("PLTE");
  // The search finds the chunk's type text: its length field lies at plte - 4 and its data begins
  // at plte + 4.
  ASSERT_NE(plte, std::string::npos);
  std::string zeroWidth = png;
  zeroWidth.replace(16, 4, std::string(4, '\0'));
  // Cutting at 29 ends the data just before the IHDR CRC. Flipping the low bit of byte 19 turns
  // width 64 into 65 under the old CRC, and 0x7F in byte 11 turns the chunk length from 13 into
  // 127. The JPEG text needs its explicit length of 11 because it contains zero bytes.
  const struct {
    const char* name;
    std::string data;
  } bad[] = {
      {"empty", ""},
      {"signature only", png.substr(0, 8)},
      {"jpeg", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11) + std::string(64, 'x')},
      {"text", "hello, this is not an image at all, just some words"},
      {"truncated ihdr", png.substr(0, 20)},
      {"ihdr without crc", png.substr(0, 29)},
      {"bad ihdr crc", mutate(png, 29, static_cast<char>(png[29] ^ 1))},
      {"changed width, old crc", mutate(png, 19, static_cast<char>(png[19] ^ 1))},
      {"chunk length past the end", mutate(png, 11, static_cast<char>(0x7F))},
      {"huge chunk length", mutate(png, 8, static_cast<char>(0xFF))},
      {"zero width", zeroWidth},
      {"first chunk not ihdr", mutate(png, 12, 'J')},
      {"palette truncated", pal.substr(0, plte + 10)},
      {"palette crc damaged", mutate(pal, plte + 4 + be32(pal, plte - 4), 0)},
  };
  // EXPECT lets the remaining cases run after a failure, and the name tells which one it was.
  for (const auto& c : bad) EXPECT_FALSE(pngSize(c.data).has_value()) << c.name;
}

// The store, its directory and the sample PNG are shared by the whole suite. Tests keep apart by
// creating tenants with slugs of their own.
class MapStore : public lw::testing::DatabaseTest {
 protected:
  // The base class goes first because the writer and the store both take its pool. The "maps"
  // subdirectory is deliberately not created here, so the first CreateMap has to make it.
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    dir = std::make_unique<lw::testing::TempDir>();
    writer = std::make_shared<audit::Writer>(SharedPool());
    store = NewStore(Options{.pool = SharedPool(), .audit = writer, .maps_asset_dir = (dir->path() / "maps").string()});
    png = ffmpegPNG(320, 200);
  }
  // The store is released before the directory it writes to and before the base class shuts down.
  static void TearDownTestSuite() {
    store.reset();
    dir.reset();
    DatabaseTest::TearDownTestSuite();
  }
  struct tenantData {
    std::string id, site;
  };
  // The slug doubles as the tenant's name and is pasted into the SQL text, so it must not contain
  // a quote.
  static tenantData newTenant(const std::string& slug) {
    tenantData t;
    t.id = Scalar("INSERT INTO tenants (name, slug) VALUES ('" + slug + "', '" + slug + "') RETURNING id::text");
    t.site = Scalar("INSERT INTO sites (tenant_id, name) VALUES ('" + t.id + "', 'HQ') RETURNING id::text");
    return t;
  }
  // Being static, this helper cannot use the fixture's actor member and passes an empty one.
  static std::string camera(const tenantData& t, const std::string& name) {
    auto c = store->CreateCamera(Ctx(), t.id, Actor{}, CreateCameraInput{.site_id = t.site, .name = name});
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c->id;
  }
  static size_t filesInDir() {
    fs::path d = dir->path() / "maps";
    // Before the first upload the directory does not exist, and iterating over it would throw.
    if (!fs::exists(d)) return 0;
    // Counts the files of every tenant in the suite, so a test should compare counts before and
    // after instead of expecting a fixed number.
    return static_cast<size_t>(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
  }
  static inline std::unique_ptr<lw::testing::TempDir> dir;
  static inline std::shared_ptr<audit::Writer> writer;
  static inline std::shared_ptr<Store> store;
  static inline std::string png;
  const Actor actor{.ip = "192.0.2.9"};
};

TEST_F(MapStore, CreatesTheImageFileAndReadsThePNGSize) {
  tenantData t = newTenant("maps-create");
  auto m = store->CreateMap(Ctx(), t.id, actor, "Ground floor", png, "image/png");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  // 320 by 200 is the size of the shared PNG, so these values must have been read from its header.
  EXPECT_EQ(m->width_px, 320);
  EXPECT_EQ(m->height_px, 200);
  EXPECT_EQ(m->image_mime, "image/png");
  fs::path want = dir->path() / "maps" / (m->id + ".png");
  EXPECT_EQ(m->image_path, want.string());
  struct stat st{};
  ASSERT_EQ(::stat(want.c_str(), &st), 0);
  // The mask drops the file type bits. The exact mode holds under any umask because the store sets
  // it explicitly after creating the file, and likewise for the directory below.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat((dir->path() / "maps").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(lw::testing::ReadFile(want), png);
  // The target id is known only after the insert, so this also shows that the callback filled it
  // into the audit record.
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM audit_log WHERE action='map.create' AND target_id='" + m->id + "'"), "1");

  // An SVG is stored without a look at its content, and its missing size reads as 0.
  auto svg = store->CreateMap(Ctx(), t.id, actor, "Roof", "<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml");
  ASSERT_TRUE(svg.has_value()) << svg.error().message();
  EXPECT_EQ(svg->width_px, 0);
  EXPECT_EQ(svg->height_px, 0);
  EXPECT_TRUE(svg->image_path.ends_with(svg->id + ".svg"));

  auto list = store->ListMaps(Ctx(), t.id);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "Roof");  // newest first
  auto img = store->GetMapImage(Ctx(), t.id, m->id);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->first, want.string());
  EXPECT_EQ(img->second, "image/png");
}

TEST_F(MapStore, RefusedUploadsLeaveNoRowAndNoFile) {
  tenantData t = newTenant("maps-refuse");
  tenantData other = newTenant("maps-refuse-other");
  ASSERT_TRUE(store->CreateMap(Ctx(), t.id, actor, "Taken", png, "image/png").has_value());
  // The baseline includes the file of "Taken", the map whose name is reused below.
  size_t files = filesInDir();

  // Spaces are enough, since an SVG body is checked only for its length.
  std::string exact(mapImageMaxBytes, ' ');
  // Only "name taken" gets as far as the transaction, where the insert fails before a file is
  // written; the others are refused before it. The size claims must carry a header that pngSize
  // accepts, or the error would be ErrMapUnsupportedImage. 16385 is one above mapImageMaxSide.
  const struct {
    const char* name;
    std::string body, mime, mapName;
    const Error* want;
  } cases[] = {
      {"jpeg type", png, "image/jpeg", "a", &ErrMapUnsupportedImage},
      {"type with parameter", png, "image/png; charset=x", "b", &ErrMapUnsupportedImage},
      {"text declared png", "plain words", "image/png", "c", &ErrMapUnsupportedImage},
      {"one byte over", exact + " ", "image/svg+xml", "d", &ErrMapImageTooLarge},
      {"name taken", png, "image/png", "Taken", &ErrMapNameTaken},
      {"claims 100000 x 100000", lw::testing::PNGClaimingSize(png, 100000, 100000), "image/png", "e", &ErrMapImageDimensions},
      {"claims 2^31-1 wide", lw::testing::PNGClaimingSize(png, 0x7FFFFFFF, 1), "image/png", "f", &ErrMapImageDimensions},
      {"one pixel too high", lw::testing::PNGClaimingSize(png, 2, 16385), "image/png", "g", &ErrMapImageDimensions},
  };
  for (const auto& c : cases) {
    auto m = store->CreateMap(Ctx(), t.id, actor, c.mapName, c.body, c.mime);
    // Must stop the test here, because the next line reads the error of the result.
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_TRUE(platform::Is(m.error(), *c.want)) << c.name << ": " << m.error().message();
  }
  EXPECT_EQ(filesInDir(), files);
  // The one remaining row is "Taken" itself.
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM maps WHERE tenant_id='" + t.id + "'"), "1");

  // Exactly the maximum is accepted; the same name in another tenant too.
  EXPECT_TRUE(store->CreateMap(Ctx(), t.id, actor, "Big", exact, "image/svg+xml").has_value());
  // The width sits exactly on the limit, while a height of 2 keeps the picture small.
  auto widest = store->CreateMap(Ctx(), t.id, actor, "Widest", ffmpegPNG(16384, 2), "image/png");
  ASSERT_TRUE(widest.has_value()) << widest.error().message();
  EXPECT_EQ(widest->width_px, 16384);
  // Map names are unique within a tenant only.
  EXPECT_TRUE(store->CreateMap(Ctx(), other.id, actor, "Taken", png, "image/png").has_value());
}

TEST_F(MapStore, PinsFollowTenantCameraAndRestriction) {
  tenantData t = newTenant("maps-pins");
  tenantData other = newTenant("maps-pins-other");
  std::string c1 = camera(t, "door"), c2 = camera(t, "yard"), gone = camera(t, "gone");
  std::string foreign = camera(other, "theirs");
  // The call returns an Error, which is false on success. The camera must be refused for new pins
  // from here on.
  ASSERT_FALSE(store->SoftDeleteCamera(Ctx(), t.id, gone, actor));
  auto m = store->CreateMap(Ctx(), t.id, actor, "Plan", png, "image/png");
  ASSERT_TRUE(m.has_value());
  auto theirMap = store->CreateMap(Ctx(), other.id, actor, "Plan", png, "image/png");
  ASSERT_TRUE(theirMap.has_value());

  // 0 and 1 are the outer edges of the plan and both are valid positions.
  auto p1 = store->CreateMapObject(Ctx(), t.id, actor, m->id, MapObjectInput{c1, 0, 1, "Entrance"});
  ASSERT_TRUE(p1.has_value()) << p1.error().message();
  EXPECT_EQ(p1->label, "Entrance");
  auto p2 = store->CreateMapObject(Ctx(), t.id, actor, m->id, MapObjectInput{c2, 0.25, 0.5, ""});
  ASSERT_TRUE(p2.has_value());
  // 0.25 has an exact binary form, so comparing for equality is sound.
  EXPECT_EQ(p2->x, 0.25);

  // A deleted camera and one of another tenant are refused with the same error.
  for (const std::string& cam : {gone, foreign}) {
    auto bad = store->CreateMapObject(Ctx(), t.id, actor, m->id, MapObjectInput{cam, 0.1, 0.1, ""});
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(platform::Is(bad.error(), ErrUnknownCamera));
  }
  // Map and camera both belong to the other tenant; the expected error shows that the map is
  // checked first.
  auto wrongMap = store->CreateMapObject(Ctx(), t.id, actor, theirMap->id, MapObjectInput{foreign, 0.1, 0.1, ""});
  ASSERT_FALSE(wrongMap.has_value());
  EXPECT_TRUE(platform::Is(wrongMap.error(), ErrMapNotFound));

  auto all = store->ListMapObjects(Ctx(), t.id, m->id, std::nullopt);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, p1->id);  // oldest first
  auto only2 = store->ListMapObjects(Ctx(), t.id, m->id, std::vector<std::string>{c2});
  ASSERT_TRUE(only2.has_value());
  ASSERT_EQ(only2->size(), 1u);
  EXPECT_EQ((*only2)[0].camera_id, c2);
  // A restriction that matches no pin gives an empty list and not an error.
  auto none = store->ListMapObjects(Ctx(), t.id, m->id, std::vector<std::string>{foreign});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // An update replaces every field: no label means none.
  auto up = store->UpdateMapObject(Ctx(), t.id, actor, m->id, p1->id, MapObjectInput{c2, 0.75, 0.125, ""});
  ASSERT_TRUE(up.has_value()) << up.error().message();
  EXPECT_EQ(up->camera_id, c2);
  EXPECT_EQ(up->label, "");
  // Asks the table directly, because the store reads NULL and empty text alike as an empty label.
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM map_objects WHERE id='" + p1->id + "' AND label IS NULL"), "1");
  // The pin and the camera are valid, but the pin does not lie on the map named here.
  auto through = store->UpdateMapObject(Ctx(), t.id, actor, theirMap->id, p1->id, MapObjectInput{c2, 0, 0, ""});
  ASSERT_FALSE(through.has_value());
  EXPECT_TRUE(platform::Is(through.error(), ErrMapObjectNotFound));
  // The table refuses positions outside the plan.
  EXPECT_FALSE(store->CreateMapObject(Ctx(), t.id, actor, m->id, MapObjectInput{c1, 1.0001, 0, ""}).has_value());

  EXPECT_TRUE(platform::Is(store->DeleteMapObject(Ctx(), t.id, actor, theirMap->id, p2->id), ErrMapObjectNotFound));
  // Succeeds only if the refused attempt through the other map left the pin in place.
  EXPECT_FALSE(store->DeleteMapObject(Ctx(), t.id, actor, m->id, p2->id));

  // Deleting the map takes its pins and, after the commit, its file.
  ASSERT_TRUE(fs::exists(m->image_path));
  ASSERT_FALSE(store->DeleteMap(Ctx(), t.id, actor, m->id));
  EXPECT_FALSE(fs::exists(m->image_path));
  // The first pin was still on the map when it was deleted. DeleteMap itself deletes only from
  // maps, so the pin must go through the database's own rules.
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM map_objects WHERE map_id='" + m->id + "'"), "0");
  EXPECT_TRUE(platform::Is(store->DeleteMap(Ctx(), t.id, actor, m->id), ErrMapNotFound));
  EXPECT_TRUE(platform::Is(store->GetMapImage(Ctx(), t.id, m->id).error(), ErrMapNotFound));
  // Still one record: the repeated delete was refused and added none.
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM audit_log WHERE target_id='" + m->id + "' AND action='map.delete'"), "1");
}

}  // namespace
}  // namespace lw::camera
