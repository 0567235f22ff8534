// The remote's id from the certificates it presented.
#include <gtest/gtest.h>

#include <mutex>

#include "rt/log.hpp"
#include "zevo/src/endpoint/endpoint.hpp"
#include "zevo/src/tls/spki.hpp"

namespace zevo {
namespace {

using Cert = std::vector<std::uint8_t>;

// Copies the fixed-size encoding into a vector, the form in which the certificates are passed to
// the check.
Cert spki_of(const PublicKey& key) {
  auto a = tls::subject_public_key_info(key);
  return Cert(a.begin(), a.end());
}

// Each malformed key is derived from the good one by changing a single property, so a refusal can
// be put down to that property.
TEST(RemoteId, OnlyOneEd25519KeyOfAValidPointNamesTheRemote) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(4);
  const auto key = SecretKey::from_bytes(seed).public_key();
  const Cert good = spki_of(key);
  Cert other_algorithm = good;
  other_algorithm[8] = 0x71;  // 1.3.101.113, Ed448's arc
  // Both DER lengths shrink along with the dropped byte, so the encoding stays well formed and
  // only the key size is wrong. The outer length goes from 42 to 41, and the bit string from 33 to
  // 32, which counts its unused-bits byte plus 31 key bytes.
  Cert short_key(good.begin(), good.end() - 1);
  short_key[1] = 0x29;   // outer length
  short_key[10] = 0x20;  // bit string of 31 key bytes
  Cert not_a_point = good;
  // y = 2 has no x on the curve.
  std::fill(not_a_point.begin() + 12, not_a_point.end(), 0);
  // The key starts at offset 12 and is little-endian, so a 2 here followed by zeros encodes y = 2.
  not_a_point[12] = 2;

  std::mutex mutex;
  std::vector<std::string> lines;
  // The most verbose level, so that the rows expecting silence would also catch a low-level line.
  quorvel::rt::set_log_filter("zevo=trace");
  quorvel::rt::set_log_output([&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  struct Case {
    const char* name;
    std::vector<Cert> certs;
    bool named;
    const char* warning;  // empty: no log line
  };
  const Case cases[] = {
      {"one good key", {good}, true, ""},
      {"none", {}, false, "no peer certificate found"},
      {"two keys", {good, good}, false, "expected a single peer certificate, but 2 found"},
      {"another algorithm", {other_algorithm}, false, ""},
      {"a 31-byte key", {short_key}, false, ""},
      {"not a curve point", {not_a_point}, false, ""},
      {"empty certificate", {Cert{}}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The lock ends with this block, before the call under test: the sink takes the same
      // non-recursive mutex when a line is logged.
      std::lock_guard lock(mutex);
      lines.clear();
    }
    auto id = remote_id_from_certificates(c.certs);
    EXPECT_EQ(id.has_value(), c.named);
    if (id) {
      EXPECT_EQ(*id, key);
    }
    std::lock_guard lock(mutex);
    if (*c.warning) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(c.warning), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("zevo::endpoint::connection"), std::string::npos) << lines[0];
    } else {
      // The streamed front() is evaluated only when the expectation fails, and then there is a
      // first line.
      EXPECT_TRUE(lines.empty()) << lines.front();
    }
  }
  quorvel::rt::set_log_output({});
  quorvel::rt::set_log_filter("off");
}

}  // namespace
}  // namespace zevo
