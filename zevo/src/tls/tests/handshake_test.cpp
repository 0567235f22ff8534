// Real GnuTLS handshakes between two in-memory sessions (no QUIC, no sockets).

#include <gtest/gtest.h>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "zevo-base/src/codec/base32.hpp"
#include "zevo-base/src/codec/hex.hpp"
#include "zevo-base/src/ed25519_point.hpp"
#include "zevo-base/tests/malleable_forms.hpp"
#include "zevo/src/tls/external_key.hpp"
#include "zevo/src/tls/server_name.hpp"
#include "zevo/src/tls/session.hpp"

namespace zevo::tls {
namespace {

using Kind = TlsVerifyError::Kind;

// GnuTLS reads SSLKEYLOGFILE once per process, at the first handshake: point it at a file of
// this process before any test runs, so every test shows that nothing is written unless the
// key-log flag is on.
struct KeylogFile {
  // The process id in the name keeps test processes that run side by side from sharing a file.
  std::string path =
      (std::filesystem::temp_directory_path() / ("zevo-tls-keylog-" + std::to_string(::getpid()))).string();
  // A file left by an earlier process with the same id would break the later check that no log
  // exists, so it is removed first. The last argument of setenv, 1, replaces a value inherited
  // from the environment.
  KeylogFile() {
    std::filesystem::remove(path);
    ::setenv("SSLKEYLOGFILE", path.c_str(), 1);
  }
  ~KeylogFile() { std::filesystem::remove(path); }
};
// Built during static initialization, so the variable is set before main and before any test. The
// reference below must stay after this object, because it binds to a member of it.
const KeylogFile keylog_file;
const std::string& keylog_path = keylog_file.path;

// One party's identity and TLS settings, reusable for several links. It holds no session, so tests
// change its config before passing it to Link::configure.
struct Endpoint {
  SecretKey key;
  IdentityConfig config;

  // Key logging stays off unless a test asks for it; the key-log test depends on that, because it
  // expects the file to be absent until its own flagged client runs.
  explicit Endpoint(SecretKey k, std::vector<std::string> alpn = {"quorvel/ctrl/1"}, bool keylog = false)
      : key(std::move(k)) {
    config.key = *CertifiedKey::create(key);
    config.alpn = std::move(alpn);
    config.keylog = keylog;
  }
};

// One side of the in-memory link: reads from `in`, writes to `out`, remembers what it sent.
struct Wire {
  // pull needs the session to report "no data yet" on it.
  gnutls_session_t session = nullptr;
  std::deque<std::uint8_t>* in = nullptr;
  std::deque<std::uint8_t>* out = nullptr;
  // Never trimmed: `out` loses bytes as the peer reads them, while this copy keeps the whole
  // stream from the first record on, so tests can parse it after the handshake.
  std::vector<std::uint8_t> sent;
};

// GnuTLS calls this to send. It takes the full length every time, so GnuTLS never has to deal with
// a partial write.
ssize_t push(gnutls_transport_ptr_t ptr, const void* data, size_t len) {
  auto* wire = static_cast<Wire*>(ptr);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  wire->out->insert(wire->out->end(), bytes, bytes + len);
  wire->sent.insert(wire->sent.end(), bytes, bytes + len);
  return static_cast<ssize_t>(len);
}

ssize_t pull(gnutls_transport_ptr_t ptr, void* data, size_t len) {
  auto* wire = static_cast<Wire*>(ptr);
  // An empty queue means the peer has not written yet, not that the link is closed. Returning -1
  // with EAGAIN makes GnuTLS give GNUTLS_E_AGAIN so that run() can let the other side move;
  // returning 0 would be read as end of stream.
  if (wire->in->empty()) {
    gnutls_transport_set_errno(wire->session, EAGAIN);
    return -1;
  }
  // Takes at most what was asked for and leaves the rest queued. With 100 bytes waiting, a 5-byte
  // read for a record header leaves 95 for the next call.
  const auto n = std::min(len, wire->in->size());
  std::copy_n(wire->in->begin(), n, static_cast<std::uint8_t*>(data));
  wire->in->erase(wire->in->begin(), wire->in->begin() + static_cast<std::ptrdiff_t>(n));
  return static_cast<ssize_t>(n);
}

// A client and a server session joined back to back.
class Link {
 public:
  // Raw public keys have to be enabled when a session is created; a later priority string alone
  // does not turn them on. Non-blocking mode suits a single thread that drives both sides in turn.
  Link() {
    gnutls_init(&client_.session, GNUTLS_CLIENT | GNUTLS_ENABLE_RAWPK | GNUTLS_NONBLOCK);
    gnutls_init(&server_.session, GNUTLS_SERVER | GNUTLS_ENABLE_RAWPK | GNUTLS_NONBLOCK);
    client_.in = &to_client_;
    client_.out = &to_server_;
    server_.in = &to_server_;
    server_.out = &to_client_;
    // Each session keeps a pointer to its Wire, and each Wire points at the queues, all members of
    // this object. A Link must therefore stay at the address where it was built.
    for (auto* wire : {&client_, &server_}) {
      gnutls_transport_set_ptr(wire->session, wire);
      gnutls_transport_set_push_function(wire->session, push);
      gnutls_transport_set_pull_function(wire->session, pull);
    }
  }
  // The body runs before the members are destroyed, so the queues and the entries of handles_
  // still exist while the sessions are torn down.
  ~Link() {
    gnutls_deinit(client_.session);
    gnutls_deinit(server_.session);
  }

