#pragma once

// Checks on Ed25519 encodings that libsodium does not expose in the form the identity
// rules need: point validity without the subgroup and small-order refusals, and the
// small-order and canonical-scalar tests of strict verification.

#include <array>
#include <cstdint>
#include <span>

namespace zevo::ed25519 {

// True when the low 255 bits, as y reduced modulo 2^255 - 19 (non-canonical y allowed),
// give an x² = (y² - 1) / (d·y² + 1) that has a square root. The sign bit is ignored.
bool is_valid_point(std::span<const std::uint8_t, 32> encoding);

// True when the encoding names one of the eight points whose eightfold is the identity,
// in any of its encodings (either sign bit, non-canonical y).
bool has_small_order(std::span<const std::uint8_t, 32> encoding);

// True when the little-endian scalar is below the group order L (which implies that the
// top bits are clear).
bool is_canonical_scalar(std::span<const std::uint8_t, 32> scalar);

// True when y (the low 255 bits) is below 2^255 - 19.
bool is_canonical_point_encoding(std::span<const std::uint8_t, 32> encoding);

// The group order L, little-endian.
extern const std::array<std::uint8_t, 32> group_order;

}  // namespace zevo::ed25519
