/*
 * Builds the errors of binding, connecting and accepting, and renders them as text in two forms.
 * Factories fix the kind, the cause if there is one, and the source location. For the readable
 * form, message() gives an error's own text, sources() lists the causes beneath it from outermost
 * to innermost, and to_string() joins both through join_chain. The debug form instead nests each
 * cause in braces together with its location. An outer error builds its text by calling the same
 * methods on the error it holds, so a changed text shows up in every error that wraps it.
 */
#include "zevo/src/endpoint/errors.hpp"

#include <fmt/format.h>

namespace zevo {

namespace {
std::string meta_field(const Meta& m) { return "meta: " + m.debug(); }

// Escapes only double quotes and backslashes: a"b becomes "a\"b" with the outer quotes included.
// Line breaks and other control bytes pass through unchanged.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string quic_connection_debug(const quorvel::quic::ConnectionError& e) {
  return "ConnectionError(" + quote(e.message()) + ")";
}

// An error without a debug form of its own falls back to its quoted message, so the result is
// never empty.
std::string source_debug(const SourceError& s) {
  return s.debug_form.empty() ? quote(s.message) : s.debug_form;
}

// Takes the second list by value: a temporary from sources() is moved through, while a member
// passed by name, as in SourceError::chain, is copied and stays intact.
void append(std::vector<std::string>& out, std::vector<std::string> more) {
  for (auto& m : more) out.push_back(std::move(m));
}
}  // namespace

// "Failed to bind sockets" with the one source "address in use" gives "Failed to bind sockets:
// address in use". Without sources the message stands alone, with no trailing colon.
std::string join_chain(std::string_view message, const std::vector<std::string>& sources) {
  std::string out(message);
  for (const auto& s : sources) out += ": " + s;
  return out;
}

// The error's own message comes first, so a caller that lists the chain must not add that message
// again.
std::vector<std::string> SourceError::chain() const {
  std::vector<std::string> out{message};
  append(out, sources);
  return out;
}

std::string Closed::debug() const { return "Closed { " + meta_field(meta) + " }"; }

// Each failed service gets its own line, indented by four spaces, with its causes joined behind
// it. The text therefore holds line breaks as soon as there is one error; with an empty list only
// the heading remains.
std::string AddressLookupError::message() const {
  if (kind == Kind::NoServiceConfigured) return "No address lookup configured";
  std::string out = "All address lookup services failed or produced no results";
  for (const auto& e : errors) out += "\n    " + join_chain(e.message, e.sources);
  return out;
}

std::string AddressLookupError::debug() const {
  if (kind == Kind::NoServiceConfigured) return "NoServiceConfigured { " + meta_field(meta) + " }";
  std::string list;
  // An empty list marks the first element, which gets no separator. This works because
  // source_debug returns at least a pair of quotes.
  for (const auto& e : errors) list += (list.empty() ? "" : ", ") + source_debug(e);
  return "NoResults { errors: [" + list + "], " + meta_field(meta) + " }";
}

AddressLookupBuilderError AddressLookupBuilderError::user(std::string provenance, SourceError source,
                                                          std::source_location at) {
  AddressLookupBuilderError e;
  e.kind = Kind::User;
  e.provenance = std::move(provenance);
  e.source = std::move(source);
  e.meta = Meta{at};
  return e;
}

AddressLookupBuilderError AddressLookupBuilderError::endpoint_closed(std::source_location at) {
  AddressLookupBuilderError e;
  e.kind = Kind::EndpointClosed;
  // The inner and the outer error get the same location, so both meta fields in the debug form
  // agree.
  e.closed = Closed{at};
  e.meta = Meta{at};
  return e;
}

std::string AddressLookupBuilderError::message() const {
  if (kind == Kind::User) return "Service '" + provenance + "' error";
  return "AddressLookupBuilderError::EndpointClosed";
}

// Both causes are plain members that exist whatever the kind, so the kind has to decide which one
// carries meaning.
std::vector<std::string> AddressLookupBuilderError::sources() const {
  if (kind == Kind::User) return source.chain();
  return {std::string(closed.message())};
}

