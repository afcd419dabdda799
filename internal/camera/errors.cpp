/*
 * Defines the error values that the store's operations return and two helpers that add a detail to
 * one of them. The values come in two kinds: objects built here with Error::New, and references
 * bound to objects owned by the exports, live and playback components. Functions return them by
 * value, and such a copy still compares equal to the name it came from. The helpers wrap a
 * sentinel instead of replacing it, so their results are matched with platform::Is and also carry
 * data for the client's answer.
 */
#include "internal/camera/errors.h"

#include "internal/exports/exports.h"
#include "internal/live/live.h"
#include "internal/playback/playback.h"
#include "internal/platform/clientdetails.h"
#include "internal/platform/duration.h"

namespace lw::camera {

// Another Error::New with the same text would be a different error, so new code has to return
// these objects and not build its own. A changed text alters what message() shows but not what
// matches.
const Error ErrInvalidCursor = Error::New("invalid cursor");
const Error ErrCameraNotFound = Error::New("camera not found");
const Error ErrSiteNotFound = Error::New("site not found");
const Error ErrCameraNameTaken = Error::New("camera name already exists in this site");
const Error ErrInvalidIPAddress = Error::New("invalid ip address");
const Error ErrGroupNameTaken = Error::New("camera group name already exists");
const Error ErrTagNameTaken = Error::New("tag name already exists");
const Error ErrCredentialsNotFound = Error::New("camera credentials not found");
const Error ErrGroupNotFound = Error::New("camera group not found");
const Error ErrTagNotFound = Error::New("tag not found");
const Error ErrONVIFURLRequired = Error::New("camera has no onvif_url");
const Error ErrDeviceAddressRequired = Error::New("camera has no onvif_url, rtsp_url, or ip address");
const Error ErrInvalidScanCIDR = Error::New("invalid subnet-scan cidr");
const Error ErrSettingsUnsupported = Error::New("camera device settings unsupported");
const Error ErrPTZUnsupported = Error::New("camera is not PTZ-capable");
const Error ErrPTZProfileUnknown = Error::New("camera has no resolvable PTZ profile token");
const Error ErrBadVelocity = Error::New("ptz velocity out of range");
const Error ErrNoStreamPath = Error::New("camera has no usable stream path");
const Error ErrTooManyCameras = Error::New("too many cameras in batch request");
// RequestBundle returns this for an empty order as well as for an item that lacks its camera or
// its time.
const Error ErrInvalidBundleItem = Error::New("invalid bundle item");
const Error ErrTooManyBundleItems = Error::New("too many bundle items");
const Error ErrExportQueueFull = Error::New("too many exports queued");
const Error ErrTooManyCSVExports = Error::New("too many csv exports in progress");
// Means that the lead-in or the run-out of a bundle is above its configured maximum. Zero and
// negative values do not lead here, because RequestBundle replaces them with the defaults first.
const Error ErrBundleWindowInvalid = Error::New("invalid bundle window");
const Error ErrInvalidSchedule = Error::New("invalid recording schedule");
const Error ErrMotionDetectionRequired = Error::New("motion recording requires motion detection enabled");
const Error ErrInvalidRecordingConfig = Error::New("invalid recording config");
const Error ErrInvalidMotionConfig = Error::New("invalid motion config");
const Error ErrAlarmNotFound = Error::New("alarm not found");
const Error ErrInvalidTransition = Error::New("invalid alarm transition");
const Error ErrInvalidAssignee = Error::New("invalid assignee");
const Error ErrAlarmRuleNotFound = Error::New("alarm rule not found");
const Error ErrInvalidAlarmRule = Error::New("invalid alarm rule");
const Error ErrDuplicateRuleName = Error::New("duplicate alarm rule name");
const Error ErrInvalidPipelineConfig = Error::New("invalid analytics config");
const Error ErrDefaultModelMissing = Error::New("default analytics model not found");
const Error ErrChannelNotFound = Error::New("notification channel not found");
const Error ErrInvalidChannel = Error::New("invalid notification channel");
const Error ErrDuplicateChannelName = Error::New("duplicate notification channel name");
const Error ErrChannelSecretRequired = Error::New("notification channel secret must be sent again");
const Error ErrInvalidPushEndpoint = Error::New("invalid push subscription endpoint");
const Error ErrPushEndpointTaken = Error::New("push endpoint held by another user");
const Error ErrNotificationRuleNotFound = Error::New("notification rule not found");
const Error ErrInvalidNotificationRule = Error::New("invalid notification rule");
const Error ErrAccessControllerNotFound = Error::New("access controller not found");
const Error ErrInvalidAccessController = Error::New("invalid access controller");
const Error ErrDuplicateAccessControllerName = Error::New("duplicate access controller name");
const Error ErrAccessRuleNotFound = Error::New("access rule not found");
const Error ErrInvalidAccessRule = Error::New("invalid access rule");
const Error ErrDuplicateAccessRule = Error::New("duplicate access rule");
const Error ErrRoleNotFound = Error::New("role not found");
const Error ErrRoleReservedName = Error::New("reserved role name");
const Error ErrRoleSystemReadOnly = Error::New("system role is read-only");
const Error ErrRoleNameTaken = Error::New("role name already exists");
const Error ErrRoleInUse = Error::New("role is assigned to users");
const Error ErrUnknownPermission = Error::New("unknown permission code");
// A different value from ErrCameraNotFound, so a handler that matches one of them does not catch
// the other. ErrUnknownRole and ErrRoleNotFound are separate in the same way.
const Error ErrUnknownCamera = Error::New("camera not found in tenant");
const Error ErrUserNotFound = Error::New("user not found");
const Error ErrUserEmailTaken = Error::New("email already in use");
const Error ErrUnknownRole = Error::New("unknown role");
const Error ErrUserSelf = Error::New("cannot modify your own account");
const Error ErrLastAdmin = Error::New("cannot remove the last admin");
// Covers more than policies: the legal hold calls also give it for a window whose start is not
// before its end. A policy name already in use is reported with it too, as there is no separate
// value for that case.
const Error ErrRetentionInvalid = Error::New("invalid retention policy");
const Error ErrRetentionPolicyNotFound = Error::New("retention policy not found");
const Error ErrMapNotFound = Error::New("map not found");
const Error ErrMapObjectNotFound = Error::New("map object not found");
const Error ErrMapNameTaken = Error::New("map name already exists");
const Error ErrMapUnsupportedImage = Error::New("unsupported image type");
const Error ErrMapImageTooLarge = Error::New("image too large");
const Error ErrMapImageDimensions = Error::New("image dimensions too large");
const Error ErrStorageUnavailable = Error::New("camera: storage pools not configured");
const Error ErrPoolNameTaken = Error::New("camera: storage pool name taken");
const Error ErrPoolFromConfig = Error::New("camera: pool is config-declared");
const Error ErrPoolHasRecordings = Error::New("camera: pool still referenced by recordings");
const Error ErrPoolNotFound = Error::New("camera: storage pool not found");
const Error ErrMountHelperUnavailable = Error::New("camera: mount helper unavailable");
const Error ErrInvalidPoolInput = Error::New("camera: invalid network pool input");
const Error ErrBadProfile = Error::New("unsupported stream profile");
const Error ErrEmailRequired = Error::New("email is required");
const Error ErrPasswordRequired = Error::New("password is required");

// These have to stay references. An Error::New here would make a second value, and an error coming
// straight from a component would no longer match the name used in this namespace.
const Error& ErrExportUnavailable = exports::ErrExportUnavailable;
const Error& ErrExportNotFound = exports::ErrExportNotFound;
const Error& ErrExportNotReady = exports::ErrExportNotReady;
const Error& ErrExportFileGone = exports::ErrExportFileGone;
// The name differs from the component's own because playback has an ErrPathEscapesRoot as well,
// and that one keeps the plain name below. The two are distinct errors, one for export files and
// one for recordings.
const Error& ErrExportPathEscapes = exports::ErrPathEscapesRoot;
const Error& ErrLiveUnavailable = live::ErrLiveUnavailable;
const Error& ErrSegmentNotFound = live::ErrSegmentNotFound;
const Error& ErrPlaybackUnavailable = playback::ErrPlaybackUnavailable;
// Export orders use this value and ErrWindowTooLarge too, although both belong to playback:
// validateExportWindow returns them for a clip's window.
const Error& ErrWindowInvalid = playback::ErrWindowInvalid;
const Error& ErrWindowTooLarge = playback::ErrWindowTooLarge;
const Error& ErrRecordingNotFound = playback::ErrRecordingNotFound;
const Error& ErrSegmentGone = playback::ErrSegmentGone;
const Error& ErrPathEscapesRoot = playback::ErrPathEscapesRoot;
const Error& ErrTranscodeBusy = playback::ErrTranscodeBusy;
const Error& ErrTranscodeFailed = playback::ErrTranscodeFailed;
const Error& ErrPlaybackUnsupportedCodec = playback::ErrUnsupportedCodec;

// Gives the limit twice, as readable text and as a number of seconds. The cast to seconds drops a
// fraction, so a limit of one hour gives 3600 and one of 1.5 seconds gives 1. The result wraps
// ErrWindowTooLarge, which therefore still matches through platform::Is.
Error windowTooLarge(platform::Nanos max) {
  return platform::WithClientDetails(
      ErrWindowTooLarge,
      platform::Json{{"max_window", platform::FormatDuration(max.count())},
           {"max_window_seconds", std::chrono::duration_cast<std::chrono::seconds>(max).count()}});
}

// The text goes to two places, the detail and the error's own message, while the sentinel is what
// the new error wraps.
Error invalidField(const Error& sentinel, std::string text) {
  // The detail takes its copy before the next statement moves `text` away. With the order reversed
  // it could be left with an empty message.
  InvalidField detail{text};
  return Error::WithDetail(std::move(detail), std::move(text), {sentinel});
}

}  // namespace lw::camera
