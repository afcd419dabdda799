// Live view: the tenant-checked front of the live HLS manager, the steps
// that WHEP offers share with it, and the stream choice that snapshots
// share.
#include <map>

#include "internal/audit/writer.h"
#include "internal/camera/errors.h"
#include "internal/camera/store.h"
#include "internal/camera/video.h"
#include "internal/live/live.h"
#include "internal/media/media.h"
#include "internal/platform/uuid.h"

namespace lw::camera {

// Turns a request for a camera's live picture into an HLS manifest or one of its segments. Both
// entry points settle the profile name and check the camera against the tenant before they touch a
// session, which is keyed by tenant, camera and profile. LiveManifest picks a path and pipeline
// from the stored profiles and acquires a session if none is running; LiveSegment reads from a
// running one and never starts it. An empty profile name becomes "main" before the key is built,
// so both forms reach the same session.
Result<std::string> checkProfile(std::string_view profile) {
  if (profile.empty()) return std::string("main");
  if (profile == "main" || profile == "sub") return std::string(profile);
  return Fail(ErrBadProfile);
}

// The first profile of the requested kind that has a path wins. Otherwise any usable path is
// taken, with an empty codec because the fallback returns just the path and not the profile it
// came from.
streamChoice pickProfile(const std::vector<Profile>& profiles, std::string_view profile, std::string_view templateURL) {
  for (const Profile& p : profiles)
    if (p.kind == profile && !p.rtsp_path.empty()) return {p.rtsp_path, p.codec};
  return {pickStreamPath(profiles, templateURL), ""};
}

// Prefers sub, then main, then tertiary, then any other kind, and finally the template URL. With a
// path on main and an empty one on sub, main is chosen. The result is empty when the template is
// empty too.
std::string pickStreamPath(const std::vector<Profile>& profiles, std::string_view templateURL) {
  std::map<std::string_view, std::string_view> byKind;
  // Of several profiles of one kind, the last with a path is kept. The views point into the
  // profiles, which outlive this map.
  for (const Profile& p : profiles)
    if (!p.rtsp_path.empty()) byKind.insert_or_assign(p.kind, p.rtsp_path);
  for (std::string_view kind : {"sub", "main", "tertiary"})
    if (auto it = byKind.find(kind); it != byKind.end()) return std::string(it->second);
  for (const Profile& p : profiles)
    if (!p.rtsp_path.empty()) return p.rtsp_path;
  return std::string(templateURL);
}

Result<streamSource> loadStreamSource(const Context& ctx, db::Querier& q, std::string_view tenantID,
                                      std::string_view cameraID) {
  // Malformed ids are answered as an unknown camera here, before the database would have to reject
  // them as uuids.
  if (!platform::IsUUID(cameraID) || !platform::IsUUID(tenantID)) return Fail(ErrCameraNotFound);
  // The camera row joined to its profiles: one row per profile, or one row
  // with NULL profile columns for a camera without any.
  LW_TRY(db::Rows rows, q.Query(ctx,
                                "SELECT COALESCE(c.rtsp_url, ''), p.id::text, p.kind, p.codec, p.resolution, p.fps, "
                                "COALESCE(p.bitrate_kbps, 0), p.rtsp_path FROM cameras c "
                                "LEFT JOIN camera_profiles p ON p.camera_id=c.id AND p.tenant_id=c.tenant_id "
                                "WHERE c.id=$1 AND c.tenant_id=$2 AND c.deleted_at IS NULL ORDER BY p.kind",
                                cameraID, tenantID));
  // The LEFT JOIN yields at least one row for a live camera, so no rows means there is no such
  // camera for this tenant.
  if (rows.empty()) return Fail(ErrCameraNotFound);
  streamSource src;
  // The camera's URL is repeated on each joined row, so the first one is enough.
  LW_CHECK(rows[0].GetInto(0, src.rtsp_url));
  src.profiles.reserve(rows.size());
  for (const db::Row& row : rows) {
    // A NULL profile id marks the row of a camera without profiles; it adds nothing to the list.
    if (row.IsNull(1)) continue;
    Profile p;
    p.camera_id = std::string(cameraID);
    LW_CHECK(row.GetInto(1, p.id));
    LW_CHECK(row.GetInto(2, p.kind));
    LW_CHECK(row.GetInto(3, p.codec));
    LW_CHECK(row.GetInto(4, p.resolution));
    LW_CHECK(row.GetInto(5, p.fps));
    LW_CHECK(row.GetInto(6, p.bitrate_kbps));
    LW_CHECK(row.GetInto(7, p.rtsp_path));
    src.profiles.push_back(std::move(p));
  }
  return src;
}

Error appendCameraAction(const Context& ctx, audit::Writer* writer, std::string_view tenantID, const Actor& actor,
                         std::string_view action, std::string_view cameraID) {
  if (!writer) return Error::New("camera: no audit writer configured");
  auditRecord rec{.action = std::string(action), .target_type = "camera", .target_id = std::string(cameraID)};
  return writer->Append(ctx, userAuditEntry(tenantID, actor, rec));
}

Error requireCamera(const Context& ctx, db::Querier& q, std::string_view tenantID, std::string_view cameraID) {
  if (!platform::IsUUID(cameraID) || !platform::IsUUID(tenantID)) return ErrCameraNotFound;
  LW_TRY(db::Row row,
         q.QueryOne(ctx, "SELECT EXISTS(SELECT 1 FROM cameras WHERE id=$1 AND tenant_id=$2 AND deleted_at IS NULL)",
                    cameraID, tenantID));
  LW_TRY(bool found, row.Get<bool>(0));
  return found ? Error() : ErrCameraNotFound;
}

// A camera without stored credentials gives an empty optional, so it can still be streamed without
// a login. Other failures are passed on.
Result<std::optional<media::Credentials>> streamLogin(Store& store, const Context& ctx, std::string_view tenantID,
                                                      std::string_view cameraID) {
  auto creds = store.GetCredentials(ctx, tenantID, cameraID);
  if (!creds) {
    if (platform::Is(creds.error(), ErrCredentialsNotFound)) return std::optional<media::Credentials>();
    return Fail(creds.error());
  }
  return std::optional<media::Credentials>(
      media::Credentials{.Username = std::move(creds->username), .Password = std::move(creds->password)});
}

Result<liveStream> chooseLiveStream(const Context& ctx, db::Pool& pool, std::string_view tenantID,
                                    std::string_view cameraID, std::string_view profile) {
  LW_TRY(streamSource src, loadStreamSource(ctx, pool, tenantID, cameraID));
  streamChoice choice = pickProfile(src.profiles, profile, src.rtsp_url);
  // Reached with an empty path when neither a profile nor the camera's own URL supplies one.
  if (choice.path.empty()) return Fail(ErrNoStreamPath);
  media::Pipeline pipeline = media::ClassifyCodec(choice.codec);
  if (pipeline == media::PipelineUnsupported) return Fail(ErrUnsupportedCodec);
  // The login stays empty here; the caller loads it when it really has to start a stream.
  return liveStream{.path = std::move(choice.path), .pipeline = pipeline, .login = std::nullopt};
}

Result<std::string> Store::LiveManifest(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                                        std::string_view profile, const Actor& actor) {
  if (!opt_.live) return Fail(ErrLiveUnavailable);
  LW_TRY(std::string prof, checkProfile(profile));
  // Runs before the session lookup, so a camera that was deleted or belongs to another tenant is
  // refused even while its session is running.
  LW_TRY(liveStream stream, chooseLiveStream(ctx, *opt_.pool, tenantID, cameraID, prof));
  live::Key key{.Tenant = std::string(tenantID), .Camera = std::string(cameraID), .Profile = prof};

  // A viewer polling a running session needs neither the login nor a start:
  // the session it would be handed is this one.
  if (std::shared_ptr<live::Session> running = opt_.live->Lookup(key)) return running->Manifest();

  LW_TRY(stream.login, streamLogin(*this, ctx, tenantID, cameraID));
  // The login is passed as a pointer into the local stream, or as null when the camera has none.
  LW_TRY(live::Acquired got,
         opt_.live->Acquire(ctx, key, stream.path, stream.login ? &*stream.login : nullptr, stream.pipeline));
  // One record per started session, written after the start; the session
  // keeps running when the append fails.
  if (got.created) LW_CHECK(appendCameraAction(ctx, opt_.audit.get(), tenantID, actor, "live.session.start", cameraID));
  return got.session->Manifest();
}

Result<MediaFile> Store::LiveSegment(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                                     std::string_view profile, std::string_view name) {
  if (!opt_.live) return Fail(ErrLiveUnavailable);
  LW_TRY(std::string prof, checkProfile(profile));
  // A plain existence check is enough, because the running session already has its path and codec
  // settled.
  LW_CHECK(requireCamera(ctx, *opt_.pool, tenantID, cameraID));
  std::shared_ptr<live::Session> session =
      opt_.live->Lookup(live::Key{.Tenant = std::string(tenantID), .Camera = std::string(cameraID), .Profile = prof});
  // Without a running session there are no segments, so the viewer gets the segment error and must
  // ask for the manifest to start one.
  if (!session) return Fail(ErrSegmentNotFound);
  LW_TRY(live::SegmentFile file, session->Segment(name));
  return MediaFile{.data = std::move(file.data), .content_type = std::move(file.content_type)};
}

}  // namespace lw::camera