std::string AddressLookupBuilderError::to_string() const { return join_chain(message(), sources()); }

std::string AddressLookupBuilderError::debug() const {
  if (kind == Kind::User)
    return "User { provenance: " + quote(provenance) + ", source: " + source_debug(source) + ", " + meta_field(meta) +
           " }";
  return "EndpointClosed { source: " + closed.debug() + ", " + meta_field(meta) + " }";
}

// Each BindError factory fills at most one of io_, lookup_ and tls_. The readers below test these
// optionals rather than the kind, so a new factory that stores its cause in one of them needs no
// change in sources() or debug().
BindError BindError::sockets(std::string io, std::source_location at) {
  BindError e(Kind::Sockets, at);
  e.io_ = std::move(io);
  return e;
}
BindError BindError::create_quic_endpoint(std::string io, std::source_location at) {
  BindError e(Kind::CreateQuicEndpoint, at);
  e.io_ = std::move(io);
  return e;
}
BindError BindError::create_netmon_monitor(std::string cause, std::source_location at) {
  BindError e(Kind::CreateNetmonMonitor, at);
  e.io_ = std::move(cause);
  return e;
}
// Carries no cause: sources() is empty and to_string() is the bare message.
BindError BindError::invalid_transport_config(std::source_location at) { return BindError(Kind::InvalidTransportConfig, at); }
BindError BindError::invalid_ca_root_config(std::string io, std::source_location at) {
  BindError e(Kind::InvalidCaRootConfig, at);
  e.io_ = std::move(io);
  return e;
}
BindError BindError::address_lookup(AddressLookupBuilderError source, std::source_location at) {
  BindError e(Kind::AddressLookup, at);
  e.lookup_ = std::move(source);
  return e;
}
BindError BindError::invalid_crypto_provider(std::source_location at) { return BindError(Kind::InvalidCryptoProvider, at); }
BindError BindError::tls_config(tls::CryptoProviderError source, std::source_location at) {
  BindError e(Kind::TlsConfigError, at);
  e.tls_ = std::move(source);
  return e;
}

std::string BindError::message() const {
  switch (kind_) {
    case Kind::Sockets: return "Failed to bind sockets";
    case Kind::CreateQuicEndpoint: return "Failed to create internal QUIC endpoint";
    case Kind::CreateNetmonMonitor: return "Failed to create netmon monitor";
    case Kind::InvalidTransportConfig: return "Invalid transport configuration";
    case Kind::InvalidCaRootConfig: return "Invalid CA root configuration";
    case Kind::AddressLookup: return "Failed to create an address lookup service";
    case Kind::InvalidCryptoProvider: return "Missing or incompatible GnuTLS crypto provider configured";
    case Kind::TlsConfigError: return "Error constructing TLS configuration";
  }
  // Reached only when the kind holds a value outside the cases above.
  return "bind failed";
}

// A lookup failure is flattened into the same list, its own message first. With provenance "dns"
// and source message "timeout", to_string() gives "Failed to create an address lookup service:
// Service 'dns' error: timeout".
std::vector<std::string> BindError::sources() const {
  if (io_) return {*io_};
  if (lookup_) {
    std::vector<std::string> out{lookup_->message()};
    append(out, lookup_->sources());
    return out;
  }
  if (tls_) return {std::string(tls_->message())};
  return {};
}

std::string BindError::to_string() const { return join_chain(message(), sources()); }

std::string BindError::debug() const {
  // Indexed by the numeric value of the kind, so the order must follow the enumerators. A kind
  // inserted in the middle shifts the names after it, and one added at the end without a name here
  // reads past the table.
  static constexpr const char* names[] = {"Sockets",       "CreateQuicEndpoint",   "CreateNetmonMonitor",
                                          "InvalidTransportConfig", "InvalidCaRootConfig", "AddressLookup",
                                          "InvalidCryptoProvider",  "TlsConfigError"};
  // Each cause brings its own trailing comma; the meta field always follows, so the braces read
  // correctly with or without a cause.
  std::string fields;
  if (io_) fields += "source: " + quote(*io_) + ", ";
  if (lookup_) fields += "source: " + lookup_->debug() + ", ";
  if (tls_) fields += "source: " + std::string(tls_->variant_name()) + ", ";
  return std::string(names[static_cast<int>(kind_)]) + " { " + fields + meta_field(meta_) + " }";
}

