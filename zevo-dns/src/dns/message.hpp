// The DNS message codec (RFC 1035): parses any standard message and writes messages with name compression.
// No I/O, no allocation beyond the message itself; safe on hostile input.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zevo::dns {

// Fixed by RFC 1035.
inline constexpr std::size_t kMaxLabel = 63;
inline constexpr std::size_t kMaxName = 255;           // wire length, including the root byte
inline constexpr std::size_t kMaxCharacterString = 255;
inline constexpr std::size_t kHeaderLength = 12;

enum class RecordType : std::uint16_t { A = 1, NS = 2, CNAME = 5, SOA = 6, PTR = 12, MX = 15, TXT = 16, AAAA = 28, OPT = 41 };
inline constexpr std::uint16_t kClassIn = 1;

enum class Rcode : std::uint8_t { NoError = 0, FormErr = 1, ServFail = 2, NxDomain = 3, NotImp = 4, Refused = 5 };

// Header flag bits.
inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;
inline constexpr std::uint16_t kFlagTruncated = 0x0200;
inline constexpr std::uint16_t kFlagRecursionDesired = 0x0100;
inline constexpr std::uint16_t kFlagRecursionAvailable = 0x0080;

struct CodecError {
  enum class Kind {
    Truncated,          // the message ends inside a field
    BadLabel,           // a label type or length the codec does not accept
    BadPointer,         // a compression pointer forward, to itself or in a loop
    NameTooLong,
    CharacterStringTooLong,
    EmptyLabel,         // an empty label inside a written name
    TrailingBytes,      // bytes after the last record
    TooManyRecords,     // a count that the message cannot hold, or a written section over 65535
  };
  Kind kind;
  std::size_t offset = 0;  // where in the message (parsing)

  std::string message() const;
  std::vector<std::string> causes() const { return {}; }
  std::string debug() const;
};

// A domain name as its labels (raw bytes, case kept). The root has no labels.
struct Name {
  std::vector<std::string> labels;

  // Labels split at dots; one trailing dot is allowed. Fails on empty or over-long labels.
  static std::expected<Name, CodecError> parse(std::string_view text);
  // Labels joined with dots, no trailing dot; the root is ".".
  std::string to_string() const;
  // Case-insensitive for ASCII letters (RFC 4343).
  bool equals_ignore_case(const Name& other) const;
  friend bool operator==(const Name&, const Name&) = default;
};

struct Question {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;
  friend bool operator==(const Question&, const Question&) = default;
};

struct Record {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;
  std::uint32_t ttl = 0;
  std::vector<std::uint8_t> rdata;  // as on the wire (names inside stay as written)
  friend bool operator==(const Record&, const Record&) = default;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  Rcode rcode() const { return static_cast<Rcode>(flags & 0x000F); }
  bool truncated() const { return (flags & kFlagTruncated) != 0; }
  bool is_response() const { return (flags & kFlagResponse) != 0; }
  friend bool operator==(const Message&, const Message&) = default;
};

std::expected<Message, CodecError> parse_message(std::span<const std::uint8_t> bytes);

// Writes the message; every name (owner names and questions) is compressed against the names written before it.
// `reserve` is the size the output buffer starts with.
std::expected<std::vector<std::uint8_t>, CodecError> write_message(const Message& message, std::size_t reserve = 512);

// RDATA of a TXT record from its character-strings; fails when one is longer than 255 bytes.
std::expected<std::vector<std::uint8_t>, CodecError> txt_rdata(std::span<const std::string> strings);
// The character-strings of a TXT record's RDATA.
std::expected<std::vector<std::vector<std::uint8_t>>, CodecError> parse_txt_rdata(std::span<const std::uint8_t> rdata);

// A recursive query for one name and type, with the given id.
Message make_query(std::uint16_t id, Name name, RecordType type);

}  // namespace zevo::dns
