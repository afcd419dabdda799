// Floor maps end to end: multipart uploads of real PNG (made by ffmpeg) and
// SVG files, the image answer and camera pins under a camera scope.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/api/map_handlers.h"
#include "internal/api/multipart.h"
#include "internal/api/testserver.h"
#include "internal/platform/process.h"

namespace lw::api {
namespace {

using namespace testserver;
namespace fs = std::filesystem;

// Delimiters are this text with "--" in front, and the closing one has "--" behind as well. It
// must not occur inside the part data, or a part would end early.
const std::string kBoundary = "lwBoundary7MA4YWxkTrZu0gW";

// Builds a two-part body, the name field first and the image file second. An empty type leaves out
// the Content-Type line, which is how a part without a type is tested. Values are inserted without
// escaping, so a quote or line break in filename would alter the part header.
std::string formBody(const std::string& name, const std::string& image, const std::string& type,
                     const std::string& filename = "plan.bin") {
  std::string b;
  b += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n" + name + "\r\n";
  b += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"" + filename + "\"\r\n";
  if (!type.empty()) b += "Content-Type: " + type + "\r\n";
  b += "\r\n" + image + "\r\n--" + kBoundary + "--\r\n";
  return b;
}

// The boundary is unquoted here, while the parser test below sends it quoted, so both spellings
// are exercised.
headerList formHeaders() { return {{"Content-Type", "multipart/form-data; boundary=" + kBoundary}}; }


// Renders one frame of plain blue at the given size and returns the PNG bytes that ffmpeg writes
// to its standard output. The check is EXPECT because ASSERT cannot be used in a function that
// returns a value; after a failure the test goes on with whatever was captured.
std::string ffmpegPNG(int w, int h) {
  platform::Command cmd{.program = "ffmpeg",
                        .args = {"-v", "error", "-f", "lavfi", "-i",
                                 "color=c=blue:s=" + std::to_string(w) + "x" + std::to_string(h), "-frames:v", "1",
                                 "-f", "image2", "-c:v", "png", "pipe:1"}};
  auto out = platform::RunCapture(platform::Context::Background(), cmd);
  EXPECT_FALSE(out.error) << out.errors;
  return out.output;
}

TEST(MultipartForm, ReadsPartsAndRefusesMalformedBodies) {
  std::string ct = "multipart/form-data; boundary=\"" + kBoundary + "\"";
  // The explicit length 6 counts a, CR, LF, b, NUL and c. Without it the string would stop at the
  // NUL, and the test would not show that line breaks and zero bytes survive inside a part.
  auto parts = parseMultipartForm(ct, formBody("Lobby", std::string("a\r\nb\0c", 6), "image/png"));
  ASSERT_TRUE(parts.has_value());
  // Fatal, because the lines below index both parts.
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "name");
  EXPECT_FALSE((*parts)[0].filename.has_value());
  EXPECT_EQ((*parts)[0].data, "Lobby");
  EXPECT_EQ((*parts)[1].filename.value_or(""), "plan.bin");
  EXPECT_EQ((*parts)[1].content_type, "image/png");
  EXPECT_EQ((*parts)[1].data, std::string_view("a\r\nb\0c", 6));