std::string RemoteEndpointIdError::debug() const { return "RemoteEndpointIdError { " + meta_field(meta) + " }"; }

std::string_view AuthenticationError::message() const {
  return kind == Kind::RemoteId ? "AuthenticationError::RemoteId" : "no ALPN provided";
}

std::vector<std::string> AuthenticationError::sources() const {
  if (kind == Kind::RemoteId) return {std::string(remote_id.message())};
  return {};
}

std::string AuthenticationError::debug() const {
  if (kind == Kind::RemoteId) return "RemoteId { source: " + remote_id.debug() + ", " + meta_field(meta) + " }";
  return "NoAlpn { " + meta_field(meta) + " }";
}

// The ConnectingError factories set the kind along with the member that belongs to it. The
// connection and authentication members are not optional, so for the other kinds they keep their
// default values and must not be read as causes.
ConnectingError ConnectingError::connection_error(quorvel::quic::ConnectionError e, std::source_location at) {
  ConnectingError r;
  r.kind = Kind::ConnectionError;
  r.connection = std::move(e);
  r.meta = Meta{at};
  return r;
}
ConnectingError ConnectingError::handshake_failure(AuthenticationError e, std::source_location at) {
  ConnectingError r;
  r.kind = Kind::HandshakeFailure;
  r.authentication = std::move(e);
  r.meta = Meta{at};
  return r;
}
ConnectingError ConnectingError::internal_consistency(std::source_location at) {
  ConnectingError r;
  r.kind = Kind::InternalConsistencyError;
  r.meta = Meta{at};
  return r;
}
ConnectingError ConnectingError::locally_rejected(std::source_location at) {
  ConnectingError r;
  r.kind = Kind::LocallyRejected;
  r.meta = Meta{at};
  return r;
}

std::string_view ConnectingError::message() const {
  switch (kind) {
    case Kind::ConnectionError: return "ConnectingError::ConnectionError";
    case Kind::HandshakeFailure: return "Failure finalizing the handshake";
    case Kind::InternalConsistencyError: return "internal consistency error";
    case Kind::LocallyRejected: return "Connection was rejected locally";
  }
  return "connecting failed";
}

// Selects by kind. A handshake failure for a missing protocol gives "Failure finalizing the
// handshake: no ALPN provided"; one for the remote id has a further level below the authentication
// message.
std::vector<std::string> ConnectingError::sources() const {
  switch (kind) {
    case Kind::ConnectionError: return {connection.message()};
    case Kind::HandshakeFailure: {
      std::vector<std::string> out{std::string(authentication.message())};
      append(out, authentication.sources());
      return out;
    }
    // This kind stores no cause object, so a fixed text stands in as its source; debug() likewise
    // writes a fixed name.
    case Kind::InternalConsistencyError: return {std::string(kActorStoppedText)};
    case Kind::LocallyRejected: return {};
  }
  return {};
}

std::string ConnectingError::to_string() const { return join_chain(message(), sources()); }

std::string ConnectingError::debug() const {
  switch (kind) {
    case Kind::ConnectionError:
      return "ConnectionError { source: " + quic_connection_debug(connection) + ", " + meta_field(meta) + " }";
    case Kind::HandshakeFailure:
      return "HandshakeFailure { source: " + authentication.debug() + ", " + meta_field(meta) + " }";
    case Kind::InternalConsistencyError:
      return "InternalConsistencyError { source: RemoteStateActorStoppedError, " + meta_field(meta) + " }";
    case Kind::LocallyRejected: return "LocallyRejected { " + meta_field(meta) + " }";
  }
  return {};
}