  gnutls_session_t client() const { return client_.session; }
  gnutls_session_t server() const { return server_.session; }
  const std::vector<std::uint8_t>& client_sent() const { return client_.sent; }
  const std::vector<std::uint8_t>& server_sent() const { return server_.sent; }

  // Must come before run(). Tests that install their own credentials or priorities do so after
  // this call, because theirs have to replace what is set here. A failed ASSERT leaves only this
  // function, not the calling test.
  void configure(const Endpoint& client, const Endpoint& server, std::string_view name) {
    // Only the dialer gets a server name; the acceptor has no expectation about who connects.
    auto c = configure_session(client_.session, client.config, Role::Dialer, name);
    auto s = configure_session(server_.session, server.config, Role::Acceptor);
    ASSERT_TRUE(c.has_value()) << c.error().message;
    ASSERT_TRUE(s.has_value()) << s.error().message;
    // The handles are kept for as long as the link, instead of ending with this call.
    handles_ = {*c, *s};
  }

  // Drives both handshakes until each has finished or failed, then lets each side read once
  // so an alert sent after the other's last flight is seen.
  void run() {
    // GNUTLS_E_AGAIN stands for "not finished". The limit of 50 rounds ends a stalled pair, whose
    // result then stays GNUTLS_E_AGAIN. That value is negative too, so a check for "less than 0"
    // means "did not complete" and not always "hit a fatal error".
    for (int round = 0; round < 50 && (client_rc_ == GNUTLS_E_AGAIN || server_rc_ == GNUTLS_E_AGAIN); ++round) {
      step(client_, client_rc_);
      step(server_, server_rc_);
    }
    // In TLS 1.3 the client can finish before the server has checked the client's certificate, so
    // a client result of 0 is provisional until these reads. They are also where the client takes
    // in session tickets, which arrive after the handshake.
    for (int round = 0; round < 4; ++round) {
      settle(client_, client_rc_);
      settle(server_, server_rc_);
    }
  }

  int client_rc() const { return client_rc_; }
  int server_rc() const { return server_rc_; }
  bool both_ok() const { return client_rc_ == 0 && server_rc_ == 0; }

 private:
  // Moves one side as far as its queued input allows. Non-fatal results leave `rc` alone so the
  // next round tries again; once `rc` is 0 or fatal, the side is not touched here any more.
  static void step(Wire& wire, int& rc) {
    if (rc != GNUTLS_E_AGAIN) return;
    const int r = gnutls_handshake(wire.session);
    if (r == 0 || gnutls_error_is_fatal(r)) rc = r;
    // As a transport does: tell the peer why (GnuTLS leaves most alerts to the caller).
    if (r < 0 && gnutls_error_is_fatal(r)) gnutls_alert_send_appropriate(wire.session, r);
  }
  // Applies only to a side that finished. A fatal result, such as a received alert, replaces the 0
  // and turns success into failure; an empty queue is not fatal and keeps it.
  static void settle(Wire& wire, int& rc) {
    if (rc != 0) return;
    char buffer[256];
    const auto r = gnutls_record_recv(wire.session, buffer, sizeof buffer);
    if (r < 0 && gnutls_error_is_fatal(static_cast<int>(r))) rc = static_cast<int>(r);
  }

