/*
 * Turns the outcomes of relay connection attempts into log and error text, and keeps the home
 * relay's status in step with its URL. Error texts nest: an attempt's long text appends that of
 * its dial or run error. Writers of the home relay share a mutex, while readers take the current
 * value without it.
 */
#include "zevo/src/socket/transports/relay/relay_types.hpp"

#include <cstdio>

namespace zevo::relay_transport {

// The unit is chosen before rounding, so 999.6 ms prints as "1000ms". Three significant digits
// turn 1500 ms into "1.5s".
std::string short_duration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  char buf[32];
  const double ms = duration<double, std::milli>(d).count();
  if (ms < 1000.0) {
    std::snprintf(buf, sizeof buf, "%.0fms", ms);
  } else {
    std::snprintf(buf, sizeof buf, "%.3g", ms / 1000.0);
    return std::string(buf) + "s";
  }
  return buf;
}

std::string DialAttemptError::text() const {
  if (kind == Kind::Connect) return "unable to connect";
  return "timeout (>" + short_duration(DIAL_TIMEOUT) + ") trying to establish a connection";
}
std::string DialAttemptError::long_text() const {
  if (kind == Kind::Connect && source) return text() + ": " + source->to_string();
  return text();
}

std::string RelayRunError::text() const {
  switch (kind) {
    case Kind::SendTimeout: return "Send timeout";
    case Kind::PingTimeout: return "Ping timeout";
    case Kind::LocalIpInvalid: return "Local IP no longer valid";
    case Kind::LocalAddrMissing: return "No local address";
    case Kind::StreamClosedServer: return "Stream closed by server.";
    case Kind::ClientStreamRead: return "Client stream read failed";
    case Kind::ClientStreamWrite: return "Client stream write failed";
  }
  return {};
}
std::string RelayRunError::long_text() const { return source.empty() ? text() : text() + ": " + source; }

std::string RelayAttemptError::text() const {
  switch (kind) {
    case Kind::Dial: return "Failed to connect to relay server";
    case Kind::Handshake: return "Failed to handshake with relay server";
    case Kind::Established: return "Lost connection to relay server";
  }
  return {};
}
std::string RelayAttemptError::long_text() const {
  return text() + ": " + std::visit([](const auto& s) { return s.long_text(); }, source);
}
// Yields a reason only for a dial error whose connect error is a handshake failure of the
// denied-authentication kind; a timeout has no source and gives none.
std::optional<std::string> RelayAttemptError::auth_denied_reason() const {
  auto* dial = std::get_if<DialAttemptError>(&source);
  if (!dial || !dial->source) return std::nullopt;
  const auto& hs = dial->source->handshake_source();
  if (dial->source->kind() != relay::ConnectError::Kind::Handshake || !hs ||
      hs->kind() != relay::HandshakeError::Kind::ServerDeniedAuth)
    return std::nullopt;
  return hs->reason();
}

std::optional<RelayStatus> HomeRelayWatch::get() const { return inner_.get(); }

std::optional<RelayUrl> HomeRelayWatch::url() const {
  auto v = inner_.get();
  if (!v) return std::nullopt;
  return v->url;
}

// Both values change under one lock, but a reader between the two writes can see the new URL with
// the old status.
void HomeRelayWatch::set(std::optional<RelayStatus> v) {
  std::lock_guard lock(mutex_);
  url_.set(v ? std::optional<RelayUrl>(v->url) : std::nullopt);
  inner_.set(std::move(v));
}

void HomeRelayWatch::update_status(const RelayUrl& url, RelayStatus::State state,
                                   std::shared_ptr<const RelayConnectionFailure> failure) {
  std::lock_guard lock(mutex_);
  auto cur = inner_.get();
  // Drops a late report from a relay that is no longer home, which would otherwise overwrite its
  // successor's status.
  if (!cur || !(cur->url == url)) return;
  inner_.set(RelayStatus{cur->url, state, std::move(failure)});
}

}  // namespace zevo::relay_transport
