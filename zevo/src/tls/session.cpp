/*
 * Binds the identity rules to GnuTLS sessions. configure_session sets priorities, credentials,
 * ALPN, key logging and tickets, then enters the session's SessionIdentity in a process-wide table
 * and installs two callbacks. GnuTLS hands these callbacks the session, and they find the state
 * through the table. handshake_hook records the transcript and checks the peer's signature over
 * it, verify_peer checks the peer's key, and either leaves its error where verify_failure reads
 * it. CertifiedKey holds the credentials and signs through sign_data. The handle from
 * configure_session must live as long as the session, because its destructor removes the table
 * entry.
 */
#include "zevo/src/tls/session.hpp"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <gnutls/crypto.h>

#include "zevo-base/src/codec/hex.hpp"
#include "zevo-base/src/ed25519_point.hpp"
#include "zevo/src/tls/external_key.hpp"
#include "zevo/src/tls/server_name.hpp"

namespace zevo::tls {

namespace {

// TLS 1.3 only, raw public keys on both sides, ed25519 signatures only. No middlebox
// compatibility mode: QUIC forbids it, and plain sessions gain nothing from it.
constexpr std::string_view identity_priority =
    ":-VERS-ALL:+VERS-TLS1.3:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:-SIGN-ALL:+SIGN-EDDSA-ED25519"
    ":%DISABLE_TLS13_COMPAT_MODE";

// Borrows the bytes without copying, so they must outlive the datum. The const_cast is there
// because gnutls_datum_t has a non-const pointer even for input; use the result for input alone.
gnutls_datum_t datum(std::span<const std::uint8_t> bytes) {
  return gnutls_datum_t{const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

std::string_view error_text(int code) { return gnutls_strerror(code); }

}  // namespace

// ---- per-session state ------------------------------------------------------------------

class SessionIdentity {
 public:
  // Construction does not register the object. configure_session does that once the shared_ptr
  // exists, and the destructor undoes it.
  SessionIdentity(gnutls_session_t session, Role role, std::string server_name, std::shared_ptr<SessionCache> cache)
      : session_(session), role_(role), server_name_(std::move(server_name)), cache_(std::move(cache)) {}
  ~SessionIdentity();

  // Not owned: it serves as the key under which the destructor finds this object's table entry.
  gnutls_session_t session_;
  Role role_;
  std::string server_name_;
  std::shared_ptr<SessionCache> cache_;  // dialer with resumption: where new tickets go
  std::mutex mutex_;  // guards failure_
  std::optional<TlsVerifyError> failure_;
  // Handshake messages so far, as on the wire (type, 24-bit length, body), for the transcript
  // hash that the peer's CertificateVerify signs. Only the handshake thread touches it.
  struct Message {
    unsigned type;  // GnuTLS's description; a HelloRetryRequest has its own
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Message> transcript_;
  bool transcript_done_ = false;  // the peer's signature (or its Finished) has been seen
};

namespace {

// The verify callback only gets the session, and the QUIC transport owns the session's user
// pointer, so the identity state is found through this table.
struct Registry {
  std::mutex mutex;  // guards sessions
  std::unordered_map<gnutls_session_t, SessionIdentity*> sessions;
};

// A function-local static is built on first use, and its initialization is thread-safe, so
// sessions on several threads can arrive here first.
Registry& registry() {
  static Registry r;
  return r;
}

// The lock covers the lookup, not the use of the result. The pointer stays valid just as long as
// someone holds the session's SessionHandle. Null means that the session was not configured here
// or that its handle is gone.
SessionIdentity* find_identity(gnutls_session_t session) {
  std::lock_guard lock(registry().mutex);
  const auto it = registry().sessions.find(session);
  return it == registry().sessions.end() ? nullptr : it->second;
}

// Runs the role's verifier on the peer's key, then the point checks that strict Ed25519
// verification needs. The first failure is returned and ends the check.
std::expected<void, TlsVerifyError> check_peer(gnutls_session_t session, const SessionIdentity& identity) {
  // Must come first: the bytes below are read as a subject public key info, which holds for a raw
  // public key but not for an X.509 certificate.
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
    return std::unexpected(TlsVerifyError{TlsVerifyError::Kind::NotRawPublicKey});
  }
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count == 0) return std::unexpected(TlsVerifyError{TlsVerifyError::Kind::NotRawPublicKey});
  const CertificateBytes end_entity(certs[0].data, certs[0].size);
  std::vector<CertificateBytes> intermediates;
  // The peer's own key is entry 0. Whatever follows it is passed on, so that the verifier decides
  // what a longer chain means.
  for (unsigned i = 1; i < count; ++i) intermediates.emplace_back(certs[i].data, certs[i].size);

  // The dialer has an expected name to hold the key against. The acceptor has none, so its
  // verifier gets the chain alone.
  if (identity.role_ == Role::Dialer) {
    if (auto ok = ServerCertificateVerifier{}.verify_server_certificate(end_entity, intermediates, identity.server_name_);
        !ok) {
      return ok;
    }
  } else {
    if (auto ok = ClientCertificateVerifier{}.verify_client_certificate(end_entity, intermediates); !ok) return ok;
  }
  // GnuTLS checks the handshake signature itself, with a verification less strict than ours;
  // refusing every key that strict verification can never accept closes that gap for keys.
  const auto key = parse_subject_public_key_info(end_entity);
  if (!key) return std::unexpected(key.error());
  if (!ed25519::is_valid_point(*key) || ed25519::has_small_order(*key) ||
      !ed25519::is_canonical_point_encoding(*key)) {
    // Reported as a bad signature although no signature was looked at here: the point itself rules
    // out a signature that strict verification would accept.
    return std::unexpected(TlsVerifyError{TlsVerifyError::Kind::BadSignature});
  }
  return {};
}

// The verify callback: 0 lets the handshake go on, a negative GnuTLS code ends it. The code alone
// would lose the detail, so the full error is kept in failure_ for verify_failure.
int verify_peer(gnutls_session_t session) {
  SessionIdentity* identity = find_identity(session);
  // Fails closed: without the identity state there is no role or expected name to check against.
  if (identity == nullptr) return GNUTLS_E_CERTIFICATE_ERROR;
  const auto ok = check_peer(session, *identity);
  if (ok) return 0;
  std::lock_guard lock(identity->mutex_);
  identity->failure_ = ok.error();
  return ok.error().gnutls_code();
}

// RFC 8446 section 4.4.3: the signed content is 64 spaces, the context string, a zero byte
// and the transcript hash up to and including the Certificate message.
std::expected<std::vector<std::uint8_t>, TlsVerifyError> certificate_verify_content(gnutls_session_t session,
                                                                                    const SessionIdentity& identity) {
  // The transcript uses the hash of the negotiated cipher suite, for instance SHA-256 (32 bytes)
  // with TLS_AES_128_GCM_SHA256 and SHA-384 (48 bytes) with TLS_AES_256_GCM_SHA384.
  const auto hash = gnutls_prf_hash_get(session);
  const auto hash_len = gnutls_hash_get_len(hash);
  if (hash_len == 0) return std::unexpected(TlsVerifyError{TlsVerifyError::Kind::BadSignature});
  gnutls_hash_hd_t transcript = nullptr;
  if (gnutls_hash_init(&transcript, hash) < 0) return std::unexpected(TlsVerifyError{TlsVerifyError::Kind::BadSignature});
  const auto& messages = identity.transcript_;
  // After a retry the messages begin ClientHello, HelloRetryRequest, ClientHello. Testing index 1
  // works because handshake_hook stores GnuTLS's own type for the retry; on the wire it looks like
  // a ServerHello.
  const bool retried = messages.size() > 1 && messages[1].type == GNUTLS_HANDSHAKE_HELLO_RETRY_REQUEST;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i == 0 && retried) {
      // The first ClientHello enters as a synthetic message_hash message (section 4.4.1).
      std::vector<std::uint8_t> digest(hash_len);
      gnutls_hash_fast(hash, messages[0].bytes.data(), messages[0].bytes.size(), digest.data());
      // Type 254 is message_hash, followed by a 24-bit length. A digest of 32 or 48 bytes fits the
      // last length byte, so the two before it are zero.
      const std::uint8_t header[4] = {254, 0, 0, static_cast<std::uint8_t>(hash_len)};
      gnutls_hash(transcript, header, sizeof header);
      gnutls_hash(transcript, digest.data(), digest.size());
      continue;
    }
    gnutls_hash(transcript, messages[i].bytes.data(), messages[i].bytes.size());
  }
  // 64 spaces, the context string, a zero byte, then the transcript hash (RFC 8446 section 4.4.3).
  const std::string_view context = identity.role_ == Role::Dialer ? "TLS 1.3, server CertificateVerify"
                                                                  : "TLS 1.3, client CertificateVerify";
  // Both context strings have 33 characters, so the hash starts at 64 + 33 + 1 = 98, and with
  // SHA-256 the content is 130 bytes. The context names the signer, which is the peer: a dialer
  // checks the server's string.
  const std::size_t at = 64 + context.size() + 1;
  // Filling with zeros also sets the separator byte at position 97, which nothing below writes.
  std::vector<std::uint8_t> content(at + hash_len, 0);
  std::fill_n(content.begin(), 64, std::uint8_t{0x20});
  std::copy(context.begin(), context.end(), content.begin() + 64);
  // Ends the hash and writes the digest straight into the tail of content, which is why the vector
  // was sized with hash_len.
  gnutls_hash_deinit(transcript, content.data() + at);
  return content;
}

// The peer's CertificateVerify checked with strict verification, before GnuTLS checks it
// with its own (laxer) Ed25519.
std::expected<void, TlsVerifyError> check_certificate_verify(gnutls_session_t session, const SessionIdentity& identity,
                                                             std::span<const std::uint8_t> body) {
  // The body is a 2-byte scheme, a 2-byte signature length and the signature. For ed25519 that is
  // 08 07, 00 40 and 64 bytes, 68 in total. The four header bytes must be there before they are
  // read.
  if (body.size() < 4) return std::unexpected(TlsVerifyError{TlsVerifyError::Kind::BadSignature});
  const std::uint16_t scheme = static_cast<std::uint16_t>(body[0] << 8 | body[1]);
  const std::size_t length = static_cast<std::size_t>(body[2] << 8 | body[3]);
  // An exact match refuses both a truncated signature and trailing bytes. With a length field of
  // 64, a body of 67 or 69 bytes fails.
  if (body.size() != 4 + length) return std::unexpected(TlsVerifyError{TlsVerifyError::Kind::BadSignature});
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count == 0) return std::unexpected(TlsVerifyError{TlsVerifyError::Kind::NotRawPublicKey});
  // The transcript must end with the peer's Certificate here. It does, because handshake_hook
  // calls this before the CertificateVerify is processed and never records that message.
  const auto content = certificate_verify_content(session, identity);
  if (!content) return std::unexpected(content.error());
  return verify_tls13_signature(*content, CertificateBytes(certs[0].data, certs[0].size), scheme, body.subspan(4));
}

