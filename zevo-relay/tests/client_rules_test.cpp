// URL, request and header rules of the connect, and the error texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zevo-relay/src/client/client.hpp"
#include "zevo-relay/src/client/tls/proxy.hpp"
#include "zevo-relay/src/client/tls/tls_config.hpp"

namespace zevo::relay {
namespace {

TEST(ClientRules, WebsocketUrl) {
  struct Case {
    std::string relay;
    std::optional<std::string> ws;  // none: InvalidWebsocketUrl
  };
  const std::vector<Case> cases = {
      {"https://relay.test", "wss://relay.test/relay"},
      {"http://relay.test:8080/a/b/c?x=1&y=2", "ws://relay.test:8080/relay?x=1&y=2"},
      {"ws://relay.test/", "ws://relay.test/relay"},
      {"wss://relay.test:8443/", "wss://relay.test:8443/relay"},
      {"ftp://relay.test/", "wss://relay.test/relay"},
      {"http://relay.test:443/", "ws://relay.test:443/relay"},
      {"https://relay.test:443/", "wss://relay.test/relay"},
      {"https://[2001:db8::1]:8443/", "wss://[2001:db8::1]:8443/relay"},
      {"quic://relay.test/", std::nullopt},
      {"foo:relay", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relay);
    auto relay = RelayUrl::parse(c.relay);
    ASSERT_TRUE(relay) << relay.error();
    auto ws = websocket_url(*relay);
    if (c.ws) {
      ASSERT_TRUE(ws) << ws.error().to_string();
      EXPECT_EQ(ws->buffer(), *c.ws);
    } else {
      ASSERT_FALSE(ws);
      EXPECT_EQ(ws.error().kind(), ConnectError::Kind::InvalidWebsocketUrl);
      EXPECT_EQ(ws.error().to_string(), "Invalid URL for websocket: " + relay->to_string());
    }
  }
}

TEST(ClientRules, PortRule) {
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"wss://h:8443/", 8443}, {"ws://h/", 80},  {"http://h/", 80}, {"https://h/", 443},
      {"wss://h/", 443},       {"socks5://h/", std::nullopt}, {"socks5://h:1080/", 1080},
  };
  for (const auto& [text, port] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(url_port(boost::urls::url_view(text)), port);
  }
}

TEST(ClientRules, ProtocolVersion) {
  EXPECT_EQ(protocol_versions_header(), "zevo-relay-v2, zevo-relay-v1");
  EXPECT_EQ(protocol_versions_header().size(), 28u);
  EXPECT_EQ(parse_protocol_version("zevo-relay-v1"), RelayProtocolVersion::V1);
  EXPECT_EQ(parse_protocol_version("zevo-relay-v2"), RelayProtocolVersion::V2);
  for (std::string_view bad : {"ZEVO-RELAY-V2", "zevo-relay-v3", "zevo-relay-v2, zevo-relay-v1", " zevo-relay-v2", ""}) {
    EXPECT_FALSE(parse_protocol_version(bad)) << bad;
  }
}

TEST(ClientRules, ConnectRequest) {
  struct Case {
    std::string name;
    std::string proxy;
    std::string relay;
    std::string target;
    std::string host;
    std::optional<std::string> authorization;
  };
  const std::vector<Case> cases = {
      {"plain, no user", "http://192.0.2.10:3128", "wss://198.51.100.7/relay", "198.51.100.7:443", "198.51.100.7",
       std::nullopt},
      {"ipv6 relay", "http://192.0.2.10:3128", "wss://[2001:db8::1]:8443/relay", "[2001:db8::1]:8443", "[2001:db8::1]",
       std::nullopt},
      {"user without password", "http://alice@p.test:3128", "ws://r.test/relay", "r.test:80", "r.test",
       "Basic YWxpY2U6"},  // "alice:"
      {"password without user", "http://:pw@p.test:3128", "ws://r.test/relay", "r.test:80", "r.test", std::nullopt},
      {"escaped password", "http://bob:p%40ss@p.test", "wss://r.test/relay", "r.test:443", "r.test",
       "Basic Ym9iOnBAc3M="},  // "bob:p@ss"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::urls::url proxy(c.proxy);
    boost::urls::url relay(c.relay);
    auto request = build_connect_request(proxy, relay);
    ASSERT_TRUE(request) << request.error().to_string();
    EXPECT_EQ(request->method(), boost::beast::http::verb::connect);
    EXPECT_EQ(request->target(), c.target);
    EXPECT_EQ((*request)["host"], c.host);
    EXPECT_EQ((*request)["proxy-connection"], "Keep-Alive");
    if (c.authorization) {
      EXPECT_EQ((*request)["proxy-authorization"], *c.authorization);
      const auto shown = connect_request_debug(*request);
      EXPECT_EQ(shown.find(*c.authorization), std::string::npos) << shown;
      EXPECT_NE(shown.find("\"proxy-authorization\": Sensitive"), std::string::npos) << shown;
    } else {
      EXPECT_EQ(request->find("proxy-authorization"), request->end());
    }
    EXPECT_EQ(std::distance(request->begin(), request->end()), c.authorization ? 3 : 2);
  }
  auto no_port = build_connect_request(boost::urls::url("http://p.test"), boost::urls::url("foo://r.test/relay"));
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().kind(), DialError::Kind::InvalidTargetPort);
}

