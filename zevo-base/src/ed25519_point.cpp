/*
 * Tests 32-byte Ed25519 encodings of points and scalars. Only is_valid_point() uses the field
 * arithmetic modulo p = 2^255 - 19: it loads y, forms u and v, and raises their product to (p - 1)
 * / 2. The other three checks compare bytes directly. In the field code add(), sub() and mul() end
 * in carry(), so their results can feed any further operation. The only lazily built state is the
 * constant in curve_d().
 */
#include "zevo-base/src/ed25519_point.hpp"

#include <cstring>

namespace zevo::ed25519 {

namespace {

// __extension__ keeps GCC and Clang from warning about this non-ISO type in pedantic mode.
__extension__ typedef unsigned __int128 u128;

constexpr std::uint64_t mask51 = (std::uint64_t{1} << 51) - 1;

// An element of GF(2^255 - 19) in five 51-bit limbs, not necessarily reduced.
struct Fe {
  // The value is the sum of v[i] * 2^(51 * i); the 13 spare bits of each word take carries until
  // carry() runs.
  std::uint64_t v[5];
};

// Reads 8 bytes as little-endian whatever the host's byte order or alignment.
std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t x = 0;
  for (int i = 7; i >= 0; --i) x = (x << 8) | p[i];
  return x;
}

Fe from_bytes(std::span<const std::uint8_t, 32> s) {
  // Limbs start at bits 0, 51, 102, 153 and 204. Bit 51 is bit 3 of byte 6 (48 + 3), hence the
  // offset 6 and shift 3. The last load ends at byte 31, and its mask drops bit 255, the sign of
  // x.
  return Fe{{load64(s.data()) & mask51, (load64(s.data() + 6) >> 3) & mask51, (load64(s.data() + 12) >> 6) & mask51,
             (load64(s.data() + 19) >> 1) & mask51, (load64(s.data() + 24) >> 12) & mask51}};
}

Fe from_small(std::uint64_t n) { return Fe{{n, 0, 0, 0, 0}}; }

// Moves excess bits upward; what leaves the top limb returns to limb 0 times 19, because 2^255 =
// 19 modulo p. One round can leave limb 0 above 51 bits. In the second, a carry out of the top
// needs limb 0 to have overflowed first, leaving it small, so all limbs end below 2^51.
void carry(Fe& a) {
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) {
      a.v[i + 1] += a.v[i] >> 51;
      a.v[i] &= mask51;
    }
    a.v[0] += 19 * (a.v[4] >> 51);
    a.v[4] &= mask51;
  }
}

Fe add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  carry(r);
  return r;
}

// a - b computed as a + 4p - b so no limb goes negative; inputs have carried limbs.
Fe sub(const Fe& a, const Fe& b) {
  // p has limb 0 equal to 2^51 - 19, which is mask51 - 18, and its other limbs equal to mask51.
  // Adding 4p leaves the value unchanged modulo p.
  static constexpr std::uint64_t four_p0 = 4 * (mask51 - 18);
  static constexpr std::uint64_t four_pi = 4 * mask51;
  Fe r;
  r.v[0] = a.v[0] + four_p0 - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + four_pi - b.v[i];
  carry(r);
  return r;
}

Fe mul(const Fe& a, const Fe& b) {
  const auto* x = a.v;
  const auto* y = b.v;
  // Products whose limb indexes sum to 5 or more pass 2^255 and wrap to the low limbs times 19:
  // x[1] * y[4] has weight 2^255 and lands in r0 as 19 * x[1] * y[4].
  const std::uint64_t y1 = 19 * y[1], y2 = 19 * y[2], y3 = 19 * y[3], y4 = 19 * y[4];
  u128 r0 = (u128)x[0] * y[0] + (u128)x[1] * y4 + (u128)x[2] * y3 + (u128)x[3] * y2 + (u128)x[4] * y1;
  u128 r1 = (u128)x[0] * y[1] + (u128)x[1] * y[0] + (u128)x[2] * y4 + (u128)x[3] * y3 + (u128)x[4] * y2;
  u128 r2 = (u128)x[0] * y[2] + (u128)x[1] * y[1] + (u128)x[2] * y[0] + (u128)x[3] * y4 + (u128)x[4] * y3;
  u128 r3 = (u128)x[0] * y[3] + (u128)x[1] * y[2] + (u128)x[2] * y[1] + (u128)x[3] * y[0] + (u128)x[4] * y4;
  u128 r4 = (u128)x[0] * y[4] + (u128)x[1] * y[3] + (u128)x[2] * y[2] + (u128)x[3] * y[1] + (u128)x[4] * y[0];
  // Carries are moved in 128 bits before narrowing, since each sum can far exceed 64 bits.
  r1 += r0 >> 51;
  r2 += r1 >> 51;
  r3 += r2 >> 51;
  r4 += r3 >> 51;
  Fe r{{static_cast<std::uint64_t>(r0) & mask51, static_cast<std::uint64_t>(r1) & mask51,
        static_cast<std::uint64_t>(r2) & mask51, static_cast<std::uint64_t>(r3) & mask51,
        static_cast<std::uint64_t>(r4) & mask51}};
  // With limbs below 2^51, r4 >> 51 stays near 5 * 2^51, so 19 times it still fits in 64 bits.
  r.v[0] += 19 * static_cast<std::uint64_t>(r4 >> 51);
  carry(r);
  return r;
}