// Called for each handshake message, before and after it is handled. It stores new session
// tickets, builds the transcript and checks the peer's CertificateVerify. A nonzero return aborts
// the handshake.
int handshake_hook(gnutls_session_t session, unsigned type, unsigned when, unsigned incoming,
                   const gnutls_datum_t* message) {
  // Waits for the call after processing, when GnuTLS has taken the ticket in and the session data
  // can carry it. A server may send several tickets; each arrives here and becomes its own cache
  // entry.
  if (type == GNUTLS_HANDSHAKE_NEW_SESSION_TICKET && incoming && when == GNUTLS_HOOK_POST) {
    SessionIdentity* identity = find_identity(session);
    // The cache is null on an acceptor and on a dialer without resumption. An empty name gives no
    // key to file the ticket under.
    if (identity != nullptr && identity->cache_ && !identity->server_name_.empty()) {
      gnutls_datum_t data{};
      if (gnutls_session_get_data2(session, &data) == 0) {
        // The vector takes a copy, since the buffer belongs to GnuTLS's allocator and is freed
        // right after.
        identity->cache_->insert(identity->server_name_, std::vector<std::uint8_t>(data.data, data.data + data.size));
        gnutls_free(data.data);
      }
    }
    return 0;
  }
  // Incoming messages are seen before they are processed, ours once they are made.
  if ((incoming != 0) != (when == GNUTLS_HOOK_PRE)) return 0;
  // None of these belongs to the TLS 1.3 handshake transcript. Recording one would change the hash
  // and make a valid peer signature fail.
  if (type == GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC || type == GNUTLS_HANDSHAKE_NEW_SESSION_TICKET ||
      type == GNUTLS_HANDSHAKE_KEY_UPDATE || type == GNUTLS_HANDSHAKE_HELLO_REQUEST) {
    return 0;
  }
  SessionIdentity* identity = find_identity(session);
  if (identity == nullptr) return 0;
  // Once the peer has been checked, later messages, such as our own Finished on a dialer, are
  // neither stored nor hashed.
  if (identity->transcript_done_) return 0;
  const std::span<const std::uint8_t> body(message->data, message->size);
  // The peer's signature or Finished is the last point that needs the transcript.
  if (incoming && (type == GNUTLS_HANDSHAKE_CERTIFICATE_VERIFY || type == GNUTLS_HANDSHAKE_FINISHED)) {
    // A Finished that arrives while the transcript is still open means that no CertificateVerify
    // came first, as in a resumed handshake. There is no signature to check then, so it counts as
    // success and just ends the recording.
    const auto ok = type == GNUTLS_HANDSHAKE_FINISHED ? std::expected<void, TlsVerifyError>{}
                                                      : check_certificate_verify(session, *identity, body);
    identity->transcript_done_ = true;
    // Runs whatever the outcome, as the check has already consumed the messages. clear keeps the
    // capacity, so shrink_to_fit asks for the memory back for the rest of the connection.
    identity->transcript_.clear();
    identity->transcript_.shrink_to_fit();
    if (!ok) {
      std::lock_guard lock(identity->mutex_);
      identity->failure_ = ok.error();
      return GNUTLS_E_PK_SIG_VERIFY_FAILED;
    }
    return 0;
  }
  // A HelloRetryRequest is sent with the ServerHello type, so the hashed byte must be that one,
  // while Message::type keeps GnuTLS's value for the retry test in certificate_verify_content.
  const unsigned wire_type =
      type == GNUTLS_HANDSHAKE_HELLO_RETRY_REQUEST ? static_cast<unsigned>(GNUTLS_HANDSHAKE_SERVER_HELLO) : type;
  SessionIdentity::Message recorded{type, {}};
  recorded.bytes.reserve(4 + body.size());
  recorded.bytes.push_back(static_cast<std::uint8_t>(wire_type));
  // GnuTLS passes the body without its 4-byte header, so the header is rebuilt with a big-endian
  // 24-bit length. A body of 300 bytes (0x00012c) gives 00, 01, 2c; the casts keep the low byte of
  // each shift.
  recorded.bytes.push_back(static_cast<std::uint8_t>(body.size() >> 16));
  recorded.bytes.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  recorded.bytes.push_back(static_cast<std::uint8_t>(body.size()));
  recorded.bytes.insert(recorded.bytes.end(), body.begin(), body.end());
  identity->transcript_.push_back(std::move(recorded));
  return 0;
}