  // Each queue is the `out` of one side and the `in` of the other. One thread drives both, so
  // there is no locking.
  std::deque<std::uint8_t> to_client_, to_server_;
  Wire client_, server_;
  // This starting value lets the loop in run() begin and makes step() act on its first call.
  int client_rc_ = GNUTLS_E_AGAIN;
  int server_rc_ = GNUTLS_E_AGAIN;
  std::vector<SessionHandle> handles_;
};

// Builds a repeatable key: the same fill byte gives the same identity, and tests use different
// fill bytes for different parties.
SecretKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return SecretKey::from_bytes(seed);
}

std::string alpn_of(gnutls_session_t session) {
  gnutls_datum_t protocol{};
  // With no protocol agreed the result is an empty string. The protocol bytes are not
  // null-terminated, so the string is built from their length.
  if (gnutls_alpn_get_selected_protocol(session, &protocol) < 0) return {};
  return std::string(reinterpret_cast<const char*>(protocol.data), protocol.size);
}

TEST(Handshake, BothSidesAuthenticateByRawKeys) {
  const Endpoint client(SecretKey::generate());
  const Endpoint server(key_of(1));
  Link link;
  link.configure(client, server, server_name(server.key.public_key()));
  link.run();
  ASSERT_TRUE(link.both_ok()) << gnutls_strerror(link.client_rc()) << " / " << gnutls_strerror(link.server_rc());
  EXPECT_EQ(peer_endpoint_id(link.client()), server.key.public_key());
  EXPECT_EQ(peer_endpoint_id(link.server()), client.key.public_key());
  // Each session is asked about both directions: its own and its peer's certificate type, and the
  // server's and the client's signature algorithm. An X.509 fallback in one direction alone would
  // show here.
  for (auto session : {link.client(), link.server()}) {
    EXPECT_EQ(gnutls_protocol_get_version(session), GNUTLS_TLS1_3);
    EXPECT_EQ(gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS), GNUTLS_CRT_RAWPK);
    EXPECT_EQ(gnutls_certificate_type_get2(session, GNUTLS_CTYPE_OURS), GNUTLS_CRT_RAWPK);
    EXPECT_EQ(gnutls_sign_algorithm_get(session), GNUTLS_SIGN_EDDSA_ED25519);
    EXPECT_EQ(gnutls_sign_algorithm_get_client(session), GNUTLS_SIGN_EDDSA_ED25519);
    EXPECT_EQ(alpn_of(session), "quorvel/ctrl/1");
    EXPECT_FALSE(verify_failure(session).has_value());
  }
}

// The dialer's verdict for server names that differ from the accepting endpoint's own.
TEST(Handshake, DialerChecksTheServerName) {
  const Endpoint client(key_of(2));
  const Endpoint server(key_of(1));
  const auto label = codec::base32hex::encode(server.key.public_key().as_bytes());
  // One byte too few and one too many for a 32-byte key, so these labels decode but cannot be an
  // endpoint id.
  const std::array<std::uint8_t, 31> short_bytes{};
  const std::array<std::uint8_t, 33> long_bytes{};
  struct Case {
    const char* name;
    std::string server_name;
    // Empty means the handshake must succeed.
    std::optional<Kind> failure;
  };
  // The label may be in capitals, but the suffix must match exactly. A well-formed name of another
  // endpoint fails later, at the key comparison, and so gives UnknownIssuer instead of
  // NotValidForName.
  const Case cases[] = {
      {"capital label", codec::base32hex::encode(server.key.public_key().as_bytes(), codec::Padding::None,
                                                 codec::LetterCase::Upper) +
                            ".zevo.invalid",
       std::nullopt},
      {"another endpoint's id", server_name(key_of(3).public_key()), Kind::UnknownIssuer},
      {"capital suffix", label + ".ZEVO.INVALID", Kind::NotValidForName},
      {"trailing dot", label + ".zevo.invalid.", Kind::NotValidForName},
      {"31-byte label", codec::base32hex::encode(short_bytes) + ".zevo.invalid", Kind::NotValidForName},
      {"33-byte label", codec::base32hex::encode(long_bytes) + ".zevo.invalid", Kind::NotValidForName},
      {"IP address", "127.0.0.1", Kind::UnsupportedNameType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A session serves one handshake, so each case gets a fresh pair.
    Link link;
    link.configure(client, server, c.server_name);
    link.run();
    if (!c.failure) {
      EXPECT_TRUE(link.both_ok()) << gnutls_strerror(link.client_rc());
      continue;
    }
    EXPECT_LT(link.client_rc(), 0);
    EXPECT_LT(link.server_rc(), 0) << "the accepting side must see the dialer's alert";
    // The GnuTLS return code only says that verification failed; the precise reason is kept with
    // the dialer's session and read from there.
    EXPECT_EQ(verify_failure(link.client()), TlsVerifyError{*c.failure});
  }
}

// Extensions of the first ClientHello: (type, offset) pairs, parsed from the record bytes.
std::vector<std::uint16_t> client_hello_extensions(const std::vector<std::uint8_t>& bytes) {
  // Walks the ClientHello by its length fields and returns the extension types in order of
  // appearance. It expects the whole message in the first record. All reads go through at(), so a
  // wrong length throws and fails the test instead of reading past the buffer.
  std::vector<std::uint16_t> types;
  // TLS integers are big-endian: the bytes 0x00 0x2b give 0x002b.
  auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(bytes.at(at) << 8 | bytes.at(at + 1)); };
  EXPECT_EQ(bytes.at(0), 0x16);  // handshake record
  EXPECT_EQ(bytes.at(5), 0x01);  // ClientHello
  // Skips the record header (5), the handshake type and length (4), the legacy version (2) and the
  // random (32), which puts `at` at 43, the length byte of the session id.
  std::size_t at = 5 + 4 + 2 + 32;
  // Each step adds the size of the length field and the length it holds. A 32-byte session id
  // moves `at` by 33, an empty one by 1.
  at += 1 + bytes.at(at);   // session id
  at += 2 + u16(at);        // cipher suites
  at += 1 + bytes.at(at);   // compression methods
  // `end` is computed while `at` is still on the length field of the extension block; the next
  // line then steps over that field.
  const std::size_t end = at + 2 + u16(at);
  at += 2;
  while (at < end) {
    types.push_back(u16(at));
    // An extension is a 2-byte type, a 2-byte length and a body, so one with an empty body
    // advances by 4.
    at += 4 + u16(at + 2);
  }
  // Landing exactly on the end shows that the lengths were read in step; a misread one would most
  // likely overshoot.
  EXPECT_EQ(at, end);
  return types;
}