TEST(ClientRules, LenientPercentDecoding) {
  EXPECT_EQ(percent_decode_lenient("p%40ss"), "p@ss");
  EXPECT_EQ(percent_decode_lenient("100%"), "100%");
  EXPECT_EQ(percent_decode_lenient("%4"), "%4");
  EXPECT_EQ(percent_decode_lenient("%zz%41"), "%zzA");
  EXPECT_EQ(percent_decode_lenient("%e2%82%ac"), "\xe2\x82\xac");
}

TEST(ClientRules, TlsServerNames) {
  for (std::string_view good : {"relay.test", "a-b.c", "127.0.0.1", "[::1]", "[2001:db8::1]", "x"}) {
    EXPECT_TRUE(valid_tls_server_name(good)) << good;
  }
  for (std::string_view bad : {"", "a..b", "-a.test", "a-.test", "a b", "[::1", "[zz]", "%41.test"}) {
    EXPECT_FALSE(valid_tls_server_name(bad)) << bad;
  }
}

TEST(ClientErrors, Texts) {
  const auto refused = ConnectError::dial(DialError::io(Cause{"Connection refused", {}, {}}));
  EXPECT_EQ(refused.message(), "ConnectError::Dial");
  EXPECT_EQ(refused.sources(), (std::vector<std::string>{"DialError::Io", "Connection refused"}));
  EXPECT_EQ(refused.to_string(), "ConnectError::Dial: DialError::Io: Connection refused");

  const std::vector<std::pair<std::string, std::string>> cases = {
      {ConnectError::bad_version_header(std::nullopt).to_string(),
       "Server replied with invalid zevo-relay version header: <empty>"},
      {ConnectError::bad_version_header("zevo-relay-v9").to_string(),
       "Server replied with invalid zevo-relay version header: zevo-relay-v9"},
      {DialError::proxy_connect_invalid_status(407).to_string(), "Failed proxy connection: 407 Proxy Authentication Required"},
      {DialError::proxy_connect_invalid_status(701).to_string(), "Failed proxy connection: 701 <unknown status code>"},
      {RelayConnectAttemptError::timeout(std::chrono::seconds(10)).to_string(),
       "timeout (>10s) trying to establish a connection"},
      {ConnectError::unexpected_upgrade_status(200).to_string(), "Unexpected status during upgrade: 200"},
      {ConnectError::invalid_auth_token().to_string(),
       "Authorization token set to a string that is not a valid HTTP header value"},
      {DialError::proxy_invalid_url("ws://").to_string(), "Invalid Proxy URL ws://"},
      {DialError::proxy_invalid_tls_servername("a..b").to_string(), "Invalid proxy TLS servername: a..b"},
      {DialError::invalid_url("wss:x").to_string(), "Invalid URL: wss:x"},
      {DialError::proxy_invalid_target_port().to_string(), "Invalid proxy target port"},
      {HandshakeError::server_denied_auth("").to_string(), "The relay denied our authentication ()"},
      {HandshakeError::unexpected_frame_type(FrameType::ClientAuth, {FrameType::ServerChallenge, FrameType::ServerConfirmsAuth})
           .to_string(),
       "Unexpected tag, got ClientAuth, but expected one of [ServerChallenge, ServerConfirmsAuth]"},
      {RecvError::protocol(RelayProtoError::invalid_frame()).to_string(), "RecvError::Protocol: Invalid frame encoding"},
      {RelayLinkError::dial(RelayConnectAttemptError::connect(ConnectError::no_local_addr())).to_string(),
       "Failed to connect to relay server: unable to connect: No local address available"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);

  const auto alternate = DialError::invalid_target_port().debug();
  EXPECT_TRUE(alternate.starts_with("InvalidTargetPort { meta: Meta { location: ")) << alternate;
  EXPECT_EQ(alternate.find("source"), std::string::npos);
  EXPECT_TRUE(DialError::io(Cause{"x", {}, {}}).debug().starts_with("Io { source: ")) ;
}

}  // namespace
}  // namespace zevo::relay
