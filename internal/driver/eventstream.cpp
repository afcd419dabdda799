/*
 * Opens a vendor camera's event stream and feeds its events to the caller. openEventStream picks
 * the scheme and logs in on the caller's thread, so failures there come back in the result. A
 * detached thread then runs readParts, which splits the body into parts, parses them and sends the
 * events. From then on the caller sees just the channel, and its closing does not say why the
 * stream ended.
 */
#include "internal/driver/eventstream.h"

#include <thread>

#include "internal/driver/multipart.h"
#include "internal/onvif/errors.h"

namespace lw::driver {

using lw::platform::Errorf;
using lw::platform::Fail;
using lw::platform::HTTPStream;

namespace {

void readParts(const Context& ctx, HTTPStream& body, const partParser& parse,
               const std::function<lw::platform::Time()>& now, lw::platform::Channel<Event>& out) {
  std::string boundary = multipartBoundary(body.Headers().Get("Content-Type"));
  if (boundary.empty()) return;
  multipartReader parts(body, boundary);
  std::string part;
  char scratch[4096];
  while (!ctx.Done()) {
    auto next = parts.NextPart();
    // A read error and the regular end of the body both end the task.
    if (!next || !*next) return;
    part.clear();
    if (!copyLimited(part, parts)) return;
    // The part must be read to its end even when nothing more is kept, so that NextPart starts at
    // the following boundary.
    for (;;) {  // the rest of an oversized part is dropped unread by us
      auto n = parts.Read(scratch, sizeof scratch);
      if (!n) return;
      if (*n == 0) break;
    }
    Event ev;
    if (!parse(part, ev)) continue;
    ev.TS = now();
    if (ctx.Done() || !out.Send(ctx, std::move(ev))) return;
  }
}

}  // namespace

Result<EventStream> openEventStream(const vendorConn& conn, const Context& ctx, const DeviceEndpoint& ep,
                                    const Credentials* creds, std::string_view path, partParser parse,
                                    std::function<lw::platform::Time()> now) {
  std::string host = deriveHost(ep);
  if (host.empty()) return Fail(Errorf("%w: no host", lw::onvif::ErrProtocol));
  const digestClient& dc = conn.client();
  std::unique_ptr<HTTPStream> resp;
  std::string url;
  Error last;
  for (std::string_view scheme : conn.schemes().candidates(host, ep)) {
    url = std::string(scheme) + "://" + host + std::string(path);
    auto r = dc.rawStream(ctx, "GET", url, {});
    if (!r) {
      last = r.error();
      continue;
    }
    // Any HTTP answer proves the scheme, even a 401, so it is remembered before the status is
    // looked at.
    conn.schemes().set(host, scheme);
    resp = std::move(*r);
    break;
  }
  if (!resp) return Fail(mapTransportErr(last));

  if (resp->Status() == 401 && creds) {
    std::vector<std::string> values;
    // The values are copied because the next line destroys the response that holds the headers.
    for (auto v : resp->Headers().Values("WWW-Authenticate")) values.emplace_back(v);
    resp.reset();
    // The digest challenge wherever the device lists it (some list Basic
    // first); a device offering none gets the first value, which fails to
    // build as a digest answer.
    std::string challenge = pickChallenge(values, "digest");
    if (challenge.empty() && !values.empty()) challenge = values.front();
    LW_TRY(std::string authz, buildDigestAuthz("GET", url, challenge, *creds));
    auto r = dc.rawStream(ctx, "GET", url, authz);
    if (!r) return Fail(mapTransportErr(r.error()));
    resp = std::move(*r);
  }
  if (resp->Status() != 200) return Fail(lw::onvif::ErrProtocol);

  // Capacity 1: the task runs at most one event ahead of its reader.
  auto stream = std::make_shared<lw::platform::Channel<Event>>(1);
  std::shared_ptr<HTTPStream> body = std::move(resp);
  // The thread outlives this call, so it holds its own context, parser and clock and shares
  // ownership of the body and the channel.
  std::thread([ctx, body, stream, parse = std::move(parse), now = std::move(now)]() mutable {
    readParts(ctx, *body, parse, now, *stream);
    body->Close();
    stream->Close();
  }).detach();
  return stream;
}

}  // namespace lw::driver