TEST(Handshake, ClientHelloCarriesNoServerName) {
  const Endpoint client(key_of(2));
  const Endpoint server(key_of(1));
  const auto name = server_name(server.key.public_key());
  Link link;
  link.configure(client, server, name);
  link.run();
  ASSERT_TRUE(link.both_ok());
  const auto types = client_hello_extensions(link.client_sent());
  // A parser that stopped early would also count zero here, so two extensions that have to be
  // present are counted as well.
  EXPECT_EQ(std::ranges::count(types, 0x0000), 0) << "server_name extension present";
  EXPECT_EQ(std::ranges::count(types, 0x002b), 1) << "supported_versions expected; parser broken?";
  EXPECT_EQ(std::ranges::count(types, 0x0010), 1) << "ALPN expected";
  // Searches the raw bytes too, in case the name travels in clear text outside the server_name
  // extension. Twenty characters of the label are enough to recognise it.
  const std::string sent(link.client_sent().begin(), link.client_sent().end());
  EXPECT_EQ(sent.find(name.substr(0, 20)), std::string::npos);
  EXPECT_EQ(sent.find("zevo"), std::string::npos);
}

// The acceptor learns who the client is from the handshake itself, so fresh random keys it has
// never seen must get in and be reported correctly.
TEST(Handshake, AnyClientKeyWithAValidSignatureIsAccepted) {
  const Endpoint server(key_of(1));
  for (int i = 0; i < 5; ++i) {
    const Endpoint client(SecretKey::generate());
    Link link;
    link.configure(client, server, server_name(server.key.public_key()));
    link.run();
    ASSERT_TRUE(link.both_ok());
    EXPECT_EQ(peer_endpoint_id(link.server()), client.key.public_key());
  }
}

