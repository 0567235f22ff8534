/*
 * Creates a small test PKI in a directory and loads its server half into a TLS context.
 * ensure_test_certs makes a self-signed CA if its certificate or key is missing, then a server
 * certificate signed by that CA, and reuses what is already there. Clients can therefore go on
 * trusting the same ca.pem across runs. make_cert builds both kinds of certificate, write_pem and
 * the readers move them to and from disk, and make_server_tls_context takes the resulting paths.
 * OpenSSL objects are held in unique_ptrs, so the early error returns release them.
 */
#include "testing/relay/src/test_certs.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <boost/asio/ip/address.hpp>
#include <cstdio>
#include <fstream>
#include <memory>

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Reports the oldest queued OpenSSL error and then empties the queue, so that leftovers do not
// show up in the message of a later, unrelated failure. With an empty queue the text is just
// `what`.
std::string openssl_error(std::string_view what) {
  std::string text(what);
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

std::expected<Pkey, std::string> make_key() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(openssl_error("generating an EC key"));
  return key;
}

// The context gives OpenSSL the two certificates that some values are computed from: "hash"
// digests the subject's public key, and "keyid:always" copies the issuer's key identifier. The
// public key has to be set before this is called.
bool add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked.
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `common_name`, signed by `issuer_key` (self-signed when
// `issuer` is null).
std::expected<Cert, std::string> make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer,
                                           EVP_PKEY* issuer_key, bool is_ca, const std::string& alt_names) {
  Cert cert(X509_new());
  if (!cert) return std::unexpected(openssl_error("X509_new"));
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // A set top bit would make DER put a zero byte in front to keep the number positive; clearing it
  // keeps the serial within 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* serial_number = BN_bin2bn(serial, sizeof serial, nullptr);
  // Writes into the serial number the certificate already owns, so only the BIGNUM needs freeing.
  BN_to_ASN1_INTEGER(serial_number, X509_get_serialNumber(cert.get()));
  BN_free(serial_number);
  // An hour back, for clocks of namespaces and processes that disagree slightly.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // A self-signed certificate is its own signer. Its subject name has to be filled in by now,
  // because the next step copies it as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // The CA gets this identifier too, and the server certificate's authority key identifier is
  // later taken from it. From here on the first failure makes `ok` false and skips the remaining
  // extensions.
  bool ok = add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) ok = ok && add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (is_ca) {
    ok = ok && add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    ok = ok && add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    ok = ok && add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);
  }
  if (!ok) return std::unexpected(openssl_error("adding certificate extensions"));
  // Signing comes last because the signature covers all the fields and extensions set above.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return std::unexpected(openssl_error("signing"));
  return cert;
}

// Writes one object per call: the certificate if there is one, otherwise the key. The umask
// belongs to the whole process, so it is changed only around the open: 077 creates a key file with
// mode 0600, 022 a certificate with 0644.
std::expected<void, std::string> write_pem(const fs::path& path, X509* cert, EVP_PKEY* key) {
  const std::string text = path.string();
  // The key file is private from its creation on, not after a later chmod.
  const mode_t old_mask = ::umask(key != nullptr ? 077 : 022);
  Bio out(BIO_new_file(text.c_str(), "w"));
  ::umask(old_mask);
  if (!out) return std::unexpected(openssl_error("opening " + text));
  const bool ok = cert != nullptr
                      ? PEM_write_bio_X509(out.get(), cert) == 1
                      : PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (!ok) return std::unexpected(openssl_error("writing " + text));
  return {};
}

std::expected<Pkey, std::string> read_key(const fs::path& path) {
  Bio in(BIO_new_file(path.string().c_str(), "r"));
  if (!in) return std::unexpected(openssl_error("opening " + path.string()));
  Pkey key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  if (!key) return std::unexpected(openssl_error("reading " + path.string()));
  return key;
}

std::expected<Cert, std::string> read_cert(const fs::path& path) {
  Bio in(BIO_new_file(path.string().c_str(), "r"));
  if (!in) return std::unexpected(openssl_error("opening " + path.string()));
  Cert cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  if (!cert) return std::unexpected(openssl_error("reading " + path.string()));
  return cert;
}

std::string alt_names_of(const std::vector<std::string>& names) {
  std::string text = "DNS:localhost,IP:127.0.0.1,IP:::1";
  for (const std::string& name : names) {
    boost::system::error_code error;
    // Used only as a test: whatever does not parse as an IPv4 or IPv6 address is entered as a DNS
    // name.
    boost::asio::ip::make_address(name, error);
    text += error ? ",DNS:" : ",IP:";
    text += name;
  }
  return text;
}

}  // namespace

std::expected<TestCertFiles, std::string> ensure_test_certs(const fs::path& dir,
                                                            const std::vector<std::string>& names) {
  std::error_code fs_error;
  fs::create_directories(dir, fs_error);
  if (fs_error) return std::unexpected("creating " + dir.string() + ": " + fs_error.message());
  TestCertFiles files{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const fs::path ca_key_path = dir / "ca.key";

  // Both halves are needed to sign, so if either is missing a new pair is made.
  if (!fs::exists(files.ca_cert) || !fs::exists(ca_key_path)) {
    auto key = make_key();
    if (!key) return std::unexpected(key.error());
    auto cert = make_cert(key->get(), "Quorvel test CA", nullptr, key->get(), true, "");
    if (!cert) return std::unexpected(cert.error());
    if (auto written = write_pem(ca_key_path, nullptr, key->get()); !written) return std::unexpected(written.error());
    if (auto written = write_pem(files.ca_cert, cert->get(), nullptr); !written)
      return std::unexpected(written.error());
  }
  // An existing server pair is returned as it is; `names` only shapes a certificate that is
  // generated below.
  if (fs::exists(files.server_cert) && fs::exists(files.server_key)) return files;

  // Read back from disk even when the CA was made just above, so first and later runs take the
  // same path.
  auto ca_key = read_key(ca_key_path);
  if (!ca_key) return std::unexpected(ca_key.error());
  auto ca_cert = read_cert(files.ca_cert);
  if (!ca_cert) return std::unexpected(ca_cert.error());
  auto key = make_key();
  if (!key) return std::unexpected(key.error());
  auto cert = make_cert(key->get(), "Quorvel test server", ca_cert->get(), ca_key->get(), false, alt_names_of(names));
  if (!cert) return std::unexpected(cert.error());
  if (auto written = write_pem(files.server_key, nullptr, key->get()); !written)
    return std::unexpected(written.error());
  if (auto written = write_pem(files.server_cert, cert->get(), nullptr); !written)
    return std::unexpected(written.error());
  return files;
}

// Setup stops at the first error, and the message carries that error's text. With the older
// protocols switched off, TLS 1.2 is the lowest version left.
std::expected<boost::asio::ssl::context, std::string> make_server_tls_context(const TestCertFiles& files) {
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_server);
  boost::system::error_code error;
  context.set_options(boost::asio::ssl::context::no_sslv2 | boost::asio::ssl::context::no_sslv3 |
                          boost::asio::ssl::context::no_tlsv1 | boost::asio::ssl::context::no_tlsv1_1,
                      error);
  if (!error) context.use_certificate_chain_file(files.server_cert.string(), error);
  // Loaded after the certificate, so that OpenSSL can check that the key belongs to it and fail
  // here instead of in a handshake.
  if (!error) context.use_private_key_file(files.server_key.string(), boost::asio::ssl::context::pem, error);
  if (error) return std::unexpected("loading the server certificate: " + error.message());
  return context;
}

}  // namespace quorvel::testing