// Installed when key logging is off. It replaces GnuTLS's own key log function, which would
// otherwise obey SSLKEYLOGFILE by itself.
int keylog_nothing(gnutls_session_t, const char*, const gnutls_datum_t*) { return 0; }

// NSS key log format: label, client random, secret, in hex.
int keylog_to_file(gnutls_session_t session, const char* label, const gnutls_datum_t* secret) {
  // Read anew for each secret. An unset or empty variable means no logging, and every path returns
  // 0, so a log that cannot be written does not fail the handshake.
  const char* path = std::getenv("SSLKEYLOGFILE");
  if (path == nullptr || *path == '\0') return 0;
  gnutls_datum_t client_random{}, server_random{};
  gnutls_session_get_random(session, &client_random, &server_random);
  const std::string line = std::string(label) + " " +
                           codec::hex::encode(std::span<const std::uint8_t>(client_random.data, client_random.size)) +
                           " " + codec::hex::encode(std::span<const std::uint8_t>(secret->data, secret->size)) + "\n";
  static std::mutex file_mutex;  // keeps lines of concurrent handshakes whole
  std::lock_guard lock(file_mutex);
  // Append mode keeps earlier lines, and a newly created file is readable and writable by its
  // owner alone, because these secrets decrypt the traffic.
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
  ::close(fd);
  return 0;
}