// Credentials whose certificate names `shown` but whose signing key is `actual`.
struct LyingCredentials {
  gnutls_certificate_credentials_t credentials = nullptr;
  LyingCredentials(const PublicKey& shown, const SecretKey& actual) {
    gnutls_certificate_allocate_credentials(&credentials);
    // Without this flag GnuTLS compares the private key with the certificate in
    // gnutls_certificate_set_key and would refuse the mismatched pair before a handshake could
    // start.
    gnutls_certificate_set_flags(credentials, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
    const auto der = subject_public_key_info(shown);
    gnutls_datum_t der_datum{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    gnutls_pcert_st pcert;
    // The checks use EXPECT because ASSERT returns from the function in a way a constructor does
    // not allow. `der` only has to live through this import.
    EXPECT_EQ(gnutls_pcert_import_rawpk_raw(&pcert, &der_datum, GNUTLS_X509_FMT_DER, 0, 0), 0);
    gnutls_privkey_t privkey;
    gnutls_privkey_init(&privkey);
    auto seed = actual.to_bytes();
    auto pub = actual.public_key().as_bytes();
    // Ed25519 has a single public coordinate, so `x` is the public key, `y` is null and `k` is the
    // seed. Both belong to `actual`, which makes the private key consistent in itself and
    // different only from the certificate.
    gnutls_datum_t x{pub.data(), 32}, k{seed.data(), 32};
    EXPECT_EQ(gnutls_privkey_import_ecc_raw(privkey, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k), 0);
    // On success the credentials take over the certificate and the private key, so the destructor
    // frees only the credentials.
    EXPECT_EQ(gnutls_certificate_set_key(credentials, nullptr, 0, &pcert, 1, privkey), 0);
  }
  ~LyingCredentials() { gnutls_certificate_free_credentials(credentials); }
};

TEST(Handshake, ClientThatCannotSignForItsKeyFails) {
  const Endpoint server(key_of(1));
  const Endpoint client(key_of(2));
  LyingCredentials lying(key_of(7).public_key(), client.key);
  Link link;
  link.configure(client, server, server_name(server.key.public_key()));
  // Replaces the credentials from configure(), hence the order. GnuTLS stores the pointer without
  // copying, and `lying` is declared before `link` so that it outlives the session.
  gnutls_credentials_set(link.client(), GNUTLS_CRD_CERTIFICATE, lying.credentials);
  link.run();
  EXPECT_LT(link.server_rc(), 0);
  // The client may finish before the server rejects its signature; this result then turns negative
  // only when settle() reads the alert.
  EXPECT_LT(link.client_rc(), 0);
}

TEST(Handshake, ServerThatCannotSignForItsKeyFails) {
  const Endpoint server(key_of(1));
  const Endpoint client(key_of(2));
  // The certificate shows the key the dialer expects, so the name and key checks pass and only the
  // handshake signature can stop this server.
  LyingCredentials lying(server.key.public_key(), key_of(8));
  Link link;
  link.configure(client, server, server_name(server.key.public_key()));
  gnutls_credentials_set(link.server(), GNUTLS_CRD_CERTIFICATE, lying.credentials);
  link.run();
  EXPECT_LT(link.client_rc(), 0);
}

TEST(Handshake, ClientWithoutKeyIsRefused) {
  const Endpoint server(key_of(1));
  const Endpoint client(key_of(2));
  // Credentials that hold no certificate: the client has nothing to answer the server's
  // certificate request with, and the server must insist on one.
  gnutls_certificate_credentials_t empty;
  gnutls_certificate_allocate_credentials(&empty);
  Link link;
  link.configure(client, server, server_name(server.key.public_key()));
  gnutls_credentials_set(link.client(), GNUTLS_CRD_CERTIFICATE, empty);
  link.run();
  EXPECT_LT(link.server_rc(), 0);
  EXPECT_LT(link.client_rc(), 0);
  gnutls_certificate_free_credentials(empty);
}

TEST(Handshake, ServerWithAnIntermediateIsRefused) {
  const Endpoint server(key_of(1));
  const Endpoint client(key_of(2));
  // The right key followed by a second raw key as an "intermediate".
  gnutls_certificate_credentials_t chain;
  gnutls_certificate_allocate_credentials(&chain);
  gnutls_certificate_set_flags(chain, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
  const auto first = subject_public_key_info(server.key.public_key());
  const auto second = subject_public_key_info(key_of(9).public_key());
  gnutls_pcert_st pcerts[2];
  // Order matters: the first entry is the server's own key, the one the private key belongs to,
  // and the second takes the place of an intermediate.
  for (int i = 0; i < 2; ++i) {
    const auto& der = i == 0 ? first : second;
    gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    ASSERT_EQ(gnutls_pcert_import_rawpk_raw(&pcerts[i], &d, GNUTLS_X509_FMT_DER, 0, 0), 0);
  }
  gnutls_privkey_t privkey;
  gnutls_privkey_init(&privkey);
  auto seed = server.key.to_bytes();
  auto pub = server.key.public_key().as_bytes();
  gnutls_datum_t x{pub.data(), 32}, k{seed.data(), 32};
  ASSERT_EQ(gnutls_privkey_import_ecc_raw(privkey, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k), 0);
  const int set = gnutls_certificate_set_key(chain, nullptr, 0, pcerts, 2, privkey);
  // Some GnuTLS builds may not accept two raw keys as a chain. The case cannot be produced there,
  // so the test is skipped and not failed.
  if (set < 0) {
    gnutls_certificate_free_credentials(chain);
    GTEST_SKIP() << "GnuTLS refuses a raw-key chain of two: " << gnutls_strerror(set);
  }
  Link link;
  link.configure(client, server, server_name(server.key.public_key()));
  gnutls_credentials_set(link.server(), GNUTLS_CRD_CERTIFICATE, chain);
  link.run();
  EXPECT_LT(link.client_rc(), 0);
  // The first key is right and the server can sign for it, so the extra entry is the only ground
  // for this refusal.
  EXPECT_EQ(verify_failure(link.client()), TlsVerifyError{Kind::UnknownIssuer}) << gnutls_strerror(link.client_rc());
  gnutls_certificate_free_credentials(chain);
}

// Peers that step outside the rules, on either side: none completes a handshake.
TEST(Handshake, ForeignPeersCannotComplete) {
  const Endpoint ours_server(key_of(1));
  const Endpoint ours_client(key_of(2));
  // Appended to a priority string, this leaves raw keys as the only certificate type in both
  // directions. The version or signature restriction is then the one thing that sets the peer
  // apart; the X.509 case leaves it out on purpose.
  const std::string raw = ":-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK";
  struct Case {
    const char* name;
    bool foreign_is_client;
    std::string priority;
  };
  const Case cases[] = {
      {"client offers only TLS 1.2", true, "NORMAL:-VERS-ALL:+VERS-TLS1.2" + raw},
      {"server speaks only TLS 1.2", false, "NORMAL:-VERS-ALL:+VERS-TLS1.2" + raw},
      {"client offers no ed25519", true,
       "NORMAL:-VERS-ALL:+VERS-TLS1.3:-SIGN-ALL:+SIGN-ECDSA-SECP256R1-SHA256:+SIGN-RSA-PSS-RSAE-SHA256" + raw},
      {"server accepts no ed25519", false,
       "NORMAL:-VERS-ALL:+VERS-TLS1.3:-SIGN-ALL:+SIGN-ECDSA-SECP256R1-SHA256:+SIGN-RSA-PSS-RSAE-SHA256" + raw},
      {"client uses X.509 only", true, "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CTYPE-ALL:+CTYPE-X509"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    link.configure(ours_client, ours_server, server_name(ours_server.key.public_key()));
    // Overrides the priorities of the foreign side only, after configure(), so the other side
    // keeps the settings under test.
    ASSERT_EQ(gnutls_priority_set_direct(c.foreign_is_client ? link.client() : link.server(), c.priority.c_str(),
                                         nullptr),
              0);
    link.run();
    EXPECT_FALSE(link.both_ok());
    // Looks at our own side: it must not report success, whatever the foreign peer believes.
    EXPECT_LT(c.foreign_is_client ? link.server_rc() : link.client_rc(), 0);
  }
}

// A signer that answers with s + L: the same point equation holds, so a lax verifier accepts it.
struct MalleatedSigner {
  SecretKey key;
  gnutls_certificate_credentials_t credentials = nullptr;

  // GnuTLS calls this with the complete data to sign, not a hash, because Ed25519 does its own
  // hashing. `userdata` is the object registered in the constructor.
  static int sign(gnutls_privkey_t, gnutls_sign_algorithm_t, void* userdata, unsigned, const gnutls_datum_t* data,
                  gnutls_datum_t* signature) {
    const auto* self = static_cast<const MalleatedSigner*>(userdata);
    auto sig = self->key.sign(std::span<const std::uint8_t>(data->data, data->size));
    const auto malleated = testing::add_group_order(sig.s());
    // An Ed25519 signature is R followed by s, 32 bytes each, so s starts at offset 32. R stays as
    // it was. Adding the group order L changes the bytes but not the product with the base point.
    std::memcpy(sig.bytes.data() + 32, malleated.data(), 32);
    // GnuTLS releases the signature itself, so the buffer has to come from its own allocator.
    signature->data = static_cast<unsigned char*>(gnutls_malloc(64));
    std::memcpy(signature->data, sig.bytes.data(), 64);
    signature->size = 64;
    return 0;
  }

  explicit MalleatedSigner(SecretKey k) : key(std::move(k)) {
    gnutls_certificate_allocate_credentials(&credentials);
    gnutls_certificate_set_flags(credentials, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
    const auto der = subject_public_key_info(key.public_key());
    gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    gnutls_pcert_st pcert;
    EXPECT_EQ(gnutls_pcert_import_rawpk_raw(&pcert, &d, GNUTLS_X509_FMT_DER, 0, 0), 0);
    gnutls_privkey_t privkey;
    gnutls_privkey_init(&privkey);
    // `this` is stored as the callback's data, so the object must stay in place and outlive the
    // handshake. The null arguments leave out hash signing, decryption and a cleanup callback; the
    // key remains owned by this object.
    EXPECT_EQ(gnutls_privkey_import_ext4(privkey, this, sign, nullptr, nullptr, nullptr, ed25519_external_key_info, 0), 0);
    EXPECT_EQ(gnutls_certificate_set_key(credentials, nullptr, 0, &pcert, 1, privkey), 0);
  }
  ~MalleatedSigner() { gnutls_certificate_free_credentials(credentials); }
};

TEST(Handshake, NonCanonicalHandshakeSignaturesAreRefused) {
  for (const bool malleated_client : {true, false}) {
    SCOPED_TRACE(malleated_client ? "client signs with s + L" : "server signs with s + L");
    const Endpoint server(key_of(1));
    const Endpoint client(key_of(2));
    // The signer uses the same key as the side it replaces, so the identity checks pass and only
    // the form of s is wrong.
    MalleatedSigner signer(malleated_client ? client.key : server.key);
    Link link;
    link.configure(client, server, server_name(server.key.public_key()));
    gnutls_credentials_set(malleated_client ? link.client() : link.server(), GNUTLS_CRD_CERTIFICATE,
                           signer.credentials);
    link.run();
    EXPECT_FALSE(link.both_ok());
    // The verdict is read from the side that verifies, which is the opposite of the one that
    // signs.
    EXPECT_EQ(verify_failure(malleated_client ? link.server() : link.client()), TlsVerifyError{Kind::BadSignature});
  }
}

// The strict signature check hashes the transcript itself; after a HelloRetryRequest the first
// ClientHello enters it as a message hash.
TEST(Handshake, HelloRetryRequestStillVerifies) {
  const Endpoint server(key_of(1));
  const Endpoint client(key_of(2));
  Link link;
  link.configure(client, server, server_name(server.key.public_key()));
  // The client sends a key share for its first group, SECP256R1, and merely lists SECP384R1. The
  // server accepts only SECP384R1, so it has to ask for a second ClientHello.
  const auto client_priority =
      session_priority(CryptoProvider{"NORMAL:-CIPHER-ALL:+AES-128-GCM:-GROUP-ALL:+GROUP-SECP256R1:+GROUP-SECP384R1"});
  const auto server_priority =
      session_priority(CryptoProvider{"NORMAL:-CIPHER-ALL:+AES-128-GCM:-GROUP-ALL:+GROUP-SECP384R1"});
  ASSERT_EQ(gnutls_priority_set_direct(link.client(), client_priority.c_str(), nullptr), 0);
  ASSERT_EQ(gnutls_priority_set_direct(link.server(), server_priority.c_str(), nullptr), 0);
  link.run();
  ASSERT_TRUE(link.both_ok()) << gnutls_strerror(link.client_rc()) << " / " << gnutls_strerror(link.server_rc());
  // The server's first message carries the HelloRetryRequest random (RFC 8446 section 4.1.3).
  const std::string hrr_random = "cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c";
  const auto& sent = link.server_sent();
  // The random starts at 5 + 4 + 2 = 11 and ends at 43, so the subspan below needs at least that
  // many bytes.
  ASSERT_GT(sent.size(), 43u);
  EXPECT_EQ(codec::hex::encode(std::span(sent).subspan(11, 32)), hrr_random);
}

TEST(Handshake, ResumesWithATicketOfTheSameServerName) {
  Endpoint server(key_of(1));
  server.config.ticket_key = TicketKey::generate();
  Endpoint client(key_of(2));
  // The cache is shared through a pointer, so tickets stored during the first link are there for
  // later links of the same client.
  client.config.session_cache = std::make_shared<SessionCache>(256);
  const auto name = server_name(server.key.public_key());
  {
    Link first;
    first.configure(client, server, name);
    first.run();
    ASSERT_TRUE(first.both_ok());
    EXPECT_FALSE(gnutls_session_is_resumed(first.client()));
  }
  // The tickets came in during the reads at the end of run(). A server may send more than one, so
  // the exact number is left open.
  ASSERT_GE(client.config.session_cache->size(), 1u);
  const auto tickets = client.config.session_cache->size();

  Link other_name;
  // This link is configured but never run. Taking a ticket removes it from the cache, so an
  // unchanged size shows that none was picked for this name.
  other_name.configure(client, Endpoint(key_of(3)), server_name(key_of(3).public_key()));
  EXPECT_EQ(client.config.session_cache->size(), tickets) << "a ticket was offered to another server name";

  Link resumed;
  resumed.configure(client, server, name);
  resumed.run();
  ASSERT_TRUE(resumed.both_ok()) << gnutls_strerror(resumed.client_rc()) << " / " << gnutls_strerror(resumed.server_rc());
  EXPECT_TRUE(gnutls_session_is_resumed(resumed.client()));
  EXPECT_TRUE(gnutls_session_is_resumed(resumed.server()));
  // A resumed TLS 1.3 handshake carries no certificates, so both ids must still be available from
  // the resumed session's state.
  EXPECT_EQ(peer_endpoint_id(resumed.client()), server.key.public_key());
  EXPECT_EQ(peer_endpoint_id(resumed.server()), client.key.public_key());
}

// Tickets are kept per name, while the limit counts them all together. Taking "a" gives 3, then 1,
// then nothing, which leaves only "b" stored.
TEST(SessionCache, SingleUseNewestFirstBounded) {
  SessionCache cache(3);
  cache.insert("a", {1});
  cache.insert("b", {2});
  cache.insert("a", {3});
  EXPECT_EQ(cache.take("a"), std::vector<std::uint8_t>{3});
  EXPECT_EQ(cache.take("a"), std::vector<std::uint8_t>{1});
  EXPECT_EQ(cache.take("a"), std::nullopt);
  cache.insert("c", {4});
  cache.insert("c", {5});
  // "b", 4 and 5 already fill the three places, so 6 pushes out the oldest entry even though it
  // has another name.
  cache.insert("c", {6});  // evicts "b", the oldest
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.take("b"), std::nullopt);
  // With a limit of zero nothing is kept, so insert has no effect.
  SessionCache none(0);
  none.insert("a", {1});
  EXPECT_EQ(none.take("a"), std::nullopt);
}

TEST(Handshake, AlpnMustMatch) {
  const Endpoint server(key_of(1), {"quorvel/ctrl/1"});
  const Endpoint client(key_of(2), {"quorvel/mesh/1"});
  Link link;
  link.configure(client, server, server_name(server.key.public_key()));
  link.run();
  EXPECT_FALSE(link.both_ok());
}

// A missing file gives an empty string, which lets this be used in failure messages.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Handshake, SecretsAreLoggedOnlyWithTheFlag) {
  const Endpoint server(key_of(1));
  {
    const Endpoint client(key_of(2));
    Link link;
    link.configure(client, server, server_name(server.key.public_key()));
    link.run();
    ASSERT_TRUE(link.both_ok());
    // The path is shared by the whole process, so this also covers the tests that ran before this
    // one. The environment variable is set all along and must not be enough by itself.
    EXPECT_FALSE(std::filesystem::exists(keylog_path)) << read_file(keylog_path);
  }
  const Endpoint client(key_of(2), {"quorvel/ctrl/1"}, /*keylog=*/true);
  Link link;
  link.configure(client, server, server_name(server.key.public_key()));
  link.run();
  ASSERT_TRUE(link.both_ok());
  const auto log = read_file(keylog_path);
  // These point into the session's memory, so they are valid only while `link` exists.
  gnutls_datum_t client_random{}, server_random{};
  gnutls_session_get_random(link.client(), &client_random, &server_random);
  const auto random_hex = codec::hex::encode(std::span<const std::uint8_t>(client_random.data, client_random.size));
  // A log line is a label, the client random in hex and the secret, separated by spaces. The space
  // after the random makes the match end at that field.
  EXPECT_NE(log.find("CLIENT_HANDSHAKE_TRAFFIC_SECRET " + random_hex + " "), std::string::npos) << log;
  EXPECT_NE(log.find("CLIENT_TRAFFIC_SECRET_0 " + random_hex + " "), std::string::npos) << log;
  // Only the flagged side wrote: every line has the same client random, and the server's
  // lines would duplicate each label.
  std::istringstream lines(log);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_NE(line.find(random_hex), std::string::npos) << line;
  }
  // getline also returns a last line that lacks its newline, so equal counts mean that every line
  // was written to its end.
  EXPECT_EQ(std::ranges::count(log, '\n'), count);
  // This bound is what would catch a second writer: the server's lines carry the same client
  // random and would pass the loop above.
  EXPECT_LE(count, 5);
  // The file holds traffic secrets, so other users of the machine must not be able to read it.
  EXPECT_EQ(std::filesystem::status(keylog_path).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);
}

}  // namespace
}  // namespace zevo::tls
