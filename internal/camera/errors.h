// The sentinel errors of the domain store. Each is a distinct value with a
// fixed text; the HTTP handlers compare them by identity, through any
// wrapping (platform::Is), to choose status and code.
#pragma once

#include <string>

#include "internal/camera/webrtc_sessions.h"
#include "internal/platform/error.h"
#include "internal/platform/context.h"

namespace lw::camera {

using platform::Error;

extern const Error ErrInvalidCursor;
extern const Error ErrCameraNotFound;
extern const Error ErrSiteNotFound;
extern const Error ErrCameraNameTaken;
extern const Error ErrInvalidIPAddress;
extern const Error ErrGroupNameTaken;
extern const Error ErrTagNameTaken;
extern const Error ErrCredentialsNotFound;
extern const Error ErrGroupNotFound;
extern const Error ErrTagNotFound;
extern const Error ErrONVIFURLRequired;
extern const Error ErrDeviceAddressRequired;
extern const Error ErrInvalidScanCIDR;
extern const Error ErrSettingsUnsupported;
extern const Error ErrPTZUnsupported;
extern const Error ErrPTZProfileUnknown;
extern const Error ErrBadVelocity;
extern const Error ErrNoStreamPath;
extern const Error ErrTooManyCameras;
extern const Error ErrInvalidBundleItem;
extern const Error ErrTooManyBundleItems;
// The requester or the tenant already has as many exports waiting or
// running as it may.
extern const Error ErrExportQueueFull;
// "too many csv exports in progress": the user already runs as many CSV
// exports as one user may.
extern const Error ErrTooManyCSVExports;
extern const Error ErrBundleWindowInvalid;
extern const Error ErrInvalidSchedule;
extern const Error ErrMotionDetectionRequired;
extern const Error ErrInvalidRecordingConfig;
extern const Error ErrInvalidMotionConfig;
extern const Error ErrAlarmNotFound;
extern const Error ErrInvalidTransition;
extern const Error ErrInvalidAssignee;
extern const Error ErrAlarmRuleNotFound;
extern const Error ErrInvalidAlarmRule;
extern const Error ErrDuplicateRuleName;
extern const Error ErrInvalidPipelineConfig;
extern const Error ErrDefaultModelMissing;
extern const Error ErrChannelNotFound;
extern const Error ErrInvalidChannel;
extern const Error ErrDuplicateChannelName;
// "notification channel secret must be sent again": an update moves an
// e-mail channel to another server without giving its password again.
extern const Error ErrChannelSecretRequired;
// "invalid push subscription endpoint": not an absolute https URL, or one
// whose host the egress policy refuses.
extern const Error ErrInvalidPushEndpoint;
// "push endpoint held by another user".
extern const Error ErrPushEndpointTaken;
extern const Error ErrNotificationRuleNotFound;
extern const Error ErrInvalidNotificationRule;
extern const Error ErrAccessControllerNotFound;
extern const Error ErrInvalidAccessController;
extern const Error ErrDuplicateAccessControllerName;
extern const Error ErrAccessRuleNotFound;
extern const Error ErrInvalidAccessRule;
extern const Error ErrDuplicateAccessRule;
extern const Error ErrRoleNotFound;
extern const Error ErrRoleReservedName;
extern const Error ErrRoleSystemReadOnly;
extern const Error ErrRoleNameTaken;
extern const Error ErrRoleInUse;
extern const Error ErrUnknownPermission;
extern const Error ErrUnknownCamera;
extern const Error ErrUserNotFound;
extern const Error ErrUserEmailTaken;
extern const Error ErrUnknownRole;
extern const Error ErrUserSelf;
extern const Error ErrLastAdmin;
extern const Error ErrRetentionInvalid;
extern const Error ErrRetentionPolicyNotFound;
extern const Error ErrMapNotFound;
extern const Error ErrMapObjectNotFound;
extern const Error ErrMapNameTaken;
extern const Error ErrMapUnsupportedImage;
extern const Error ErrMapImageTooLarge;
// A PNG whose width or height is above mapImageMaxSide.
extern const Error ErrMapImageDimensions;
extern const Error ErrStorageUnavailable;
extern const Error ErrPoolNameTaken;
extern const Error ErrPoolFromConfig;
extern const Error ErrPoolHasRecordings;
extern const Error ErrPoolNotFound;
extern const Error ErrMountHelperUnavailable;
extern const Error ErrInvalidPoolInput;
extern const Error ErrBadProfile;

// The two refusals of a user creation without an address or a password
// ("email is required", "password is required"; the second also of a
// password reset).
extern const Error ErrEmailRequired;
extern const Error ErrPasswordRequired;

// Errors of the media, export and playback components that the store's
// operations return. Callers compare them under these names. Those of the
// live, playback and export components are references to the components'
// own values, so that a comparison with either name matches. The WebRTC
// errors are declared with the store's interface to the WebRTC manager
// (webrtc_sessions.h), and the manager returns those same values.
extern const Error& ErrExportUnavailable;        // "export unavailable"
extern const Error& ErrExportNotFound;           // "export not found"
extern const Error& ErrExportNotReady;           // "export not ready"
extern const Error& ErrExportFileGone;           // "export file gone"
extern const Error& ErrExportPathEscapes;        // "export path escapes root"
extern const Error& ErrLiveUnavailable;           // "live: unavailable"
extern const Error& ErrSegmentNotFound;           // "live: segment not found"
extern const Error& ErrPlaybackUnavailable;       // "playback unavailable"
extern const Error& ErrWindowInvalid;             // "invalid playback window"
extern const Error& ErrWindowTooLarge;            // "playback window too large"
extern const Error& ErrRecordingNotFound;         // "recording not found"
extern const Error& ErrSegmentGone;               // "recording file gone"
extern const Error& ErrPathEscapesRoot;           // "recording path escapes root"
extern const Error& ErrTranscodeBusy;             // "transcode at capacity"
extern const Error& ErrTranscodeFailed;           // "transcode failed"
extern const Error& ErrPlaybackUnsupportedCodec;  // "unsupported codec"


// The detail of an input refused for one field: its text, which the
// answer gives as its message, names the field.
struct InvalidField {
  std::string message;
};

// An input refused for one field: the error wraps the route's refusal
// sentinel (so it keeps its status and code) and carries InvalidField.
Error invalidField(const Error& sentinel, std::string text);

// ErrWindowTooLarge saying the longest window allowed (the caller's answer
// shows it): {"max_window": "24h0m0s", "max_window_seconds": 86400}.
Error windowTooLarge(platform::Nanos max);

}  // namespace lw::camera