// ---- the signing key, through GnuTLS's external-key interface -------------------------------

int sign_data(gnutls_privkey_t, gnutls_sign_algorithm_t algorithm, void* userdata, unsigned, const gnutls_datum_t* data,
              gnutls_datum_t* signature) {
  // Ed25519 signs the message itself and not a digest, so data holds the whole content and no
  // other algorithm can be served with this key.
  if (algorithm != GNUTLS_SIGN_EDDSA_ED25519) return GNUTLS_E_UNSUPPORTED_SIGNATURE_ALGORITHM;
  const auto* key = static_cast<const ZevoSecretKey*>(userdata);
  const auto sig = key->sign(std::span<const std::uint8_t>(data->data, data->size));
  // GnuTLS takes over the signature and releases it with its own allocator, so the buffer must
  // come from gnutls_malloc.
  signature->data = static_cast<unsigned char*>(gnutls_malloc(sig.bytes.size()));
  if (signature->data == nullptr) return GNUTLS_E_MEMORY_ERROR;
  std::memcpy(signature->data, sig.bytes.data(), sig.bytes.size());
  signature->size = static_cast<unsigned>(sig.bytes.size());
  return 0;
}

}  // namespace

// Undoes the registration made by configure_session. The entry goes just when it still points to
// this object; otherwise a newer session's state would be dropped and its verify callback would
// refuse the peer.
SessionIdentity::~SessionIdentity() {
  std::lock_guard lock(registry().mutex);
  const auto it = registry().sessions.find(session_);
  // A new session may have been made at the same address before this one's state went.
  if (it != registry().sessions.end() && it->second == this) registry().sessions.erase(it);
}

