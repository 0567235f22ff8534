// The endpoint's error texts and their chain forms.
#include <gtest/gtest.h>

#include "zevo/src/endpoint/errors.hpp"

namespace zevo {
namespace {

// Each row pins two forms of one error: message() is the fixed text of the kind, while to_string()
// follows the causes and joins each level with ": ". A kind with no cause, such as the transport
// config row, must give the same string for both. The address lookup row is the deepest: "boom"
// with the cause "deeper" becomes "boom: deeper", gains "Service 'records' error: " in front, and
// then the bind text.
TEST(EndpointErrors, BindErrorTextsAndChains) {
  struct Case {
    const char* name;
    BindError error;
    std::string text;
    std::string chain;
  };
  const Case cases[] = {
      {"sockets", BindError::sockets("Address already in use"), "Failed to bind sockets",
       "Failed to bind sockets: Address already in use"},
      {"quic endpoint", BindError::create_quic_endpoint("closed"), "Failed to create internal QUIC endpoint",
       "Failed to create internal QUIC endpoint: closed"},
      {"netmon", BindError::create_netmon_monitor("no netlink"), "Failed to create netmon monitor",
       "Failed to create netmon monitor: no netlink"},
      {"transport config", BindError::invalid_transport_config(), "Invalid transport configuration",
       "Invalid transport configuration"},
      {"ca roots", BindError::invalid_ca_root_config("no root certificate given"), "Invalid CA root configuration",
       "Invalid CA root configuration: no root certificate given"},
      {"address lookup",
       BindError::address_lookup(AddressLookupBuilderError::user("records", SourceError{"boom", {"deeper"}, {}})),
       "Failed to create an address lookup service",
       "Failed to create an address lookup service: Service 'records' error: boom: deeper"},
      {"lookup on closed endpoint", BindError::address_lookup(AddressLookupBuilderError::endpoint_closed()),
       "Failed to create an address lookup service",
       "Failed to create an address lookup service: AddressLookupBuilderError::EndpointClosed: Endpoint is closed"},
      {"crypto provider", BindError::invalid_crypto_provider(),
       "Missing or incompatible GnuTLS crypto provider configured",
       "Missing or incompatible GnuTLS crypto provider configured"},
  };
  for (const auto& c : cases) {
    // The expectations below are shared by every row, so the trace is what tells a failing row
    // from the others.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.to_string(), c.chain);
    // Searched for anywhere in the debug form, because the fields printed before the metadata
    // differ from kind to kind.
    EXPECT_NE(c.error.debug().find("meta: Meta { location: "), std::string::npos) << c.error.debug();
  }
  // Kept out of the table because only the prefixes are compared: what follows them is worded by
  // the TLS provider error, not by BindError.
  const auto tls = BindError::tls_config(tls::CryptoProviderError{tls::CryptoProviderError::Kind::NoInitialCipherSuite, {}});
  EXPECT_EQ(tls.message(), "Error constructing TLS configuration");
  EXPECT_TRUE(tls.to_string().starts_with("Error constructing TLS configuration: ")) << tls.to_string();
  EXPECT_TRUE(tls.debug().starts_with("TlsConfigError { source: CryptoProviderNoInitialCipherSuite")) << tls.debug();
}

TEST(EndpointErrors, ConnectWithOptsErrorTexts) {
  using K = ConnectWithOptsError::Kind;
  struct Case {
    K kind;
    const char* text;
  };
  // These errors are made from the kind alone, so message() has to work without any cause filled
  // in.
  const Case cases[] = {
      {K::SelfConnect, "Connecting to ourself is not supported"},
      {K::NoAddress, "No addressing information available"},
      {K::QuicConnect, "Unable to connect to remote"},
      {K::InternalConsistencyError, "Internal consistency error"},
      {K::LocallyRejected, "Connection was rejected locally"},
      {K::EndpointClosed, "Endpoint is closed"},
      {K::InvalidAlpn, "Invalid ALPN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ConnectWithOptsError::make(c.kind).message(), c.text);
  }
  // This kind prints a cause although none was supplied: make() with the kind is enough for both
  // the chain and the debug form to name the stopped actor.
  auto stopped = ConnectWithOptsError::make(K::InternalConsistencyError);
  EXPECT_EQ(stopped.to_string(), "Internal consistency error: endpoint state actor stopped");
  EXPECT_TRUE(stopped.debug().starts_with("InternalConsistencyError { source: RemoteStateActorStoppedError, meta: "));

  // For NoAddress the cause comes from the no_address member, which is set by hand here, and
  // to_string() appends its text.
  auto none = ConnectWithOptsError::make(K::NoAddress);
  AddressLookupError lookup;
  // Each service error takes its own line, indented by four spaces, with its causes after a colon.
  // "first failed" has the cause "because" and prints as "first failed: because"; "second failed"
  // has none, so it gets no colon, and no newline ends the list.
  lookup.errors = {SourceError{"first failed", {"because"}, {}}, SourceError{"second failed", {}, {}}};
  none.no_address = lookup;
  EXPECT_EQ(none.to_string(),
            "No addressing information available: All address lookup services failed or produced no results\n"
            "    first failed: because\n    second failed");
  AddressLookupError unconfigured;
  // Another kind replaces the whole text, in contrast to the default kind used above, which lists
  // the collected errors.
  unconfigured.kind = AddressLookupError::Kind::NoServiceConfigured;
  EXPECT_EQ(unconfigured.message(), "No address lookup configured");
}

TEST(EndpointErrors, ConnectingAndConnectErrorChains) {
  quorvel::quic::ConnectionError tls_alert;
  tls_alert.kind = quorvel::quic::ConnectionError::Kind::TransportError;
  // QUIC carries a TLS alert as 0x100 plus the alert number, so 0x12a is 0x100 + 42,
  // bad_certificate.
  tls_alert.code = 0x12a;
  // Left at its default kind, which the expected texts below show to be the missing remote id.
  AuthenticationError no_id;
  AuthenticationError no_alpn;
  no_alpn.kind = AuthenticationError::Kind::NoAlpn;
  struct Case {
    const char* name;
    ConnectingError error;
    std::string text;
    std::string chain;
  };
  // The connection row takes its tail from tls_alert.message(), so the wording of the QUIC error
  // is not fixed here, only that it is appended. The two handshake rows differ in depth: a missing
  // id adds a level for the wrapped id error, while a missing ALPN prints its text directly.
  const Case cases[] = {
      {"connection", ConnectingError::connection_error(tls_alert), "ConnectingError::ConnectionError",
       "ConnectingError::ConnectionError: " + tls_alert.message()},
      {"no remote id", ConnectingError::handshake_failure(no_id), "Failure finalizing the handshake",
       "Failure finalizing the handshake: AuthenticationError::RemoteId: Protocol error: no remote id available"},
      {"no alpn", ConnectingError::handshake_failure(no_alpn), "Failure finalizing the handshake",
       "Failure finalizing the handshake: no ALPN provided"},
      {"actor stopped", ConnectingError::internal_consistency(), "internal consistency error",
       "internal consistency error: endpoint state actor stopped"},
      {"rejected", ConnectingError::locally_rejected(), "Connection was rejected locally",
       "Connection was rejected locally"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.to_string(), c.chain);
  }

  // Three levels deep: message() must stop at the outermost one, while to_string() must walk
  // through the connecting error down to the id error. The kind and the member holding the cause
  // are set separately and have to match.
  ConnectError outer;
  outer.kind = ConnectError::Kind::Connecting;
  outer.connecting = ConnectingError::handshake_failure(no_id);
  EXPECT_EQ(outer.message(), "ConnectError::Connecting");
  EXPECT_EQ(outer.to_string(), "ConnectError::Connecting: Failure finalizing the handshake: "
                               "AuthenticationError::RemoteId: Protocol error: no remote id available");
  // The kind stays at its default, and the expected prefix shows that this default is Connect.
  ConnectError connect;
  connect.connect = ConnectWithOptsError::make(ConnectWithOptsError::Kind::InvalidAlpn);
  EXPECT_EQ(connect.to_string(), "ConnectError::Connect: Invalid ALPN");
  // Here the QUIC error is held directly, with no ConnectingError between, so the debug form goes
  // straight from Connection to ConnectionError.
  ConnectError connection;
  connection.kind = ConnectError::Kind::Connection;
  connection.connection = tls_alert;
  EXPECT_EQ(connection.message(), "ConnectError::Connection");
  EXPECT_TRUE(connection.debug().starts_with("Connection { source: ConnectionError(")) << connection.debug();
  EXPECT_EQ(Closed{}.message(), "Endpoint is closed");
  EXPECT_EQ(RemoteEndpointIdError{}.message(), "Protocol error: no remote id available");
}

}  // namespace
}  // namespace zevo
