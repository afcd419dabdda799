// A camera's device and stream login, sealed at rest with the secret box.
//
// The sealed plaintext is the JSON object {"u": username, "p": password},
// keys in that order; the media components open the same form.
#include "internal/camera/errors.h"
#include "internal/camera/store.h"
#include "internal/platform/json.h"
#include "internal/secret/secret.h"

namespace lw::camera {

namespace {

// Both methods below return this before they touch the database when the store has no secret box,
// so a login is never written unsealed.
const Error errNoBox = Error::New("camera: no secret box configured");

}  // namespace

// The existence check, the sealing and the upsert all run inside the callback given to runAudited
// and share its transaction, so the camera is looked up on the same tx that writes the login.
Error Store::SetCredentials(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                            const Actor& actor, const Credentials& creds) {
  if (!opt_.box) return errNoBox;
  return runAudited(
      ctx, tenantID, actor,
      auditRecord{.action = "camera.credentials.set", .target_type = "camera", .target_id = std::string(cameraID)},
      [&](db::Tx& tx, auditRecord&) -> Error {
        LW_TRY(bool found, cameraExists(ctx, tx, tenantID, cameraID));
        if (!found) return ErrCameraNotFound;
        platform::Json doc = platform::Json::object();
        doc["u"] = creds.username;
        doc["p"] = creds.password;
        // Ciphertext, nonce and key version come from one Encrypt call and belong together:
        // GetCredentials hands all three back to Decrypt, so the upsert below replaces them as a
        // set.
        LW_TRY(secret::Sealed sealed, opt_.box->Encrypt(platform::DumpJson(doc)));
        // A camera has one login row. Setting a second login hits the conflict on camera_id and
        // overwrites the first.
        LW_TRY(int64_t n, tx.Exec(ctx,
                                  "INSERT INTO camera_credentials (camera_id, tenant_id, secret_enc, nonce, key_version) "
                                  "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (camera_id) DO UPDATE SET "
                                  "secret_enc=EXCLUDED.secret_enc, nonce=EXCLUDED.nonce, "
                                  "key_version=EXCLUDED.key_version, updated_at=now()",
                                  cameraID, tenantID, db::Bytes{std::move(sealed.ciphertext)},
                                  db::Bytes{std::move(sealed.nonce)}, sealed.version));
        (void)n;
        return {};
      });
}

Result<Credentials> Store::GetCredentials(const Context& ctx, std::string_view tenantID, std::string_view cameraID) {
  if (!opt_.box) return Fail(errNoBox);
  LW_TRY(bool found, cameraExists(ctx, *opt_.pool, tenantID, cameraID));
  if (!found) return Fail(ErrCameraNotFound);
  LW_TRY(std::optional<db::Row> row,
         opt_.pool->QueryRow(ctx,
                             "SELECT secret_enc, nonce, key_version FROM camera_credentials "
                             "WHERE camera_id=$1 AND tenant_id=$2",
                             cameraID, tenantID));
  // Kept apart from ErrCameraNotFound because openONVIFCreds turns this one error into "no login"
  // and passes on the others.
  if (!row) return Fail(ErrCredentialsNotFound);
  db::Bytes ciphertext, nonce;
  int32_t version = 0;
  LW_CHECK(row->Scan(ciphertext, nonce, version));
  LW_TRY(std::string plain, opt_.box->Decrypt(ciphertext.data, nonce.data, version));
  LW_TRY(platform::Json doc, platform::ParseJson(plain));
  if (!doc.is_object()) return Fail(Error::New("camera credentials: sealed login is not a JSON object"));
  Credentials c;
  // A missing or null key leaves the field at its default, so {"u":"admin"} yields the username
  // alone. A value of another type is an error that names the key but not the value.
  auto text = [&](const char* key, std::string& out) -> Error {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return {};
    if (!it->is_string()) return platform::Errorf("camera credentials: %q is not a string", key);
    out = it->get<std::string>();
    return {};
  };
  LW_CHECK(text("u", c.username));
  LW_CHECK(text("p", c.password));
  return c;
}

}  // namespace lw::camera
