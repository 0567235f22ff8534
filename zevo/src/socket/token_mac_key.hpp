// The keyed MAC from which the QUIC endpoint derives its stateless-reset tokens: BLAKE3 keyed by 32 random bytes.
#pragma once

#include <array>
#include <cstdint>

#include "quic/config.hpp"

namespace zevo {

class TokenMacKey final : public quorvel::quic::HmacKey {
 public:
  explicit TokenMacKey(const std::array<std::uint8_t, 32>& key) : key_(key) {}
  // A key over fresh random bytes.
  static TokenMacKey random();
  ~TokenMacKey() override;

  std::size_t signature_len() const override { return 32; }
  void sign(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) const override;
  bool verify(std::span<const std::uint8_t> data, std::span<const std::uint8_t> tag) const override;

 private:
  std::array<std::uint8_t, 32> key_;
};

}  // namespace zevo
