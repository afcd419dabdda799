/*
 * Defines the two recording errors once, so that callers can compare against them.
 */
#include "internal/recording/recording.h"

namespace lw::recording {

const Error ErrNoStreamURL = Error::New("recording: camera has no rtsp_url");
const Error ErrRecordTranscodeBusy = Error::New("recording: record transcode budget full");

}  // namespace lw::recording