// ---- crypto provider --------------------------------------------------------------------------

std::string_view CryptoProviderError::variant_name() const {
  return kind == Kind::NoInitialCipherSuite ? "CryptoProviderNoInitialCipherSuite" : "CryptoProviderIncompatible";
}

std::string_view CryptoProviderError::message() const {
  if (kind == Kind::NoInitialCipherSuite) {
    return "The configured crypto provider is missing support for TLS13_AES_128_GCM_SHA256, which is required for "
           "QUIC initial packets.";
  }
  return "The configured crypto provider is incompatible with zevo and QUIC encryption";
}

// Order matters: GnuTLS applies the keywords from left to right, so the identity part at the end
// removes versions, certificate types and signature schemes that the provider's string enabled.
std::string session_priority(const CryptoProvider& provider) {
  return provider.priority + std::string(identity_priority);
}

namespace {

// What the two public checks need to know about a priority string, gathered in one pass.
struct SuiteScan {
  bool any_tls13 = false;
  bool aes_128_gcm_sha256 = false;
};

std::expected<SuiteScan, CryptoProviderError> scan_suites(const CryptoProvider& provider) {
  gnutls_priority_t priority = nullptr;
  const char* error_position = nullptr;
  const auto text = session_priority(provider);
  const int rc = gnutls_priority_init2(&priority, text.c_str(), &error_position, 0);
  if (rc < 0) {
    return std::unexpected(CryptoProviderError{CryptoProviderError::Kind::Incompatible,
                                               std::string(error_text(rc)) + " at " +
                                                   (error_position ? error_position : "?")});
  }
  SuiteScan scan;
  for (unsigned i = 0;; ++i) {
    unsigned suite = 0;
    const int got = gnutls_priority_get_cipher_suite_index(priority, i, &suite);
    if (got == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    // Some indices stand for combinations that GnuTLS does not implement. They give another error
    // and are skipped; the end of the list is the one code handled above.
    if (got < 0) continue;
    unsigned char id[2];
    gnutls_protocol_t min_version = GNUTLS_VERSION_UNKNOWN;
    if (gnutls_cipher_suite_info(suite, id, nullptr, nullptr, nullptr, &min_version) == nullptr) continue;
    // TLS 1.3 suites have 0x13 as their first byte, and 0x13 0x01 is TLS_AES_128_GCM_SHA256.
    if (id[0] == 0x13) {
      scan.any_tls13 = true;
      if (id[1] == 0x01) scan.aes_128_gcm_sha256 = true;
    }
  }
  gnutls_priority_deinit(priority);
  return scan;
}

}  // namespace

// A string that GnuTLS refuses also gives false, as the scan is then an error. Use
// check_crypto_provider to learn which of the two it was.
bool offers_tls13_cipher_suite(const CryptoProvider& provider) {
  const auto scan = scan_suites(provider);
  return scan && scan->any_tls13;
}

// Goes from the general failure to the specific one. A refused string or one with no TLS 1.3 suite
// is Incompatible; a string that leaves AES-256-GCM alone passes both tests and ends as
// NoInitialCipherSuite.
std::expected<void, CryptoProviderError> check_crypto_provider(const CryptoProvider& provider) {
  const auto scan = scan_suites(provider);
  if (!scan) return std::unexpected(scan.error());
  if (!scan->any_tls13) {
    return std::unexpected(CryptoProviderError{CryptoProviderError::Kind::Incompatible, "no TLS 1.3 cipher suite"});
  }
  if (!scan->aes_128_gcm_sha256) {
    return std::unexpected(CryptoProviderError{CryptoProviderError::Kind::NoInitialCipherSuite, {}});
  }
  return {};
}

// ---- certified key ----------------------------------------------------------------------------

CertifiedKey::CertifiedKey(const SecretKey& key)
    : signing_key_(key), certificate_(subject_public_key_info(key.public_key())) {}

// The body runs before the members are destroyed, so signing_key_ still exists while the
// credentials that point to it are freed. credentials_ is null when create failed at the
// allocation.
CertifiedKey::~CertifiedKey() {
  if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
}

// Builds the credentials in steps. Until the last step succeeds, pcert and privkey are local and
// each failure path frees those made so far; the credentials are freed by the destructor when
// certified goes out of scope.
std::expected<std::shared_ptr<const CertifiedKey>, TlsSetupError> CertifiedKey::create(const SecretKey& key) {
  // Plain new, because the constructor is private and make_shared could not reach it.
  std::shared_ptr<CertifiedKey> certified(new CertifiedKey(key));
  auto fail = [](int rc, std::string_view what) {
    return std::unexpected(TlsSetupError{rc, std::string(what) + ": " + std::string(error_text(rc))});
  };
  int rc = gnutls_certificate_allocate_credentials(&certified->credentials_);
  if (rc < 0) return fail(rc, "allocating credentials");

  gnutls_pcert_st pcert;
  const auto der = datum(certified->certificate_);
  rc = gnutls_pcert_import_rawpk_raw(&pcert, &der, GNUTLS_X509_FMT_DER, 0, 0);
  if (rc < 0) return fail(rc, "importing the raw public key");

  gnutls_privkey_t privkey = nullptr;
  rc = gnutls_privkey_init(&privkey);
  if (rc < 0) {
    gnutls_pcert_deinit(&pcert);
    return fail(rc, "making the signing key");
  }
  // GnuTLS stores the address of signing_key_ and passes it to sign_data as userdata. The address
  // stays good because the object lives on the heap and cannot be copied. The null function after
  // sign_data leaves decryption unsupported.
  rc = gnutls_privkey_import_ext4(privkey, const_cast<ZevoSecretKey*>(&certified->signing_key_), sign_data, nullptr,
                                  nullptr, nullptr, ed25519_external_key_info, 0);
  if (rc < 0) {
    gnutls_privkey_deinit(privkey);
    gnutls_pcert_deinit(&pcert);
    return fail(rc, "making the signing key");
  }
  // On success the credentials own both the certificate's contents and the key.
  rc = gnutls_certificate_set_key(certified->credentials_, nullptr, 0, &pcert, 1, privkey);
  if (rc < 0) {
    gnutls_privkey_deinit(privkey);
    gnutls_pcert_deinit(&pcert);
    return fail(rc, "setting the certified key");
  }
  return certified;
}

// ---- sessions -----------------------------------------------------------------------------------

std::expected<SessionHandle, TlsSetupError> configure_session(gnutls_session_t session, const IdentityConfig& config,
                                                              Role role, std::string_view server_name) {
  auto fail = [](int rc, std::string_view what) {
    return std::unexpected(TlsSetupError{rc, std::string(what) + ": " + std::string(error_text(rc))});
  };
  // Checked before anything is set, since config.key is dereferenced below.
  if (!config.key) return std::unexpected(TlsSetupError{GNUTLS_E_INVALID_REQUEST, "no certified key"});
  const auto priority = session_priority(config.provider);
  const char* error_position = nullptr;
  int rc = gnutls_priority_set_direct(session, priority.c_str(), &error_position);
  if (rc < 0) return fail(rc, "setting priorities");
  rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, config.key->credentials());
  if (rc < 0) return fail(rc, "setting credentials");
  // GnuTLS servers do not ask for a client certificate by default. REQUIRE makes the handshake
  // fail when the dialer sends none, so a full handshake cannot end without a peer key.
  if (role == Role::Acceptor) gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);

  if (!config.alpn.empty()) {
    std::vector<gnutls_datum_t> protocols;
    for (const auto& p : config.alpn) {
      protocols.push_back(datum(std::span(reinterpret_cast<const std::uint8_t*>(p.data()), p.size())));
    }
    // The datums point into config.alpn's strings, which outlive this call. MANDATORY fails the
    // handshake when the two sides share no protocol, where the default would go on without one.
    rc = gnutls_alpn_set_protocols(session, protocols.data(), static_cast<unsigned>(protocols.size()),
                                   GNUTLS_ALPN_MANDATORY);
    if (rc < 0) return fail(rc, "setting application protocols");
  }
  gnutls_session_set_keylog_function(session, config.keylog ? keylog_to_file : keylog_nothing);

  // An acceptor without a ticket key issues no tickets, so its dialers make a full handshake each
  // time.
  if (role == Role::Acceptor && config.ticket_key) {
    rc = gnutls_session_ticket_enable_server(session, &config.ticket_key->datum());
    if (rc < 0) return fail(rc, "enabling session tickets");
    gnutls_record_set_max_early_data_size(session, max_early_data_size);
  }
  // Stays null for an acceptor, which also keeps handshake_hook from storing tickets there.
  std::shared_ptr<SessionCache> cache = role == Role::Dialer ? config.session_cache : nullptr;
  // take removes the ticket even if the handshake later fails, so it is not offered twice. The
  // result of gnutls_session_set_data is ignored: a ticket that GnuTLS rejects costs the
  // resumption and not the connection.
  if (cache && !server_name.empty()) {
    // Only a ticket from a server that proved this very name is offered; a resumed handshake
    // carries no certificate, so this is what keeps the dialer's check in force.
    if (auto ticket = cache->take(server_name)) {
      (void)gnutls_session_set_data(session, ticket->data(), ticket->size());
    }
  }

  auto identity = std::make_shared<SessionIdentity>(session, role, std::string(server_name), std::move(cache));
  {
    std::lock_guard lock(registry().mutex);
    // Assignment and not insertion: a stale entry left at a reused session address must be
    // replaced. No step after this can fail, so an error return never leaves an entry behind.
    registry().sessions[session] = identity.get();
  }
  gnutls_session_set_verify_function(session, verify_peer);
  gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_ANY, GNUTLS_HOOK_BOTH, handshake_hook);
  return identity;
}

// Gives none at each point where the key is missing or malformed, so a caller must treat none as
// an unidentified peer.
std::optional<EndpointId> peer_endpoint_id(gnutls_session_t session) {
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) return std::nullopt;
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count == 0) return std::nullopt;
  const auto key = parse_subject_public_key_info(std::span<const std::uint8_t>(certs[0].data, certs[0].size));
  if (!key) return std::nullopt;
  const auto id = PublicKey::from_bytes(*key);
  if (!id) return std::nullopt;
  return *id;
}

// None means either that no failure was recorded or that the session is not registered. Ask while
// the SessionHandle is still held, as the failure goes with it.
std::optional<TlsVerifyError> verify_failure(gnutls_session_t session) {
  SessionIdentity* identity = find_identity(session);
  if (identity == nullptr) return std::nullopt;
  std::lock_guard lock(identity->mutex_);
  return identity->failure_;
}

}  // namespace zevo::tls