// Sets only the kind and the location. For NoAddress and QuicConnect the cause has to be assigned
// to the returned error afterwards; until then sources() is empty and debug() leaves the source
// field out.
ConnectWithOptsError ConnectWithOptsError::make(Kind k, std::source_location at) {
  ConnectWithOptsError e;
  e.kind = k;
  e.meta = Meta{at};
  return e;
}

std::string_view ConnectWithOptsError::message() const {
  switch (kind) {
    case Kind::SelfConnect: return "Connecting to ourself is not supported";
    case Kind::NoAddress: return "No addressing information available";
    case Kind::QuicConnect: return "Unable to connect to remote";
    case Kind::InternalConsistencyError: return "Internal consistency error";
    case Kind::LocallyRejected: return "Connection was rejected locally";
    case Kind::EndpointClosed: return "Endpoint is closed";
    case Kind::InvalidAlpn: return "Invalid ALPN";
  }
  return "connect failed";
}

std::vector<std::string> ConnectWithOptsError::sources() const {
  switch (kind) {
    case Kind::NoAddress:
      if (no_address) return {no_address->message()};
      return {};
    case Kind::QuicConnect:
      if (quic_connect) return {quic_connect->message()};
      return {};
    case Kind::InternalConsistencyError: return {std::string(kActorStoppedText)};
    // The remaining kinds are complete in themselves: their message is the whole text.
    default: return {};
  }
}

std::string ConnectWithOptsError::to_string() const { return join_chain(message(), sources()); }

std::string ConnectWithOptsError::debug() const {
  // Same rule as the table in BindError::debug: the order must match the numeric values of the
  // kinds.
  static constexpr const char* names[] = {"SelfConnect",     "NoAddress",      "QuicConnect", "InternalConsistencyError",
                                          "LocallyRejected", "EndpointClosed", "InvalidAlpn"};
  std::string fields;
  // Plain assignment is enough, since the three conditions test different kinds and at most one
  // can hold.
  if (kind == Kind::NoAddress && no_address) fields = "source: " + no_address->debug() + ", ";
  if (kind == Kind::QuicConnect && quic_connect) fields = "source: ConnectError(" + quote(quic_connect->message()) + "), ";
  if (kind == Kind::InternalConsistencyError) fields = "source: RemoteStateActorStoppedError, ";
  return std::string(names[static_cast<int>(kind)]) + " { " + fields + meta_field(meta) + " }";
}

std::string_view ConnectError::message() const {
  switch (kind) {
    case Kind::Connect: return "ConnectError::Connect";
    case Kind::Connecting: return "ConnectError::Connecting";
    case Kind::Connection: return "ConnectError::Connection";
  }
  return "connect failed";
}

// Goes by which cause is set, not by the kind, and takes the first in the order connect,
// connecting, connection. A SelfConnect error inside gives "ConnectError::Connect: Connecting to
// ourself is not supported". With no cause set the list is empty.
std::vector<std::string> ConnectError::sources() const {
  std::vector<std::string> out;
  if (connect) {
    out.push_back(std::string(connect->message()));
    append(out, connect->sources());
  } else if (connecting) {
    out.push_back(std::string(connecting->message()));
    append(out, connecting->sources());
  } else if (connection) {
    out.push_back(connection->message());
  }
  return out;
}

std::string ConnectError::to_string() const { return join_chain(message(), sources()); }

std::string ConnectError::debug() const {
  // Here a later cause overwrites an earlier one, whereas sources() stops at the first. The two
  // forms describe the same failure as long as just one cause is set.
  std::string source;
  if (connect) source = connect->debug();
  if (connecting) source = connecting->debug();
  if (connection) source = quic_connection_debug(*connection);
  static constexpr const char* names[] = {"Connect", "Connecting", "Connection"};
  return std::string(names[static_cast<int>(kind)]) + " { source: " + source + ", " + meta_field(meta) + " }";
}

}  // namespace zevo
