/*
 * Builds and prints the error values of the relay client, layered from DNS lookup over dialing and
 * connecting up to the relay link. Each factory sets the kind and just the fields that this kind
 * uses, and the printing methods switch on the kind to know which fields to read. message() gives
 * one layer's text, sources() the texts of the layers below it, and to_string() joins the two.
 * Where a type has debug(), it prints the fields and the meta, which the other texts leave out.
 */
#include "zevo-relay/src/client/errors.hpp"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

namespace zevo::relay {
namespace {

// Puts the error's own message in front of its sources and joins the list. A ConnectError holding
// a DialError for proxy status 407 yields "ConnectError::Dial" and then "Failed proxy connection:
// 407 Proxy Authentication Required". This relies on sources() leaving out the error's own
// message, which would otherwise appear twice.
template <class E>
std::string chain_of(const E& e) {
  auto chain = e.sources();
  chain.insert(chain.begin(), std::string(e.message()));
  return join_chain(chain);
}

// Flattens a nested error for the sources() of the error that wraps it: the inner message first,
// then the inner sources, so the list keeps its order from outermost to innermost at any depth.
template <class E>
std::vector<std::string> with_sources(const E& e) {
  std::vector<std::string> out{std::string(e.message())};
  auto more = e.sources();
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

// Debug text for kinds that carry nothing but the meta. The doubled braces are fmt's escape for
// single ones.
std::string unit(std::string_view name, const Meta& meta) { return fmt::format("{} {{ meta: {} }}", name, meta.debug()); }

// Whole seconds are printed as seconds, the rest as milliseconds: 10000 gives "10s", 1500 gives
// "1500ms" and 0 gives "0s".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace

// --- DnsError

DnsError DnsError::resolve_both(const DnsError& ipv4, const DnsError& ipv6, Here at) {
  // Both failures are flattened to text here, with their full chains, so the combined error holds
  // two strings and no nested DnsError. Their kinds can't be asked for afterwards.
  DnsError out(Kind::ResolveBoth, {}, at);
  out.ipv4_ = ipv4.to_string();
  out.ipv6_ = ipv6.to_string();
  return out;
}

std::string DnsError::message() const {
  switch (kind_) {
    case Kind::Timeout: return "DNS lookup timed out";
    case Kind::NoResponse: return "No response from the DNS lookup";
    case Kind::ResolveBoth: return fmt::format("Both IPv4 and IPv6 lookups failed (ipv4: {}; ipv6: {})", ipv4_, ipv6_);
    case Kind::MissingHost: return "The URL has no host";
    case Kind::Lookup: return "DNS lookup failed";
  }
  // Reached only if kind_ holds none of the listed values. The switch has no default, so a
  // compiler that warns about unhandled enumerators points out a newly added kind.
  return {};
}

// ResolveBoth has no sources because its message already contains both lookup failures; listing
// them here would print them twice.
std::vector<std::string> DnsError::sources() const {
  if (kind_ == Kind::Lookup) return source_.chain();
  return {};
}

std::string DnsError::to_string() const { return chain_of(*this); }

std::string DnsError::debug() const {
  switch (kind_) {
    case Kind::Timeout: return unit("Timeout", meta_);
    case Kind::NoResponse: return unit("NoResponse", meta_);
    case Kind::MissingHost: return unit("MissingHost", meta_);
    case Kind::ResolveBoth:
      // The {:?} format quotes and escapes the text, so quotes or line breaks inside it can't blur
      // the field borders.
      return fmt::format("ResolveBoth {{ ipv4: {:?}, ipv6: {:?}, meta: {} }}", ipv4_, ipv6_, meta_.debug());
    case Kind::Lookup: return fmt::format("Lookup {{ source: {}, meta: {} }}", source_.debug(), meta_.debug());
  }
  return {};
}

// --- DialError

DialError DialError::dns(DnsError source, Here at) {
  // Kind::Dns and a filled dns_ belong together: sources() and debug() dereference dns_ for this
  // kind without checking it.
  DialError out(Kind::Dns, at);
  out.dns_ = std::move(source);
  return out;
}
DialError DialError::timeout(Here at) {
  DialError out(Kind::Timeout, at);
  // The caller passes no cause for a timeout, so a fixed one is stored; sources() and debug() can
  // then handle this kind just like Io.
  out.source_ = Cause{"deadline has elapsed", {}, "Elapsed(())"};
  return out;
}
DialError DialError::io(Cause source, Here at) {
  DialError out(Kind::Io, at);
  out.source_ = std::move(source);
  return out;
}
DialError DialError::invalid_url(std::string url, Here at) {
  DialError out(Kind::InvalidUrl, at);
  // text_ is shared by InvalidUrl, ProxyInvalidUrl and ProxyInvalidTlsServername; only kind_ tells
  // whether it holds the target URL, the proxy URL or a host name.
  out.text_ = std::move(url);
  return out;
}
DialError DialError::proxy_connect_invalid_status(unsigned status, Here at) {
  DialError out(Kind::ProxyConnectInvalidStatus, at);
  out.status_ = status;
  return out;
}
DialError DialError::proxy_invalid_url(std::string proxy_url, Here at) {
  DialError out(Kind::ProxyInvalidUrl, at);
  out.text_ = std::move(proxy_url);
  return out;
}
DialError DialError::proxy_connect(Cause source, Here at) {
  DialError out(Kind::ProxyConnect, at);
  out.source_ = std::move(source);
  return out;
}
DialError DialError::proxy_invalid_tls_servername(std::string host, Here at) {
  DialError out(Kind::ProxyInvalidTlsServername, at);
  out.text_ = std::move(host);
  return out;
}

// Adds the standard reason phrase to a status code: 502 becomes "502 Bad Gateway". Beast maps a
// number it has no name for to status::unknown, so the original number is printed in that case, as
// in "799 <unknown status code>".
std::string http_status_text(unsigned status) {
  namespace http = boost::beast::http;
  const auto known = http::int_to_status(status);
  if (known == http::status::unknown) return fmt::format("{} <unknown status code>", status);
  return fmt::format("{} {}", status, std::string_view(http::obsolete_reason(known)));
}

std::string DialError::message() const {
  switch (kind_) {
    case Kind::InvalidTargetPort: return "Invalid target port";
    // Kinds that wrap another error print just their own name, since the detail follows from
    // sources() when to_string() joins the chain.
    case Kind::Dns: return "DialError::Dns";
    case Kind::Timeout: return "DialError::Timeout";
    case Kind::Io: return "DialError::Io";
    case Kind::InvalidUrl: return "Invalid URL: " + text_;
    case Kind::ProxyConnectInvalidStatus: return "Failed proxy connection: " + http_status_text(status_);
    case Kind::ProxyInvalidUrl: return "Invalid Proxy URL " + text_;
    case Kind::ProxyConnect: return "failed to establish proxy connection";
    case Kind::ProxyInvalidTlsServername: return "Invalid proxy TLS servername: " + text_;
    case Kind::ProxyInvalidTargetPort: return "Invalid proxy target port";
  }
  return {};
}

std::vector<std::string> DialError::sources() const {
  switch (kind_) {
    case Kind::Dns: return with_sources(*dns_);
    case Kind::Timeout:
    case Kind::Io:
    case Kind::ProxyConnect: return source_.chain();
    // The remaining kinds carry their whole detail in message(). A new kind that stores a cause
    // needs its own case above, as this default hides it from compiler warnings.
    default: return {};
  }
}

std::string DialError::to_string() const { return chain_of(*this); }

std::string DialError::debug() const {
  switch (kind_) {
    case Kind::InvalidTargetPort: return unit("InvalidTargetPort", meta_);
    case Kind::ProxyInvalidTargetPort: return unit("ProxyInvalidTargetPort", meta_);
    case Kind::Dns: return fmt::format("Dns {{ source: {}, meta: {} }}", dns_->debug(), meta_.debug());
    case Kind::Timeout: return fmt::format("Timeout {{ source: {}, meta: {} }}", source_.debug(), meta_.debug());
    case Kind::Io: return fmt::format("Io {{ source: {}, meta: {} }}", source_.debug(), meta_.debug());
    case Kind::ProxyConnect: return fmt::format("ProxyConnect {{ source: {}, meta: {} }}", source_.debug(), meta_.debug());
    case Kind::InvalidUrl: return fmt::format("InvalidUrl {{ url: {:?}, meta: {} }}", text_, meta_.debug());
    case Kind::ProxyInvalidUrl: return fmt::format("ProxyInvalidUrl {{ proxy_url: {:?}, meta: {} }}", text_, meta_.debug());
    case Kind::ProxyInvalidTlsServername:
      return fmt::format("ProxyInvalidTlsServername {{ proxy_hostname: {:?}, meta: {} }}", text_, meta_.debug());
    case Kind::ProxyConnectInvalidStatus:
      // Prints the bare number, while message() adds the reason phrase: 502 here, "502 Bad
      // Gateway" there.
      return fmt::format("ProxyConnectInvalidStatus {{ status: {}, meta: {} }}", status_, meta_.debug());
  }
  return {};
}

// --- HandshakeError

HandshakeError HandshakeError::websocket(Cause source, Here at) {
  HandshakeError out(Kind::Websocket, at);
  out.source_ = std::move(source);
  return out;
}
HandshakeError HandshakeError::unexpected_end(Here at) { return HandshakeError(Kind::UnexpectedEnd, at); }
HandshakeError HandshakeError::frame_type_error(FrameTypeError source, Here at) {
  HandshakeError out(Kind::FrameTypeError, at);
  // Must be set for this kind, because sources() and debug() dereference it unchecked.
  out.frame_type_error_ = source;
  return out;
}
HandshakeError HandshakeError::server_denied_auth(std::string reason, Here at) {
  HandshakeError out(Kind::ServerDeniedAuth, at);
  out.reason_ = std::move(reason);
  return out;
}
HandshakeError HandshakeError::unexpected_frame_type(FrameType got, std::vector<FrameType> expected, Here at) {
  HandshakeError out(Kind::UnexpectedFrameType, at);
  // frame_type_ depends on the kind: here it is the type that arrived, while for
  // DeserializationError it is the type whose payload failed to decode.
  out.frame_type_ = got;
  out.expected_ = std::move(expected);
  return out;
}
HandshakeError HandshakeError::deserialization_error(FrameType type, Cause source, Here at) {
  HandshakeError out(Kind::DeserializationError, at);
  out.frame_type_ = type;
  out.source_ = std::move(source);
  return out;
}

std::string HandshakeError::message() const {
  switch (kind_) {
    case Kind::Websocket: return "WebSocket error";
    case Kind::UnexpectedEnd: return "Handshake stream ended prematurely";
    case Kind::FrameTypeError: return "Error::FrameTypeError";
    // The reason is the relay's own text and goes in unescaped; debug() prints it quoted and
    // escaped.
    case Kind::ServerDeniedAuth: return "The relay denied our authentication (" + reason_ + ")";
    case Kind::UnexpectedFrameType:
      return fmt::format("Unexpected tag, got {}, but expected one of {}", frame_type_name(frame_type_),
                         frame_type_list(expected_));
    case Kind::DeserializationError:
      return fmt::format("Handshake failed while deserializing {} frame", frame_type_name(frame_type_));
  }
  return {};
}

// Websocket and DeserializationError share source_, whereas FrameTypeError keeps a typed error
// whose message and sources are flattened into the list.
std::vector<std::string> HandshakeError::sources() const {
  switch (kind_) {
    case Kind::Websocket:
    case Kind::DeserializationError: return source_.chain();
    case Kind::FrameTypeError: return with_sources(*frame_type_error_);
    default: return {};
  }
}

std::string HandshakeError::to_string() const { return chain_of(*this); }

std::string HandshakeError::debug() const {
  switch (kind_) {
    case Kind::Websocket: return fmt::format("Websocket {{ source: {}, meta: {} }}", source_.debug(), meta_.debug());
    case Kind::UnexpectedEnd: return unit("UnexpectedEnd", meta_);
    case Kind::FrameTypeError:
      return fmt::format("FrameTypeError {{ source: {}, meta: {} }}", frame_type_error_->debug(), meta_.debug());
    case Kind::ServerDeniedAuth: return fmt::format("ServerDeniedAuth {{ reason: {:?}, meta: {} }}", reason_, meta_.debug());
    case Kind::UnexpectedFrameType:
      return fmt::format("UnexpectedFrameType {{ frame_type: {}, expected_types: {}, meta: {} }}",
                         frame_type_name(frame_type_), frame_type_list(expected_), meta_.debug());
    case Kind::DeserializationError:
      return fmt::format("DeserializationError {{ frame_type: {}, source: {}, meta: {} }}", frame_type_name(frame_type_),
                         source_.debug(), meta_.debug());
  }
  return {};
}

// --- ConnectError

ConnectError ConnectError::invalid_websocket_url(std::string url, Here at) {
  ConnectError out(Kind::InvalidWebsocketUrl, at);
  // text_ is optional for the sake of BadVersionHeader; the two URL kinds always fill it, so their
  // value_or("") fallback is not reached for errors made by these factories.
  out.text_ = std::move(url);
  return out;
}
ConnectError ConnectError::invalid_relay_url(std::string url, Here at) {
  ConnectError out(Kind::InvalidRelayUrl, at);
  out.text_ = std::move(url);
  return out;
}
ConnectError ConnectError::websocket(Cause source, Here at) {
  ConnectError out(Kind::Websocket, at);
  out.source_ = std::move(source);
  return out;
}
// Keeps "no version given" apart from an empty one. With none, message() ends in "<empty>" and
// debug() shows None; with an empty string, message() ends after the colon and debug() shows
// Some("").
ConnectError ConnectError::bad_version_header(std::optional<std::string> server_version, Here at) {
  ConnectError out(Kind::BadVersionHeader, at);
  out.text_ = std::move(server_version);
  return out;
}
ConnectError ConnectError::handshake(HandshakeError source, Here at) {
  ConnectError out(Kind::Handshake, at);
  // The whole HandshakeError is kept, so its own meta still shows up inside this error's debug()
  // text.
  out.handshake_ = std::move(source);
  return out;
}
ConnectError ConnectError::dial(DialError source, Here at) {
  ConnectError out(Kind::Dial, at);
  // Only this factory fills dial_, and the Kind::Dial branches of sources() and debug() depend on
  // it.
  out.dial_ = std::move(source);
  return out;
}
ConnectError ConnectError::unexpected_upgrade_status(unsigned code, Here at) {
  ConnectError out(Kind::UnexpectedUpgradeStatus, at);
  out.code_ = code;
  return out;
}
ConnectError ConnectError::tls(Cause source, Here at) {
  ConnectError out(Kind::Tls, at);
  out.source_ = std::move(source);
  return out;
}

std::string ConnectError::message() const {
  switch (kind_) {
    case Kind::InvalidWebsocketUrl: return "Invalid URL for websocket: " + text_.value_or("");
    case Kind::InvalidRelayUrl: return "Invalid relay URL: " + text_.value_or("");
    case Kind::Websocket: return "ConnectError::Websocket";
    case Kind::BadVersionHeader:
      return "Server replied with invalid zevo-relay version header: " + text_.value_or("<empty>");
    case Kind::InvalidAuthToken: return "Authorization token set to a string that is not a valid HTTP header value";
    case Kind::Handshake: return "ConnectError::Handshake";
    case Kind::Dial: return "ConnectError::Dial";
    // Prints the number alone, without the reason phrase that DialError adds for a proxy's status.
    case Kind::UnexpectedUpgradeStatus: return fmt::format("Unexpected status during upgrade: {}", code_);
    case Kind::InvalidTlsServername: return "Invalid TLS servername";
    case Kind::NoLocalAddr: return "No local address available";
    case Kind::Tls: return "tls connection failed";
    case Kind::MissingCryptoProvider: return "No cryptographic provider for TLS is configured for the relay client";
    case Kind::InsecureAuthToken:
      return "Refusing to send the relay access token over a connection without TLS (use a https or wss relay URL)";
  }
  return {};
}

std::vector<std::string> ConnectError::sources() const {
  switch (kind_) {
    // These two kinds read source_ and the next two flatten the nested error they own. The other
    // kinds end the chain here, with everything they know already in message().
    case Kind::Websocket:
    case Kind::Tls: return source_.chain();
    case Kind::Dial: return with_sources(*dial_);
    case Kind::Handshake: return with_sources(*handshake_);
    default: return {};
  }
}

std::string ConnectError::to_string() const { return chain_of(*this); }

std::string ConnectError::debug() const {
  switch (kind_) {
    case Kind::InvalidWebsocketUrl:
      return fmt::format("InvalidWebsocketUrl {{ url: {:?}, meta: {} }}", text_.value_or(""), meta_.debug());
    case Kind::InvalidRelayUrl: return fmt::format("InvalidRelayUrl {{ url: {:?}, meta: {} }}", text_.value_or(""), meta_.debug());
    case Kind::Websocket: return fmt::format("Websocket {{ source: {}, meta: {} }}", source_.debug(), meta_.debug());
    case Kind::Tls: return fmt::format("Tls {{ source: {}, meta: {} }}", source_.debug(), meta_.debug());
    case Kind::BadVersionHeader:
      // Writes the optional as Some("...") or None, so a version that is literally the text None
      // still differs from a missing one by its quotes.
      return fmt::format("BadVersionHeader {{ server_version: {}, meta: {} }}",
                         text_ ? fmt::format("Some({:?})", *text_) : std::string("None"), meta_.debug());
    case Kind::Handshake: return fmt::format("Handshake {{ source: {}, meta: {} }}", handshake_->debug(), meta_.debug());
    case Kind::Dial: return fmt::format("Dial {{ source: {}, meta: {} }}", dial_->debug(), meta_.debug());
    case Kind::UnexpectedUpgradeStatus:
      return fmt::format("UnexpectedUpgradeStatus {{ code: {}, meta: {} }}", code_, meta_.debug());
    case Kind::InvalidAuthToken: return unit("InvalidAuthToken", meta_);
    case Kind::InvalidTlsServername: return unit("InvalidTlsServername", meta_);
    case Kind::NoLocalAddr: return unit("NoLocalAddr", meta_);
    case Kind::MissingCryptoProvider: return unit("MissingCryptoProvider", meta_);
    case Kind::InsecureAuthToken: return unit("InsecureAuthToken", meta_);
  }
  return {};
}

// --- RecvError

RecvError RecvError::protocol(RelayProtoError source, Here at) {
  RecvError out(Kind::Protocol, at);
  out.protocol_ = std::move(source);
  return out;
}
RecvError RecvError::stream_error(Cause source, Here at) {
  RecvError out(Kind::StreamError, at);
  out.source_ = std::move(source);
  return out;
}
// Anything that is not Protocol is treated as StreamError, here and in debug(). A third kind would
// need its own branch in both, or it would be printed from source_.
std::vector<std::string> RecvError::sources() const {
  if (kind_ == Kind::Protocol) return with_sources(*protocol_);
  return source_.chain();
}
std::string RecvError::to_string() const { return chain_of(*this); }
std::string RecvError::debug() const {
  if (kind_ == Kind::Protocol) return fmt::format("Protocol {{ source: {}, meta: {} }}", protocol_->debug(), meta_.debug());
  return fmt::format("StreamError {{ source: {}, meta: {} }}", source_.debug(), meta_.debug());
}

// --- relay transport wrappers

RelayConnectAttemptError RelayConnectAttemptError::timeout(std::chrono::milliseconds limit, Here at) {
  RelayConnectAttemptError out(Kind::Timeout, at);
  // Stores the limit that was exceeded, not the time that really passed, which is why message()
  // prints it behind a ">": a limit of 10000 ms gives "timeout (>10s) trying to establish a
  // connection".
  out.limit_ = limit;
  return out;
}
RelayConnectAttemptError RelayConnectAttemptError::connect(ConnectError source, Here at) {
  RelayConnectAttemptError out(Kind::Connect, at);
  out.connect_ = std::move(source);
  return out;
}
std::string RelayConnectAttemptError::message() const {
  if (kind_ == Kind::Timeout) return "timeout (>" + duration_text(limit_) + ") trying to establish a connection";
  return "unable to connect";
}
// A timeout has no inner error to show, so its chain consists of message() alone.
std::vector<std::string> RelayConnectAttemptError::sources() const {
  if (kind_ == Kind::Connect) return with_sources(*connect_);
  return {};
}
std::string RelayConnectAttemptError::to_string() const { return chain_of(*this); }

// Wraps a failed connect attempt. If that attempt hit a 10 s limit, the chain reads "Failed to
// connect to relay server" and then "timeout (>10s) trying to establish a connection".
RelayLinkError RelayLinkError::dial(RelayConnectAttemptError source, Here at) {
  RelayLinkError out(Kind::Dial, at);
  out.dial_ = std::move(source);
  return out;
}
RelayLinkError RelayLinkError::handshake(Cause run_error, Here at) {
  RelayLinkError out(Kind::Handshake, at);
  // Handshake and Established both keep their cause in run_; only the kind, and through it the
  // message, tells whether the link failed during the handshake or after it was up.
  out.run_ = std::move(run_error);
  return out;
}
RelayLinkError RelayLinkError::established(Cause run_error, Here at) {
  RelayLinkError out(Kind::Established, at);
  out.run_ = std::move(run_error);
  return out;
}
std::string RelayLinkError::message() const {
  switch (kind_) {
    case Kind::Dial: return "Failed to connect to relay server";
    case Kind::Handshake: return "Failed to handshake with relay server";
    case Kind::Established: return "Lost connection to relay server";
  }
  return {};
}
std::vector<std::string> RelayLinkError::sources() const {
  if (kind_ == Kind::Dial) return with_sources(*dial_);
  // Both remaining kinds end up here, so a further kind must either fill run_ or get a branch of
  // its own.
  return run_.chain();
}
std::string RelayLinkError::to_string() const { return chain_of(*this); }

}  // namespace zevo::relay