// a^e for a little-endian 256-bit exponent.
Fe pow(const Fe& a, const std::array<std::uint8_t, 32>& e) {
  Fe r = from_small(1);
  // Square-and-multiply from the top bit: exponent 5 (101) goes 1, a, a^2, then a^4 * a = a^5.
  // Leading zero bits only square 1.
  for (int bit = 255; bit >= 0; --bit) {
    r = mul(r, r);
    if ((e[bit / 8] >> (bit % 8)) & 1) r = mul(r, a);
  }
  return r;
}

// Fully reduced little-endian limbs, so equal elements compare equal.
Fe canonical(Fe a) {
  carry(a);
  // After carry() the value is below 2^255, so at most one p has to come off. It is at least p
  // only if the upper four limbs are full and limb 0 reaches 2^51 - 19, which leaves a result of 0
  // to 18.
  const bool at_least_p = a.v[4] == mask51 && a.v[3] == mask51 && a.v[2] == mask51 && a.v[1] == mask51 &&
                          a.v[0] >= mask51 - 18;
  if (at_least_p) {
    a.v[0] -= mask51 - 18;
    a.v[1] = a.v[2] = a.v[3] = a.v[4] = 0;
  }
  return a;
}

// Limbs can be compared only after reduction, since 0 and p are the same element.
bool equals(const Fe& a, const Fe& b) {
  const Fe x = canonical(a), y = canonical(b);
  return std::memcmp(x.v, y.v, sizeof x.v) == 0;
}

// (p - 2), the exponent of inversion, and (p - 1) / 2, Euler's criterion.
constexpr std::array<std::uint8_t, 32> p_minus_2 = {0xeb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
constexpr std::array<std::uint8_t, 32> half_p_minus_1 = {
    0xf6, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x3f};

// d = -121665 / 121666, computed rather than typed in.
const Fe& curve_d() {
  // By Fermat, x^(p - 2) is the inverse of a non-zero x, so this product is the division.
  static const Fe d = mul(sub(from_small(0), from_small(121665)), pow(from_small(121666), p_minus_2));
  return d;
}

// Low 255 bits of the y-coordinates of the small-order points (x's sign is ignored):
// 0 and its non-canonical alias p (order 4), 1 and p + 1 (order 1), p - 1 (order 2),
// and the two y values of the points of order 8.
constexpr std::array<std::array<std::uint8_t, 32>, 7> small_order_y = {{
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
}};

}  // namespace

// The extern declaration in the header gives this constant external linkage, which a
// namespace-scope const would otherwise lack.
const std::array<std::uint8_t, 32> group_order = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

bool is_valid_point(std::span<const std::uint8_t, 32> encoding) {
  // A y of p or more is not refused; the arithmetic simply treats it modulo p.
  const Fe y = from_bytes(encoding);
  const Fe y2 = mul(y, y);
  const Fe one = from_small(1);
  const Fe u = sub(y2, one);
  const Fe v = add(mul(curve_d(), y2), one);
  // u / v is a square exactly when u·v is (v is never zero because d is not a square).
  const Fe legendre = pow(mul(u, v), half_p_minus_1);
  // Zero arises when y is 1 or -1, where x = 0 is a valid root.
  return equals(legendre, one) || equals(legendre, from_small(0));
}

bool has_small_order(std::span<const std::uint8_t, 32> encoding) {
  for (const auto& y : small_order_y) {
    // Byte 31 is compared apart with its sign bit masked, so a last byte of 0xff matches an entry
    // ending in 0x7f.
    if (std::memcmp(y.data(), encoding.data(), 31) == 0 && y[31] == (encoding[31] & 0x7f)) return true;
  }
  return false;
}

bool is_canonical_scalar(std::span<const std::uint8_t, 32> scalar) {
  for (int i = 31; i >= 0; --i) {
    // The most significant differing byte decides: a top byte of 0x0f is accepted at once, 0x11 is
    // refused, and 0x10 moves on to the next byte.
    if (scalar[i] != group_order[i]) return scalar[i] < group_order[i];
  }
  return false;  // equal to L
}

bool is_canonical_point_encoding(std::span<const std::uint8_t, 32> encoding) {
  // y >= p only when bytes 1..30 are 0xff, the top byte (sign masked) is 0x7f and byte 0 >= 0xed.
  if ((encoding[31] & 0x7f) != 0x7f) return true;
  for (int i = 30; i >= 1; --i) {
    if (encoding[i] != 0xff) return true;
  }
  // All higher bits are set here, so byte 0 decides: 0xec is p - 1 and passes, 0xed is p itself
  // and does not.
  return encoding[0] < 0xed;
}

}  // namespace zevo::ed25519
