/*
 * Turns DNS wire bytes into Message values and back. parse_message drives a Reader over the input,
 * and write_message drives a Writer that compresses names against those already written. Parsing
 * expands compressed owner names, and also the names inside the RDATA of the types expand_rdata
 * knows, so that such a Record can be written into another message at other offsets. Steps that
 * can fail return a CodecError, and the first one ends the work without a partial result. The TXT
 * helpers handle RDATA alone, after parsing or before writing.
 */
#include "zevo-dns/src/dns/message.hpp"

#include <map>

namespace zevo::dns {

namespace {

// The two top bits mark a pointer and leave 14 bits for the offset, so 0x3FFF is the furthest
// place a pointer can name.
constexpr std::uint16_t kPointerMask = 0xC000;
constexpr std::size_t kMaxPointerTarget = 0x3FFF;
// Our choice: more pointer hops than any name of 255 bytes can need means a loop.
constexpr int kMaxPointerHops = 128;

// A cursor over borrowed bytes, which must outlive it. Reads check what is left before they touch
// the bytes. left() subtracts without a check, so pos_ must not pass the end, and whoever calls
// seek has to see to that.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
  std::size_t pos() const { return pos_; }
  void seek(std::size_t p) { pos_ = p; }
  std::size_t left() const { return b_.size() - pos_; }

