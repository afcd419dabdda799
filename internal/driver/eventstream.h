// The event streams of the Hikvision and Dahua drivers: one long-lived GET
// whose multipart body carries one event per part, read by a task of its
// own that hands each event over on the subscription's channel.
#pragma once

#include <functional>
#include <string_view>

#include "internal/driver/driver.h"
#include "internal/driver/vendorutil.h"

namespace lw::driver {

// Reads one part; false when the part is no event. TS is set by the reader.
using partParser = std::function<bool(std::string_view part, Event& ev)>;

// Opens the stream at path on the endpoint's host, trying the schemes in the
// cache's order (the one that answers is remembered). A 401 with
// credentials is answered once with the digest challenge found among all
// the answer's WWW-Authenticate values. A final status other than 200 fails
// with onvif::ErrProtocol itself. On 200 the reader task starts: it ends,
// closing the body and then the channel, when the body is not multipart,
// ends, breaks or is malformed, or when ctx ends (also while it waits for
// the consumer). At most kMaxPartBytes of each part are kept.
Result<EventStream> openEventStream(const vendorConn& conn, const Context& ctx, const DeviceEndpoint& ep,
                                    const Credentials* creds, std::string_view path, partParser parse,
                                    std::function<lw::platform::Time()> now);

}  // namespace lw::driver