  std::string good = formBody("x", "y", "image/png");
  // Each row breaks one thing. For the missing closing delimiter, cutting 12 bytes removes the
  // final "--" and CRLF (4 bytes) and the last 8 characters of the boundary, so no complete
  // delimiter ends the image part.
  const struct {
    const char* name;
    std::string type, body;
  } bad[] = {
      {"json type", "application/json", good},
      {"no boundary", "multipart/form-data", good},
      {"other boundary", "multipart/form-data; boundary=zzz", good},
      {"no closing delimiter", ct, good.substr(0, good.size() - 12)},
      {"no disposition", ct, "--" + kBoundary + "\r\nContent-Type: text/plain\r\n\r\nx\r\n--" + kBoundary + "--\r\n"},
      {"header without colon", ct, "--" + kBoundary + "\r\nbroken\r\n\r\nx\r\n--" + kBoundary + "--\r\n"},
      {"empty", ct, ""},
  };
  // The row name is printed on failure, and the loop carries on so that one bad row does not hide
  // the others.
  for (const auto& c : bad) EXPECT_FALSE(parseMultipartForm(c.type, c.body).has_value()) << c.name;
}

// Fixture for the map routes. The server, the temporary directory and the sample PNG are static
// and shared by the tests of the suite, so files stored by one test are still there for the next;
// tests that count files must compare with a count taken beforehand.
class MapAPI : public LiveAPI {
 protected:
  // Order matters: the directory must exist before the server is given a path inside it. The
  // static method hides the one of the base class, so the database setup has to be called by name.
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    dir = std::make_unique<lw::testing::TempDir>();
    startServer(camera::Options{.maps_asset_dir = (dir->path() / "maps").string()});
    png = ffmpegPNG(640, 360);
  }
  // Undoes the setup in reverse: the server stops before the directory it stores images in is
  // removed, and the database goes last.
  static void TearDownTestSuite() {
    stopServer();
    dir.reset();
    DatabaseTest::TearDownTestSuite();
  }
  // Creates the camera through the Store, not through the API, with an empty actor. Inside this
  // class camera also names this function, but a name followed by :: is looked up among namespaces
  // and types, so camera::Actor still resolves.
  static std::string camera(const tenantData& t, const std::string& name) {
    auto c = store->CreateCamera(Ctx(), t.id, camera::Actor{}, camera::CreateCameraInput{.site_id = t.site, .name = name});
    EXPECT_TRUE(c.has_value());
    return c->id;
  }
  // Posts a form as the tenant's admin with a matching boundary header. Tests that need a wrong
  // header or a damaged body use call directly.
  static answer upload(const tenantData& t, const std::string& name, const std::string& image, const std::string& type) {
    return call("POST", "/maps", t.admin_token, formBody(name, image, type), formHeaders());
  }
  // Counts the direct entries of the image directory. A directory that has not been created yet
  // counts as 0, since iterating over it would throw.
  static size_t files() {
    fs::path d = dir->path() / "maps";
    if (!fs::exists(d)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
  }
  // Held by pointer so that teardown can delete the directory at a chosen moment instead of at
  // program exit.
  static inline std::unique_ptr<lw::testing::TempDir> dir;
  static inline std::string png;
};

TEST_F(MapAPI, UploadsAnswerTheirSizeAndTheImageComesBackWithItsHeaders) {
  answer made = upload(a, "Warehouse", png, "image/png");
  ASSERT_EQ(made.status, 201) << made.body;
  Json m = made.json()["data"];
  // Comparing the whole dump checks the key order and the absence of extra fields such as the
  // storage path. The id is not known in advance, so it is taken from the answer itself.
  EXPECT_EQ(m.dump(), R"({"id":")" + m["id"].get<std::string>() +
                          R"(","name":"Warehouse","has_image":true,"image_mime":"image/png","width_px":640,"height_px":360})");
  // The stored file is named after the map id, with the extension of its type, and not after the
  // uploaded file name.
  EXPECT_TRUE(fs::exists(dir->path() / "maps" / (m["id"].get<std::string>() + ".png")));

  answer svg = upload(a, "Office", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\"/>", "image/svg+xml");
  ASSERT_EQ(svg.status, 201) << svg.body;
  // The SVG declares width 10, yet the answer is 0: no pixel size is reported for SVG plans.
  EXPECT_EQ(svg.json()["data"]["width_px"], 0);
  EXPECT_EQ(svg.json()["data"]["image_mime"], "image/svg+xml");

  const std::string path = "/maps/" + m["id"].get<std::string>() + "/image";
  answer img = call("GET", path, a.admin_token);
  ASSERT_EQ(img.status, 200);
  EXPECT_EQ(img.body, png);
  // all returns each value of a header, so comparing with a one-element vector also fails if the
  // header was sent twice.
  EXPECT_EQ(img.all("Content-Type"), std::vector<std::string>{"image/png"});
  EXPECT_EQ(img.all("X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
  EXPECT_EQ(img.all("Content-Disposition"), std::vector<std::string>{"inline"});
  EXPECT_EQ(img.all("Content-Security-Policy"),
            std::vector<std::string>{"default-src 'none'; style-src 'unsafe-inline'; img-src data:; frame-ancestors 'none'"});
  EXPECT_EQ(img.all("Cache-Control"), std::vector<std::string>{"private, max-age=60"});
  // Range ends are inclusive: bytes 0-7 are 8 bytes, matching substr(0, 8).
  answer part = call("GET", path, a.admin_token, {}, {{"Range", "bytes=0-7"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, png.substr(0, 8));

  answer list = call("GET", "/maps", a.admin_token);
  ASSERT_EQ(list.status, 200);
  // Exactly the two uploads above, so a map of this tenant left by another test would break the
  // count.
  EXPECT_EQ(list.json()["data"]["maps"].size(), 2u);
  // Another tenant sees none of them.
  EXPECT_EQ(call("GET", path, b_.admin_token).status, 404);
  // An id that is not a UUID names no map.
  EXPECT_EQ(call("GET", "/maps/not-a-uuid", a.admin_token).body,
            R"({"error":{"code":"not_found","message":"map not found"}})");
}

TEST_F(MapAPI, BadUploadsAreRefusedWithoutRowOrFile) {
  ASSERT_EQ(upload(a, "Taken", png, "image/png").status, 201);
  // Taken after the first upload, so the file of "Taken" is part of the baseline.
  size_t before = files();
  // The length 11 keeps the NUL bytes: four marker bytes, two length bytes, "JFIF" and its
  // terminator. The padding gives the file some body.
  std::string jpeg = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11) + std::string(200, 'j');
  std::string damaged = png;
  // A PNG starts with an 8-byte signature, then a 4-byte length, a 4-byte chunk type and 13 bytes
  // of header data: 8 + 4 + 4 + 13 = 29, the first byte of the CRC.
  damaged[29] ^= 0x5A;  // the header's CRC
  std::string zero = png;
  // The width takes bytes 16 to 19, right after the signature, length and chunk type (8 + 4 + 4).
  zero.replace(16, 4, std::string(4, '\0'));
  // The raw string needs the delimiter j because the message contains a closing parenthesis
  // followed by a quote, which would end a plain raw string.
  const std::string unsupported = R"j({"error":{"code":"invalid_map","message":"unsupported image type (png or svg only)"}})j";
  // Each row gives a request and its exact answer. The truncated PNG keeps 24 bytes, enough for
  // signature, width and height but not for the whole header. 16385 is one above the limit while
  // 640 is allowed, so that row tests the height alone. The two large rows differ: one byte over
  // the image maximum still parses and gets 413, while an image as long as the whole body limit
  // exceeds it once the form text is added, and gets 400.
  const struct {
    const char* name;
    std::string body;
    headerList headers;
    int status;
    std::string answer;
  } cases[] = {
      {"jpeg type", formBody("j1", jpeg, "image/jpeg"), formHeaders(), 422, unsupported},
      {"no type", formBody("j2", png, ""), formHeaders(), 422, unsupported},
      {"type with parameter", formBody("j3", png, "image/png;q=1"), formHeaders(), 422, unsupported},
      {"jpeg labelled png", formBody("j4", jpeg, "image/png"), formHeaders(), 422, unsupported},
      {"damaged png", formBody("j5", damaged, "image/png"), formHeaders(), 422, unsupported},
      {"truncated png", formBody("j6", png.substr(0, 24), "image/png"), formHeaders(), 422, unsupported},
      {"zero size png", formBody("j7", zero, "image/png"), formHeaders(), 422, unsupported},
      {"png claiming 100000 x 100000", formBody("j8", lw::testing::PNGClaimingSize(png, 100000, 100000), "image/png"), formHeaders(), 422,
       R"({"error":{"code":"invalid_map","message":"image width and height may be at most 16384 pixels"}})"},
      {"png claiming 16385 high", formBody("j9", lw::testing::PNGClaimingSize(png, 640, 16385), "image/png"), formHeaders(), 422,
       R"({"error":{"code":"invalid_map","message":"image width and height may be at most 16384 pixels"}})"},
      {"taken name", formBody("Taken", png, "image/png"), formHeaders(), 409,
       R"({"error":{"code":"conflict","message":"map name already exists"}})"},
      {"empty name", formBody("", png, "image/png"), formHeaders(), 422,
       R"({"error":{"code":"invalid_map","message":"name is required"}})"},
      {"json body", R"({"name":"x"})", {{"Content-Type", "application/json"}}, 400,
       R"({"error":{"code":"invalid_request","message":"invalid multipart form"}})"},
      {"no image part",
       "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nx\r\n--" + kBoundary + "--\r\n",
       formHeaders(), 422, R"({"error":{"code":"invalid_map","message":"image file is required"}})"},
      {"image without file name",
       "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nx\r\n--" + kBoundary +
           "\r\nContent-Disposition: form-data; name=\"image\"\r\nContent-Type: image/png\r\n\r\n" + png + "\r\n--" +
           kBoundary + "--\r\n",
       formHeaders(), 422, R"({"error":{"code":"invalid_map","message":"image file is required"}})"},
      {"one byte too large", formBody("big1", std::string(mapUploadMaxBytes + 1, ' '), "image/svg+xml"), formHeaders(),
       413, R"({"error":{"code":"too_large","message":"image exceeds size limit"}})"},
      {"body over the cap", formBody("big2", std::string(mapUploadBodyLimit, ' '), "image/svg+xml"), formHeaders(),
       400, R"({"error":{"code":"invalid_request","message":"invalid multipart form"}})"},
  };
  for (const auto& c : cases) {
    answer out = call("POST", "/maps", a.admin_token, c.body, c.headers);
    EXPECT_EQ(out.status, c.status) << c.name;
    EXPECT_EQ(out.body, c.answer) << c.name;
  }
  // A refused upload must leave no file behind, even when it fails as late as the name conflict.
  EXPECT_EQ(files(), before);
  // The names j1 to j9 belong to the refused images, so a row with that prefix would be a
  // leftover.
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM maps WHERE tenant_id='" + a.id + "' AND name <> 'Taken' AND name LIKE 'j%'"), "0");
  // Has to run before the upload below, whose name "big-exact" matches the same pattern.
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM maps WHERE name LIKE 'big%'"), "0");
  // Exactly the maximum is accepted.
  answer exact = upload(a, "big-exact", std::string(mapUploadMaxBytes, ' '), "image/svg+xml");
  // This also shows that the body limit leaves room for the form text around an image of maximum
  // size.
  EXPECT_EQ(exact.status, 201) << exact.body;
}

TEST_F(MapAPI, PinsHonourTheCameraScope) {
  std::string door = camera(a, "map-door"), yard = camera(a, "map-yard"), gone = camera(a, "map-gone");
  std::string theirs = camera(b_, "map-theirs");
  // The Store returns an Error that is false on success, so ASSERT_FALSE means the delete worked.
  ASSERT_FALSE(store->SoftDeleteCamera(Ctx(), a.id, gone, camera::Actor{}));
  answer made = upload(a, "Scoped plan", png, "image/png");
  ASSERT_EQ(made.status, 201);
  std::string id = made.json()["data"]["id"];
  // A second map of the same tenant, used later to address a pin through the wrong map.
  answer other = upload(a, "Other plan", png, "image/png");
  std::string otherID = other.json()["data"]["id"];

  // Captures the map id by reference and varies the token, camera and position; the label stays
  // "L".
  auto pin = [&](const std::string& tok, const std::string& cam, double x, double y) {
    return call("POST", "/maps/" + id + "/objects", tok,
                Json{{"camera_id", cam}, {"x", x}, {"y", y}, {"label", "L"}}.dump());
  };
  // Position (0, 1) uses both ends of the range, which shows that the bounds are inclusive.
  answer p1 = pin(a.admin_token, door, 0, 1);
  ASSERT_EQ(p1.status, 201) << p1.body;
  EXPECT_EQ(p1.json()["data"]["label"], "L");
  std::string p1id = p1.json()["data"]["id"];
  answer p2 = pin(a.admin_token, yard, 0.5, 0.5);
  ASSERT_EQ(p2.status, 201);
  std::string p2id = p2.json()["data"]["id"];
  const std::string badXY = R"({"error":{"code":"invalid_map","message":"x and y must be in [0,1]"}})";
  // Just outside each end: x slightly above 1, then y slightly below 0.
  EXPECT_EQ(pin(a.admin_token, door, 1.0001, 0).body, badXY);
  EXPECT_EQ(pin(a.admin_token, door, 0, -0.0001).body, badXY);
  const std::string noCam = R"({"error":{"code":"invalid_map","message":"camera not found"}})";
  // A deleted camera and a camera of another tenant get the same answer, so the caller cannot tell
  // that the second one exists.
  EXPECT_EQ(pin(a.admin_token, gone, 0.1, 0.1).body, noCam);
  EXPECT_EQ(pin(a.admin_token, theirs, 0.1, 0.1).body, noCam);

  // A role that sees and manages only the door camera.
  const std::string role = Scalar("INSERT INTO roles (tenant_id, name) VALUES ('" + a.id +
                                  "', 'map-door') RETURNING id::text");
  // The permission is looked up by code; if the code were missing, the SELECT would give no row
  // and nothing would be inserted.
  Scalar("INSERT INTO role_permissions (role_id, permission_id) SELECT '" + role +
         "', id FROM permissions WHERE code = 'map.view' RETURNING role_id::text");
  Scalar("INSERT INTO role_permissions (role_id, permission_id) SELECT '" + role +
         "', id FROM permissions WHERE code = 'map.manage' RETURNING role_id::text");
  // This row ties the role to the door camera. The permissions above allow the map actions; this
  // decides on which camera.
  Scalar("INSERT INTO role_cameras (role_id, camera_id) VALUES ('" + role + "', '" + door + "') RETURNING role_id::text");
  std::string tok = token(a, addUser(a.id, "mapper@acme.test", "map-door"), {"map-door"});

  const std::string outOfScope = R"({"error":{"code":"forbidden","message":"camera out of scope"}})";
  answer seen = call("GET", "/maps/" + id, tok);
  ASSERT_EQ(seen.status, 200) << seen.body;
  // The map holds two pins, door and yard, and the reader gets one. Pins out of scope are left out
  // without an error.
  ASSERT_EQ(seen.json()["data"]["objects"].size(), 1u);
  EXPECT_EQ(seen.json()["data"]["objects"][0]["camera_id"], door);
  answer listed = call("GET", "/maps/" + id + "/objects", tok);
  ASSERT_EQ(listed.json()["data"]["objects"].size(), 1u);
  // Viewing filters silently, but writing to a camera out of scope is refused.
  EXPECT_EQ(pin(tok, yard, 0.2, 0.2).body, outOfScope);
  // Moving the door pin onto the yard camera, or touching the yard pin.
  EXPECT_EQ(call("PATCH", "/maps/" + id + "/objects/" + p1id, tok, Json{{"camera_id", yard}}.dump()).body, outOfScope);
  // The request names no camera, so the refusal must come from the camera stored with the pin.
  EXPECT_EQ(call("DELETE", "/maps/" + id + "/objects/" + p2id, tok).body, outOfScope);

  // An update replaces everything: no label clears it.
  answer moved = call("PATCH", "/maps/" + id + "/objects/" + p1id, tok, Json{{"camera_id", door}, {"x", 0.3}}.dump());
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.json()["data"]["x"], 0.3);
  // The pin was created at y = 1 and the request leaves y out, so this 0 is the default of the
  // request and not the old value.
  EXPECT_EQ(moved.json()["data"]["y"], 0);
  EXPECT_EQ(moved.json()["data"]["label"], "");
  // Through another map's id the pin is not there.
  const std::string notFound = R"({"error":{"code":"not_found","message":"map not found"}})";
  EXPECT_EQ(call("PATCH", "/maps/" + otherID + "/objects/" + p1id, a.admin_token, Json{{"camera_id", door}}.dump()).body,
            notFound);
  // Admin rights do not help here: the pin is looked up by map id and pin id together.
  EXPECT_EQ(call("DELETE", "/maps/" + otherID + "/objects/" + p1id, a.admin_token).body, notFound);
  EXPECT_EQ(call("DELETE", "/maps/" + id + "/objects/" + p1id, tok).status, 204);

  // Deleting the map takes its pins and its file.
  fs::path file = dir->path() / "maps" / (id + ".png");
  // Checked first, so that the later absence proves the delete removed the file.
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(call("DELETE", "/maps/" + id, a.admin_token).status, 204);
  EXPECT_FALSE(fs::exists(file));
  // The door pin was deleted above but the yard pin was still there, so 0 shows that the map's
  // delete took it along.
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM map_objects WHERE map_id='" + id + "'"), "0");
  EXPECT_EQ(call("GET", "/maps/" + id + "/image", a.admin_token).body, notFound);
}

}  // namespace
}  // namespace lw::api
