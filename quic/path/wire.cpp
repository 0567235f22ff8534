/*
 * Converts control messages to and from their wire bytes and tells control packets from QUIC ones
 * by their leading bytes. On receipt, classify looks at the raw datagram, read_header takes the
 * type, key id and sequence number, and decode_body reads the plaintext body strictly, refusing
 * leftover bytes, non-zero padding and repeated addresses. On sending, write_header and
 * encode_body produce the bytes, while body_size and packet_size predict lengths without encoding
 * and so must change together with encode_body. Addresses pass through wire_form in both
 * directions, which gives an endpoint one form on both sides. Nothing here encrypts or
 * authenticates.
 */
#include "quic/path/wire.hpp"

#include <algorithm>
#include <cstring>

#include "quic/path/constants.hpp"

namespace quorvel::quic::path {

namespace {

constexpr std::size_t kProbeBody = 16;
// What remains of the smallest probe packet for the body once header and tag are taken off.
constexpr std::size_t kMinProbeBody = kMinProbePacket - kHeaderSize - kTagSize;

// A cursor over borrowed bytes: the buffer must outlive the reader and the spans it hands out.
// Reads are bounds-checked and report failure by returning false.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
  std::size_t left() const { return b_.size() - pos_; }
  bool take(std::size_t n, std::span<const std::uint8_t>& out) {
    // A failed take moves nothing and leaves `out` as it was. Since pos_ never passes the end, the
    // subtraction in left() cannot wrap.
    if (left() < n) return false;
    out = b_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  template <class T>
  bool uint(T& v) {
    std::span<const std::uint8_t> s;
    if (!take(sizeof(T), s)) return false;
    v = 0;
    // Big-endian: each step shifts the earlier bytes up and adds the next one, so 0x0F 0xA0 gives
    // 0x0FA0, port 4000. The cast is needed because small types are widened to int by the shift.
    for (auto byte : s) v = static_cast<T>((v << 8) | byte);
    return true;
  }
  std::span<const std::uint8_t> rest() const { return b_.subspan(pos_); }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

class Writer {
 public:
  template <class T>
  void uint(T v) {
    // Most significant byte first, the mirror of Reader::uint. Testing before the decrement lets
    // the unsigned index reach 0 and stop. The width comes from T alone, so the argument's type
    // decides how many bytes go out.
    for (std::size_t i = sizeof(T); i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void bytes(std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
  std::vector<std::uint8_t> out;
};

enum class FamilyRule { AddressRequired, NoneAllowed };

std::expected<std::optional<SocketAddr>, DecodeError> read_address(Reader& r, FamilyRule rule) {
  std::uint8_t family = 0;
  if (!r.uint(family)) return std::unexpected(DecodeError::Truncated);
  if (family == 0) {
    // "No address" is this single byte, with no port after it.
    if (rule == FamilyRule::NoneAllowed) return std::optional<SocketAddr>{};
    return std::unexpected(DecodeError::BadFamily);
  }
  IpAddr ip;
  if (family == 4) {
    std::span<const std::uint8_t> a;
    if (!r.take(4, a)) return std::unexpected(DecodeError::Truncated);
    ip = boost::asio::ip::address_v4(boost::asio::ip::address_v4::bytes_type{a[0], a[1], a[2], a[3]});
  } else if (family == 6) {
    std::span<const std::uint8_t> a;
    if (!r.take(16, a)) return std::unexpected(DecodeError::Truncated);
    boost::asio::ip::address_v6::bytes_type bytes{};
    std::copy(a.begin(), a.end(), bytes.begin());
    ip = boost::asio::ip::address_v6(bytes);
  } else {
    return std::unexpected(DecodeError::BadFamily);
  }
  std::uint16_t port = 0;
  if (!r.uint(port)) return std::unexpected(DecodeError::Truncated);
  if (port == 0) return std::unexpected(DecodeError::ZeroPort);
  return std::optional<SocketAddr>{wire_form(SocketAddr(ip, port))};
}

void write_address(Writer& w, const std::optional<SocketAddr>& maybe) {
  if (!maybe) {
    // The explicit type matters: a plain 0 would be deduced as int and written with the width of
    // an int.
    w.uint<std::uint8_t>(0);
    return;
  }
  const SocketAddr a = wire_form(*maybe);
  if (a.address().is_v4()) {
    w.uint<std::uint8_t>(4);
    auto b = a.address().to_v4().to_bytes();
    w.bytes(b);
  } else {
    w.uint<std::uint8_t>(6);
    auto b = a.address().to_v6().to_bytes();
    w.bytes(b);
  }
  w.uint<std::uint16_t>(a.port());
}

std::size_t address_size(const std::optional<SocketAddr>& a) {
  if (!a) return 1;
  // Family, address and port: 1 + 4 + 2 = 7 or 1 + 16 + 2 = 19. The wire form is measured because
  // write_address writes that one, so a v4-mapped address counts 7.
  return wire_form(*a).address().is_v4() ? 7 : 19;
}

// Count byte and entries.
std::size_t address_list_size(const std::vector<SocketAddr>& addrs) {
  std::size_t n = 1;
  for (const auto& a : addrs) n += address_size(a);
  return n;
}

std::expected<void, DecodeError> expect_end(const Reader& r) {
  if (r.left() != 0) return std::unexpected(DecodeError::TrailingBytes);
  return {};
}

// For the types that may be padded; the padding is whatever the reader has not consumed, so this
// must come after the last field. An empty rest passes.
std::expected<void, DecodeError> expect_zero_padding(const Reader& r) {
  auto rest = r.rest();
  if (std::any_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b != 0; }))
    return std::unexpected(DecodeError::NonZeroPadding);
  return {};
}

// The list has to be the last field of its body, because the end of the input is checked here and
// the callers do not repeat it. A count of 0 gives an empty list, not an error.
std::expected<std::vector<SocketAddr>, DecodeError> read_address_list(Reader& r) {
  std::uint8_t count = 0;
  if (!r.uint(count)) return std::unexpected(DecodeError::Truncated);
  // Checked before space is reserved or any entry is read, which also keeps the linear duplicate
  // search below short.
  if (count > kMaxAddressesPerMessage) return std::unexpected(DecodeError::TooManyAddresses);
  std::vector<SocketAddr> addrs;
  addrs.reserve(count);
  for (std::uint8_t i = 0; i < count; ++i) {
    auto a = read_address(r, FamilyRule::AddressRequired);
    if (!a) return std::unexpected(a.error());
    if (std::find(addrs.begin(), addrs.end(), **a) != addrs.end())
      return std::unexpected(DecodeError::DuplicateAddress);
    addrs.push_back(**a);
  }
  if (auto end = expect_end(r); !end) return std::unexpected(end.error());
  return addrs;
}

void write_address_list(Writer& w, const std::vector<SocketAddr>& addrs) {
  w.uint(static_cast<std::uint8_t>(addrs.size()));
  for (const auto& a : addrs) write_address(w, a);
}

}  // namespace

DatagramClass classify(std::span<const std::uint8_t> d) {
  if (d.empty()) return DatagramClass::Unrecognised;
  // QUIC version 1 sets bit 0x40 in the first byte of its packets, so both short (0x40 and up) and
  // long headers (0xC0 and up) land here. Control packets can share the socket only as long as the
  // first magic byte stays below 0x40.
  if (d[0] >= 0x40) return DatagramClass::Quic;
  // Must come before the magic and version are read, since those reads are not bounds-checked.
  if (d.size() < kMinControlPacket) return DatagramClass::Unrecognised;
  if (!std::equal(kMagic.begin(), kMagic.end(), d.begin())) return DatagramClass::Unrecognised;
  if (d[4] != kVersion) return DatagramClass::Unrecognised;
  return DatagramClass::Control;
}

std::string_view message_type_name(MessageType t) {
  switch (t) {
    case MessageType::Probe:
      return "PROBE";
    case MessageType::ProbeReply:
      return "PROBE_REPLY";
    case MessageType::Status:
      return "STATUS";
    case MessageType::Abandon:
      return "ABANDON";
    case MessageType::Candidates:
      return "CANDIDATES";
    case MessageType::CandidatesAck:
      return "CANDIDATES_ACK";
    case MessageType::Punch:
      return "PUNCH";
    case MessageType::PunchAck:
      return "PUNCH_ACK";
    case MessageType::Observed:
      return "OBSERVED";
  }
  return "UNKNOWN";
}

std::string_view decode_error_name(DecodeError e) {
  switch (e) {
    case DecodeError::Truncated:
      return "truncated";
    case DecodeError::TrailingBytes:
      return "trailing bytes";
    case DecodeError::NonZeroPadding:
      return "non-zero padding";
    case DecodeError::BadFamily:
      return "bad address family";
    case DecodeError::ZeroPort:
      return "port 0";
    case DecodeError::TooManyAddresses:
      return "too many addresses";
    case DecodeError::BadStatus:
      return "bad status";
    case DecodeError::ProbeTooSmall:
      return "probe too small";
    case DecodeError::DuplicateAddress:
      return "duplicate address";
  }
  return "malformed";
}

// Layout: magic in bytes 0 to 3, version in 4, type in 5, key id in 6 to 13 and big-endian
// sequence number in 14 to 21. Magic and version are not looked at, so classify has to run first.
std::optional<Header> read_header(std::span<const std::uint8_t> p) {
  if (p.size() < kHeaderSize) return std::nullopt;
  const std::uint8_t type = p[5];
  // Keeps the cast below within the enumerators, so decode_body gets a type it has a case for.
  if (type < 1 || type > 9) return std::nullopt;
  Header h;
  h.type = static_cast<MessageType>(type);
  std::copy(p.begin() + 6, p.begin() + 14, h.key_id.begin());
  for (std::size_t i = 14; i < 22; ++i) h.seq = (h.seq << 8) | p[i];
  return h;
}

// `out` must have room for the whole header; its size is not checked. These bytes are also the
// associated data of the seal, so they may not change afterwards.
void write_header(const Header& h, std::span<std::uint8_t> out) {
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  out[4] = kVersion;
  out[5] = static_cast<std::uint8_t>(h.type);
  std::copy(h.key_id.begin(), h.key_id.end(), out.begin() + 6);
  for (std::size_t i = 0; i < 8; ++i) out[14 + i] = static_cast<std::uint8_t>(h.seq >> (8 * (7 - i)));
}

// Rests on the alternatives of Message standing in the order of the MessageType values, which
// start at 1: index 0 maps to type 1. Reordering either one alone would send messages under the
// wrong type.
MessageType message_type(const Message& m) { return static_cast<MessageType>(m.index() + 1); }

// Maps v4-mapped v6 to plain v4 and drops the scope id, which has meaning only on the local host
// and has no field on the wire. The port is kept, and applying it twice changes nothing.
SocketAddr wire_form(const SocketAddr& a) {
  const IpAddr ip = a.address();
  if (ip.is_v6()) {
    auto v6 = ip.to_v6();
    if (v6.is_v4_mapped())
      return SocketAddr(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6), a.port());
    if (v6.scope_id() != 0) {
      v6.scope_id(0);
      return SocketAddr(v6, a.port());
    }
  }
  return a;
}

std::expected<Message, DecodeError> decode_body(MessageType type, std::span<const std::uint8_t> body) {
  Reader r(body);
  switch (type) {
    case MessageType::Probe: {
      Probe p;
      if (!r.uint(p.txid) || !r.uint(p.path_tag) || !r.uint(p.rtt_hint_us)) return std::unexpected(DecodeError::Truncated);
      // A body too short for the fields is Truncated; one that holds them but lacks the full
      // padding is ProbeTooSmall.
      if (body.size() < kMinProbeBody) return std::unexpected(DecodeError::ProbeTooSmall);
      if (auto pad = expect_zero_padding(r); !pad) return std::unexpected(pad.error());
      return p;
    }
    case MessageType::ProbeReply: {
      ProbeReply p;
      if (!r.uint(p.txid)) return std::unexpected(DecodeError::Truncated);
      // The observed address is optional in a reply. Once it is read, zeros up to the end count as
      // padding.
      auto a = read_address(r, FamilyRule::NoneAllowed);
      if (!a) return std::unexpected(a.error());
      p.observed = *a;
      if (auto pad = expect_zero_padding(r); !pad) return std::unexpected(pad.error());
      return p;
    }
    case MessageType::Status: {
      StatusMsg s;
      if (!r.uint(s.status) || !r.uint(s.seq)) return std::unexpected(DecodeError::Truncated);
      // The length is judged before the value, so a STATUS that is both too long and out of range
      // reports TrailingBytes.
      if (auto end = expect_end(r); !end) return std::unexpected(end.error());
      if (s.status != 1 && s.status != 2) return std::unexpected(DecodeError::BadStatus);
      return s;
    }
    case MessageType::Abandon: {
      AbandonMsg a;
      if (!r.uint(a.error_code)) return std::unexpected(DecodeError::Truncated);
      if (auto end = expect_end(r); !end) return std::unexpected(end.error());
      return a;
    }
    case MessageType::Candidates: {
      CandidatesMsg c;
      if (!r.uint(c.version)) return std::unexpected(DecodeError::Truncated);
      auto addrs = read_address_list(r);
      if (!addrs) return std::unexpected(addrs.error());
      c.addrs = std::move(*addrs);
      return c;
    }
    case MessageType::CandidatesAck: {
      CandidatesAck a;
      if (!r.uint(a.version)) return std::unexpected(DecodeError::Truncated);
      if (auto end = expect_end(r); !end) return std::unexpected(end.error());
      return a;
    }
    case MessageType::Punch: {
      PunchMsg p;
      if (!r.uint(p.round)) return std::unexpected(DecodeError::Truncated);
      auto addrs = read_address_list(r);
      if (!addrs) return std::unexpected(addrs.error());
      p.addrs = std::move(*addrs);
      return p;
    }
    case MessageType::PunchAck: {
      PunchAck a;
      if (!r.uint(a.round)) return std::unexpected(DecodeError::Truncated);
      if (auto end = expect_end(r); !end) return std::unexpected(end.error());
      return a;
    }
    case MessageType::Observed: {
      auto a = read_address(r, FamilyRule::AddressRequired);
      if (!a) return std::unexpected(a.error());
      if (auto end = expect_end(r); !end) return std::unexpected(end.error());
      return ObservedMsg{**a};
    }
  }
  // Only a type outside the enumerators gets here.
  return std::unexpected(DecodeError::Truncated);
}

// Unpadded lengths, except that a probe counts at its minimum because encode_body never makes it
// shorter. For example, CANDIDATES with two v4 addresses takes 4 for the version, 1 for the count
// and 2 * 7 for the entries, 19 in all.
std::size_t body_size(const Message& m) {
  struct {
    std::size_t operator()(const Probe&) const { return kMinProbeBody; }
    std::size_t operator()(const ProbeReply& p) const { return 8 + address_size(p.observed); }
    std::size_t operator()(const StatusMsg&) const { return 5; }
    std::size_t operator()(const AbandonMsg&) const { return 8; }
    std::size_t operator()(const CandidatesMsg& c) const { return 4 + address_list_size(c.addrs); }
    std::size_t operator()(const CandidatesAck&) const { return 4; }
    std::size_t operator()(const PunchMsg& p) const { return 4 + address_list_size(p.addrs); }
    std::size_t operator()(const PunchAck&) const { return 4; }
    std::size_t operator()(const ObservedMsg& o) const { return address_size(o.addr); }
  } size;
  return std::visit(size, m);
}

// `padded_size` is a length of the body, not of the packet, and a lower bound: a longer body is
// never cut.
std::vector<std::uint8_t> encode_body(const Message& m, std::size_t padded_size) {
  Writer w;
  struct Visitor {
    Writer& w;
    void operator()(const Probe& p) const {
      w.uint(p.txid);
      w.uint(p.path_tag);
      w.uint(p.rtt_hint_us);
    }
    void operator()(const ProbeReply& p) const {
      w.uint(p.txid);
      write_address(w, p.observed);
    }
    void operator()(const StatusMsg& s) const {
      w.uint(s.status);
      w.uint(s.seq);
    }
    void operator()(const AbandonMsg& a) const { w.uint(a.error_code); }
    void operator()(const CandidatesMsg& c) const {
      w.uint(c.version);
      write_address_list(w, c.addrs);
    }
    void operator()(const CandidatesAck& a) const { w.uint(a.version); }
    void operator()(const PunchMsg& p) const {
      w.uint(p.round);
      write_address_list(w, p.addrs);
    }
    void operator()(const PunchAck& a) const { w.uint(a.round); }
    void operator()(const ObservedMsg& o) const { write_address(w, o.addr); }
  };
  std::visit(Visitor{w}, m);
  // The other types ignore the requested size, because decode_body would refuse their padding as
  // trailing bytes.
  const bool paddable = std::holds_alternative<Probe>(m) || std::holds_alternative<ProbeReply>(m);
  std::size_t target = std::holds_alternative<Probe>(m) ? std::max(padded_size, kMinProbeBody) : padded_size;
  if (paddable && w.out.size() < target) w.out.resize(target, 0);
  static_assert(kProbeBody <= kMinProbeBody);
  // The move is needed because a member of a local object is not moved implicitly; without it the
  // buffer would be copied.
  return std::move(w.out);
}

// Takes `pad_to` as a whole packet size, unlike encode_body, and converts it to a body size. The
// paddable types must be the same as there: a STATUS is header, 5 bytes and tag whatever `pad_to`
// says.
std::size_t packet_size(const Message& m, std::size_t pad_to) {
  const bool paddable = std::holds_alternative<Probe>(m) || std::holds_alternative<ProbeReply>(m);
  std::size_t body = body_size(m);
  if (paddable) body = std::max(body, body_size_for_packet(pad_to));
  return kHeaderSize + body + kTagSize;
}

}  // namespace quorvel::quic::path