  std::expected<std::uint16_t, CodecError> u16() {
    if (left() < 2) return std::unexpected(CodecError{CodecError::Kind::Truncated, pos_});
    // Network byte order, high byte first: the bytes 01 2C give 300.
    std::uint16_t v = static_cast<std::uint16_t>((b_[pos_] << 8) | b_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  std::expected<std::uint32_t, CodecError> u32() {
    auto hi = u16();
    if (!hi) return std::unexpected(hi.error());
    auto lo = u16();
    if (!lo) return std::unexpected(lo.error());
    return (std::uint32_t{*hi} << 16) | *lo;
  }
  std::expected<std::vector<std::uint8_t>, CodecError> bytes(std::size_t n) {
    if (left() < n) return std::unexpected(CodecError{CodecError::Kind::Truncated, pos_});
    std::vector<std::uint8_t> out(b_.begin() + static_cast<std::ptrdiff_t>(pos_), b_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return out;
  }

  // A name at the current position; pointers may only go backwards (RFC 1035 4.1.4), which rules out loops.
  std::expected<Name, CodecError> name() {
    Name out;
    // at follows the name through its jumps, while pos_ has to end up just after the name's own
    // bytes in the stream.
    std::size_t at = pos_;
    // Starts at 1 for the root byte that ends the name: example.com counts 1 + 8 + 4 = 13.
    std::size_t wire = 1;
    bool jumped = false;
    int hops = 0;
    for (;;) {
      if (at >= b_.size()) return std::unexpected(CodecError{CodecError::Kind::Truncated, at});
      const std::uint8_t len = b_[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= b_.size()) return std::unexpected(CodecError{CodecError::Kind::Truncated, at});
        // The low 14 bits are an offset from the start of the message: C0 0C gives 12, the first
        // byte after the header.
        const std::size_t target = ((len & 0x3F) << 8) | b_[at + 1];
        if (target >= at || ++hops > kMaxPointerHops) return std::unexpected(CodecError{CodecError::Kind::BadPointer, at});
        // In the stream a name ends with its first pointer, so just the first jump sets pos_, to
        // the byte after the pointer.
        if (!jumped) pos_ = at + 2;
        jumped = true;
        at = target;
        continue;
      }
      // The top bits 01 and 10 mark neither a plain label nor a pointer. With them refused, len is
      // at most 63 from here on.
      if ((len & 0xC0) != 0) return std::unexpected(CodecError{CodecError::Kind::BadLabel, at});
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        return out;
      }
      if (at + 1 + len > b_.size()) return std::unexpected(CodecError{CodecError::Kind::Truncated, at});
      wire += 1 + len;
      // This also ends a walk where a pointer leads back to labels that run into the same pointer
      // again: each round adds their length until the name passes 255 bytes.
      if (wire > kMaxName) return std::unexpected(CodecError{CodecError::Kind::NameTooLong, at});
      out.labels.emplace_back(reinterpret_cast<const char*>(b_.data() + at + 1), len);
      at += 1 + len;
    }
  }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

// Writes the name without pointers and without checking lengths; expand_rdata passes names from
// Reader::name, which has already bounded them.
void put_name(std::vector<std::uint8_t>& out, const Name& n) {
  for (const auto& l : n.labels) {
    out.push_back(static_cast<std::uint8_t>(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.push_back(0);
}

// RDATA of the types that hold names, with those names written out whole: a pointer inside RDATA points into the
// message it came in, and means nothing once the record is written anew.
std::expected<std::vector<std::uint8_t>, CodecError> expand_rdata(std::span<const std::uint8_t> message, std::uint16_t type,
                                                                  std::size_t start, std::size_t len) {
  // The layout by type: bytes before the names, number of names, bytes after them. MX starts with
  // a 2-byte preference, and SOA ends with five 32-bit numbers, 20 bytes.
  std::size_t fixed_before = 0, names = 0, fixed_after = 0;
  switch (static_cast<RecordType>(type)) {
    case RecordType::NS:
    case RecordType::CNAME:
    case RecordType::PTR: names = 1; break;
    case RecordType::MX: fixed_before = 2; names = 1; break;
    case RecordType::SOA: names = 2; fixed_after = 20; break;
    // Other types are copied as they stand. start + len must lie inside the message, which
    // read_record has made sure of before the call.
    default: return std::vector<std::uint8_t>(message.begin() + static_cast<std::ptrdiff_t>(start),
                                              message.begin() + static_cast<std::ptrdiff_t>(start + len));
  }
  const std::size_t end = start + len;
  // Without this an MX with 0 or 1 bytes of RDATA would set the cursor past the end of sub.
  if (fixed_before > len) return std::unexpected(CodecError{CodecError::Kind::Truncated, start});
  std::vector<std::uint8_t> out(message.begin() + static_cast<std::ptrdiff_t>(start),
                                message.begin() + static_cast<std::ptrdiff_t>(start + fixed_before));
  // The view stops where the RDATA stops, so a name cannot run on into the next record, but it
  // starts with the message, so that pointers keep their offsets.
  Reader sub(message.first(end));
  sub.seek(start + fixed_before);
  for (std::size_t i = 0; i < names; ++i) {
    auto n = sub.name();
    if (!n) return std::unexpected(n.error());
    put_name(out, *n);
  }
  // Names and trailing bytes must fill the RDATA exactly; too many bytes and too few both count as
  // Truncated. An MX of 4 bytes, a preference and a pointer, ends at start + 4 and passes, though
  // its expanded form may be longer than len.
  if (sub.pos() + fixed_after != end) return std::unexpected(CodecError{CodecError::Kind::Truncated, sub.pos()});
  out.insert(out.end(), message.begin() + static_cast<std::ptrdiff_t>(sub.pos()),
             message.begin() + static_cast<std::ptrdiff_t>(end));
  return out;
}

std::expected<Record, CodecError> read_record(Reader& r, std::span<const std::uint8_t> message) {
  Record rec;
  auto name = r.name();
  if (!name) return std::unexpected(name.error());
  rec.name = std::move(*name);
  auto type = r.u16();
  if (!type) return std::unexpected(type.error());
  auto klass = r.u16();
  if (!klass) return std::unexpected(klass.error());
  auto ttl = r.u32();
  if (!ttl) return std::unexpected(ttl.error());
  auto len = r.u16();
  if (!len) return std::unexpected(len.error());
  const std::size_t start = r.pos();
  // Proves that the RDATA lies inside the message and moves r on to the next record. The copy is
  // dropped, because expand_rdata needs the whole message to follow pointers.
  if (auto skipped = r.bytes(*len); !skipped) return std::unexpected(skipped.error());
  auto data = expand_rdata(message, *type, start, *len);
  if (!data) return std::unexpected(data.error());
  rec.type = *type;
  rec.klass = *klass;
  rec.ttl = *ttl;
  rec.rdata = std::move(*data);
  return rec;
}

// Builds one message. Pointers are offsets into out_, so out_ must start with the first header
// byte, and a Writer must not be used for a second message.
class Writer {
 public:
  explicit Writer(std::size_t reserve) { out_.reserve(reserve); }
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

  std::expected<void, CodecError> name(const Name& n) {
    std::size_t wire = 1;
    for (const auto& l : n.labels) {
      if (l.empty()) return std::unexpected(CodecError{CodecError::Kind::EmptyLabel, out_.size()});
      if (l.size() > kMaxLabel) return std::unexpected(CodecError{CodecError::Kind::BadLabel, out_.size()});
      wire += 1 + l.size();
    }
    if (wire > kMaxName) return std::unexpected(CodecError{CodecError::Kind::NameTooLong, out_.size()});
    for (std::size_t i = 0; i < n.labels.size(); ++i) {
      const std::string suffix = key(n, i);
      if (auto it = offsets_.find(suffix); it != offsets_.end()) {
        u16(static_cast<std::uint16_t>(kPointerMask | it->second));
        return {};
      }
      // Must run before the label is written, while out_.size() is still the place where this
      // suffix starts. A suffix that starts beyond the reach of a pointer is written out but not
      // remembered.
      if (out_.size() <= kMaxPointerTarget) offsets_.emplace(suffix, out_.size());
      out_.push_back(static_cast<std::uint8_t>(n.labels[i].size()));
      bytes({reinterpret_cast<const std::uint8_t*>(n.labels[i].data()), n.labels[i].size()});
    }
    out_.push_back(0);
    return {};
  }

  // Moves the buffer out, so this has to be the last call on a Writer.
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  // Suffixes compare byte for byte: names keep their case, and a pointer must give back the very bytes it
  // stands for (a record's name read back must equal the one written).
  static std::string key(const Name& n, std::size_t from) {
    std::string k;
    for (std::size_t i = from; i < n.labels.size(); ++i) {
      // The length byte keeps the borders between labels in the key; without it the labels ab, c
      // and a, bc would both give abc.
      k.push_back(static_cast<char>(n.labels[i].size()));
      k += n.labels[i];
    }
    return k;
  }
  std::vector<std::uint8_t> out_;
  std::map<std::string, std::size_t> offsets_;
};

std::expected<void, CodecError> write_records(Writer& w, const std::vector<Record>& records) {
  for (const auto& r : records) {
    if (auto ok = w.name(r.name); !ok) return ok;
    w.u16(r.type);
    w.u16(r.klass);
    w.u32(r.ttl);
    // The length field has 16 bits, so longer RDATA is refused before the cast could cut its size.
    if (r.rdata.size() > 0xFFFF) return std::unexpected(CodecError{CodecError::Kind::TooManyRecords, 0});
    w.u16(static_cast<std::uint16_t>(r.rdata.size()));
    w.bytes(r.rdata);
  }
  return {};
}

// ASCII only and independent of the locale, so other bytes of a label have to match exactly.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string CodecError::message() const {
  switch (kind) {
    case Kind::Truncated: return "message ends inside a field";
    case Kind::BadLabel: return "invalid label";
    case Kind::BadPointer: return "invalid compression pointer";
    case Kind::NameTooLong: return "name longer than 255 bytes";
    case Kind::CharacterStringTooLong: return "character string longer than 255 bytes";
    case Kind::EmptyLabel: return "empty label";
    case Kind::TrailingBytes: return "bytes after the last record";
    case Kind::TooManyRecords: return "too many records";
  }
  return "invalid message";
}

std::string CodecError::debug() const {
  // Indexed by the value of kind, so the entries must keep the order of the enum and grow with it.
  static constexpr const char* names[] = {"Truncated", "BadLabel", "BadPointer", "NameTooLong",
                                          "CharacterStringTooLong", "EmptyLabel", "TrailingBytes", "TooManyRecords"};
  return std::string("CodecError { kind: ") + names[static_cast<int>(kind)] + ", offset: " + std::to_string(offset) + " }";
}

// Both the empty string and "." give the root. One trailing dot is dropped, so "a." equals "a",
// while "a.." leaves an empty label and fails. Backslash escapes are not interpreted. Errors carry
// offset 0, as there is no message to point into.
std::expected<Name, CodecError> Name::parse(std::string_view text) {
  Name n;
  if (text == "." || text.empty()) return n;
  if (text.back() == '.') text.remove_suffix(1);
  std::size_t wire = 1;
  while (true) {
    const auto dot = text.find('.');
    const auto label = text.substr(0, dot);
    if (label.empty()) return std::unexpected(CodecError{CodecError::Kind::EmptyLabel, 0});
    if (label.size() > kMaxLabel) return std::unexpected(CodecError{CodecError::Kind::BadLabel, 0});
    wire += 1 + label.size();
    n.labels.emplace_back(label);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (wire > kMaxName) return std::unexpected(CodecError{CodecError::Kind::NameTooLong, 0});
  return n;
}

std::string Name::to_string() const {
  if (labels.empty()) return ".";
  std::string out;
  for (const auto& l : labels) {
    if (!out.empty()) out += '.';
    out += l;
  }
  return out;
}

bool Name::equals_ignore_case(const Name& other) const {
  if (labels.size() != other.labels.size()) return false;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (labels[i].size() != other.labels[i].size()) return false;
    for (std::size_t k = 0; k < labels[i].size(); ++k)
      if (lower(labels[i][k]) != lower(other.labels[i][k])) return false;
  }
  return true;
}

// Reads the header, the questions and the three record sections in wire order with one Reader.
// read_record also gets the full bytes, since pointers count from the start of the message.
std::expected<Message, CodecError> parse_message(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  Message m;
  auto id = r.u16();
  if (!id) return std::unexpected(id.error());
  auto flags = r.u16();
  if (!flags) return std::unexpected(flags.error());
  std::uint16_t counts[4];
  for (auto& c : counts) {
    auto v = r.u16();
    if (!v) return std::unexpected(v.error());
    c = *v;
  }
  m.id = *id;
  m.flags = *flags;
  // A question takes at least 5 bytes and a record 11: counts the rest of the message cannot hold are refused
  // before anything is allocated for them.
  const std::size_t least = std::size_t{counts[0]} * 5 + (std::size_t{counts[1]} + counts[2] + counts[3]) * 11;
  // A 40-byte message that claims 65535 answers would need at least 720885 bytes where 28 are
  // left. Past this check the reserve calls are bounded by the size of the input.
  if (least > r.left()) return std::unexpected(CodecError{CodecError::Kind::TooManyRecords, r.pos()});
  m.questions.reserve(counts[0]);
  for (int i = 0; i < counts[0]; ++i) {
    Question q;
    auto name = r.name();
    if (!name) return std::unexpected(name.error());
    auto type = r.u16();
    if (!type) return std::unexpected(type.error());
    auto klass = r.u16();
    if (!klass) return std::unexpected(klass.error());
    q.name = std::move(*name);
    q.type = *type;
    q.klass = *klass;
    m.questions.push_back(std::move(q));
  }
  // In the order of counts[1] to counts[3], so section s takes counts[s + 1].
  std::vector<Record>* sections[] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    sections[s]->reserve(counts[s + 1]);
    for (int i = 0; i < counts[s + 1]; ++i) {
      auto rec = read_record(r, bytes);
      if (!rec) return std::unexpected(rec.error());
      sections[s]->push_back(std::move(*rec));
    }
  }
  if (r.left() != 0) return std::unexpected(CodecError{CodecError::Kind::TrailingBytes, r.pos()});
  return m;
}

std::expected<std::vector<std::uint8_t>, CodecError> write_message(const Message& message, std::size_t reserve) {
  // The counts are 16-bit fields, so larger sections are refused before the casts below could cut
  // them.
  if (message.questions.size() > 0xFFFF || message.answers.size() > 0xFFFF || message.authorities.size() > 0xFFFF ||
      message.additionals.size() > 0xFFFF)
    return std::unexpected(CodecError{CodecError::Kind::TooManyRecords, 0});
  Writer w(reserve);
  w.u16(message.id);
  w.u16(message.flags);
  w.u16(static_cast<std::uint16_t>(message.questions.size()));
  w.u16(static_cast<std::uint16_t>(message.answers.size()));
  w.u16(static_cast<std::uint16_t>(message.authorities.size()));
  w.u16(static_cast<std::uint16_t>(message.additionals.size()));
  // Questions come first, so the first one's name starts at offset 12, and a record with the same
  // owner name needs just a two-byte pointer for it.
  for (const auto& q : message.questions) {
    if (auto ok = w.name(q.name); !ok) return std::unexpected(ok.error());
    w.u16(q.type);
    w.u16(q.klass);
  }
  for (const auto* section : {&message.answers, &message.authorities, &message.additionals})
    if (auto ok = write_records(w, *section); !ok) return std::unexpected(ok.error());
  return w.take();
}

// Each string becomes a length byte followed by its bytes: "hi" gives 02 68 69. No strings give
// empty RDATA.
std::expected<std::vector<std::uint8_t>, CodecError> txt_rdata(std::span<const std::string> strings) {
  std::vector<std::uint8_t> out;
  for (const auto& s : strings) {
    if (s.size() > kMaxCharacterString) return std::unexpected(CodecError{CodecError::Kind::CharacterStringTooLong, 0});
    out.push_back(static_cast<std::uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

// The reverse of txt_rdata: empty strings are kept and the bytes may be anything. The offset in an
// error counts from the start of the RDATA, not of the message.
std::expected<std::vector<std::vector<std::uint8_t>>, CodecError> parse_txt_rdata(std::span<const std::uint8_t> rdata) {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t i = 0; i < rdata.size();) {
    const std::size_t len = rdata[i];
    // A string may end exactly where the RDATA ends: a length byte of 2 at i = 0 needs a size of
    // at least 3.
    if (i + 1 + len > rdata.size()) return std::unexpected(CodecError{CodecError::Kind::Truncated, i});
    out.emplace_back(rdata.begin() + static_cast<std::ptrdiff_t>(i + 1), rdata.begin() + static_cast<std::ptrdiff_t>(i + 1 + len));
    i += 1 + len;
  }
  return out;
}

Message make_query(std::uint16_t id, Name name, RecordType type) {
  Message m;
  m.id = id;
  m.flags = kFlagRecursionDesired;
  m.questions.push_back(Question{std::move(name), static_cast<std::uint16_t>(type), kClassIn});
  return m;
}

}  // namespace zevo::dns
