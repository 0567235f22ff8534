/*
 * Converts messages between structs and JSON text. Reading looks at the first character, accepts
 * an object or an array, and drives one JsonReader through it piece by piece, so that the tag is
 * checked as soon as it is met. The other values are held as parsed JSON until the tag is known;
 * then build picks the struct and its field table and fills it. Writing goes straight from the
 * struct to compact text, and uses the object form with the tag first.
 */
#include "src/wire/msg.hpp"

#include "src/wire/json_writer.hpp"
#include "src/wire/record_reader.hpp"

#include <array>
#include <functional>

namespace quorvel::wire {
namespace {

using Kind = JsonValue::Kind;

enum class Tag { Hello, Welcome, Reject, Peers };

constexpr std::string_view EXPECT_MSG = "internally tagged enum Msg";
constexpr std::string_view EXPECT_PEER = "struct PeerInfo";
constexpr std::string_view EXPECT_PEER_ARRAY = "struct PeerInfo with 6 elements";

// Names must match exactly, including case. A new variant needs its name here and in the error
// text, a case in build and a branch in serialize_msg.
std::expected<Tag, JsonError> read_tag(const JsonValue& v) {
    if (v.kind != Kind::String) return std::unexpected(invalid_type(v, "variant identifier"));
    if (v.text == "Hello") return Tag::Hello;
    if (v.text == "Welcome") return Tag::Welcome;
    if (v.text == "Reject") return Tag::Reject;
    if (v.text == "Peers") return Tag::Peers;
    return std::unexpected(JsonError{"unknown variant `" + v.text +
                                     "`, expected one of `Hello`, `Welcome`, `Reject`, `Peers`"});
}

std::expected<std::optional<std::uint32_t>, JsonError> to_opt_u32(const JsonValue& v) {
    // Null succeeds with an empty optional, which keeps "no value" apart from the error result
    // that a string or a negative number gives.
    if (v.kind == Kind::Null) return std::optional<std::uint32_t>{};
    auto n = to_u32(v);
    if (!n) return std::unexpected(n.error());
    return std::optional<std::uint32_t>{*n};
}

std::expected<PeerInfo, JsonError> to_peer(const JsonValue& v) {
    PeerInfo p;
    // Each entry ties a JSON name to a member of p and the converter for it. The entries stand in
    // the order in which serialize_msg writes them.
    std::array<FieldSpec, 6> fields{{
        {"id", true, setter(p.id, to_text)},
        {"name", true, setter(p.name, to_text)},
        {"ip", true, setter(p.ip, to_ipv4)},
        {"online", true, setter(p.online, to_bool)},
        {"is_host", true, setter(p.is_host, to_bool)},
        {"host_rtt_ms", false, setter(p.host_rtt_ms, to_opt_u32)},
    }};
    std::expected<void, JsonError> r;
    // A peer may be given as an object or as an array, whichever form the enclosing message uses.
    if (v.kind == Kind::Object)
        r = fill_from_members(v.members, fields);
    else if (v.kind == Kind::Array)
        r = fill_from_items(v.items.data(), v.items.size(), fields, fields.size(), EXPECT_PEER_ARRAY);
    else
        return std::unexpected(invalid_type(v, EXPECT_PEER));
    if (!r) return std::unexpected(r.error());
    return p;
}

std::expected<std::vector<PeerInfo>, JsonError> to_peer_list(const JsonValue& v) {
    if (v.kind != Kind::Array) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<PeerInfo> list;
    list.reserve(v.items.size());
    // The first peer that fails to convert fails the whole list; no partial list is returned.
    for (const auto& item : v.items) {
        auto p = to_peer(item);
        if (!p) return std::unexpected(p.error());
        list.push_back(std::move(*p));
    }
    return list;
}

// Builds the variant selected by `tag` from the held members or elements.
// `items`/`count` are used for the array form, `members` for the object form.
std::expected<Msg, JsonError> build(Tag tag, const std::vector<JsonMember>* members,
                                    const JsonValue* items, std::size_t count) {
    // The members pointer alone selects the form. An object that held nothing but its tag still
    // passes a pointer to an empty vector, so it is treated as an object and not as an array of no
    // elements.
    auto run = [&](auto& fields, std::string_view expecting) {
        return members ? fill_from_members(*members, fields) : fill_from_items(items, count, fields, fields.size(), expecting);
    };
    switch (tag) {
    case Tag::Hello: {
        Hello m;
        m.version = 0;
        std::array<FieldSpec, 3> fields{{
            {"version", true, setter(m.version, to_u32)},
            {"name", true, setter(m.name, to_text)},
            {"want_ip", false, setter(m.want_ip, to_opt_ipv4)},
        }};
        if (auto r = run(fields, "struct variant Msg::Hello with 3 elements"); !r) return std::unexpected(r.error());
        return m;
    }
    case Tag::Welcome: {
        Welcome m;
        std::array<FieldSpec, 2> fields{{
            {"network_name", true, setter(m.network_name, to_text)},
            {"your_ip", true, setter(m.your_ip, to_ipv4)},
        }};
        if (auto r = run(fields, "struct variant Msg::Welcome with 2 elements"); !r) return std::unexpected(r.error());
        return m;
    }
    case Tag::Reject: {
        Reject m;
        std::array<FieldSpec, 1> fields{{{"reason", true, setter(m.reason, to_text)}}};
        if (auto r = run(fields, "struct variant Msg::Reject with 1 element"); !r) return std::unexpected(r.error());
        return m;
    }
    case Tag::Peers: {
        Peers m;
        std::array<FieldSpec, 1> fields{{{"list", true, setter(m.list, to_peer_list)}}};
        if (auto r = run(fields, "struct variant Msg::Peers with 1 element"); !r) return std::unexpected(r.error());
        return m;
    }
    }
    // Each of the four tags returns inside the switch; this line gives the function a result on
    // the remaining path.
    return std::unexpected(JsonError{"unreachable"});
}

// The reader must stand on the opening brace. The tag may come at any place among the members: in
// {"name":"a","t":"Hello","version":1} the name is held, the tag is read, the version is held, and
// only then does build see both held members.
std::expected<Msg, JsonError> decode_object(JsonReader& reader) {
    reader.advance();  // '{'
    std::optional<Tag> tag;
    std::vector<JsonMember> held;
    reader.skip_whitespace();
    if (reader.peek() == '}') {
        reader.advance();
    } else {
        while (true) {
            reader.skip_whitespace();
            if (reader.at_end()) return std::unexpected(reader.eof_error("EOF while parsing an object"));
            if (reader.peek() != '"') return std::unexpected(reader.error("key must be a string"));
            auto key = reader.string();
            if (!key) return std::unexpected(key.error());
            if (auto r = reader.expect(':', "an object"); !r) return std::unexpected(r.error());
            if (*key == "t") {
                // A second tag is refused before its value is read, even if it would repeat the
                // first one.
                if (tag) return std::unexpected(duplicate_field("t"));
                // The depth is 1 because the message object itself already encloses this value;
                // passing 0 would allow one nesting level too many.
                auto v = reader.value(1);
                if (!v) return std::unexpected(v.error());
                auto t = read_tag(*v);
                if (!t) return std::unexpected(t.error());
                tag = *t;
            } else {
                auto v = reader.value(1);
                if (!v) return std::unexpected(v.error());
                // Names are not checked here and repeated ones are kept, because which fields
                // belong to the message depends on a tag that may still follow.
                held.emplace_back(std::move(*key), std::move(*v));
            }
            reader.skip_whitespace();
            if (reader.at_end()) return std::unexpected(reader.eof_error("EOF while parsing an object"));
            if (reader.peek() == ',') { reader.advance(); continue; }
            if (reader.peek() == '}') { reader.advance(); break; }
            return std::unexpected(reader.error("expected `,` or `}`"));
        }
    }
    // Checked only after the closing brace, so a syntax error within the object is reported ahead
    // of a missing tag.
    if (!tag) return std::unexpected(missing_field("t"));
    return build(*tag, &held, nullptr, 0);
}

// The reader must stand on the opening bracket. The tag has to be the first element, and the rest
// are passed on without it: ["Hello",1,"a",null] gives build three elements, in line with the "3
// elements" in its error text.
std::expected<Msg, JsonError> decode_array(JsonReader& reader) {
    reader.advance();  // '['
    reader.skip_whitespace();
    if (reader.peek() == ']') {
        reader.advance();
        return std::unexpected(missing_field("t"));
    }
    auto first = reader.value(1);
    if (!first) return std::unexpected(first.error());
    auto tag = read_tag(*first);
    if (!tag) return std::unexpected(tag.error());
    std::vector<JsonValue> rest;
    while (true) {
        reader.skip_whitespace();
        if (reader.at_end()) return std::unexpected(reader.eof_error("EOF while parsing a list"));
        if (reader.peek() == ']') { reader.advance(); break; }
        if (reader.peek() != ',') return std::unexpected(reader.error("expected `,` or `]`"));
        reader.advance();
        // An element is required after each comma, so a trailing comma fails here.
        auto v = reader.value(1);
        if (!v) return std::unexpected(v.error());
        rest.push_back(std::move(*v));
    }
    return build(*tag, nullptr, rest.data(), rest.size());
}

// An absent address is written as null, so the key before it is never left without a value.
void append_opt_ip(std::string& out, const std::optional<Ipv4>& ip) {
    if (ip) append_json_string(out, ipv4_text(*ip));
    else out += "null";
}

}  // namespace

std::expected<Msg, JsonError> deserialize_msg(std::string_view body) {
    JsonReader reader(body);
    reader.skip_whitespace();
    if (reader.at_end()) return std::unexpected(reader.eof_error("EOF while parsing a value"));
    std::expected<Msg, JsonError> msg;
    char c = reader.peek();
    if (c == '{') {
        msg = decode_object(reader);
    } else if (c == '[') {
        msg = decode_array(reader);
    } else {
        // Any other input is still read as a value first, so broken JSON gives a syntax error,
        // while a sound value such as 5 gives "invalid type: integer `5`" with the expected type.
        auto v = reader.value(0);
        if (!v) return std::unexpected(v.error());
        return std::unexpected(invalid_type(*v, EXPECT_MSG));
    }
    if (!msg) return msg;
    // Only whitespace may follow the message. This runs after decoding, so a fault within the
    // message is reported before any trailing characters.
    if (auto r = reader.finish(); !r) return std::unexpected(r.error());
    return msg;
}

// The fixed parts are literals, so keys come out in a constant order without whitespace. Free text
// goes through append_json_string, which adds the quotes: a Reject with reason no becomes
// {"t":"Reject","reason":"no"}.
std::string serialize_msg(const Msg& msg) {
    std::string out;
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, Hello>) {
                out += R"({"t":"Hello","version":)";
                out += std::to_string(m.version);
                out += R"(,"name":)";
                append_json_string(out, m.name);
                out += R"(,"want_ip":)";
                append_opt_ip(out, m.want_ip);
                out += '}';
            } else if constexpr (std::is_same_v<T, Welcome>) {
                out += R"({"t":"Welcome","network_name":)";
                append_json_string(out, m.network_name);
                out += R"(,"your_ip":)";
                append_json_string(out, ipv4_text(m.your_ip));
                out += '}';
            } else if constexpr (std::is_same_v<T, Reject>) {
                out += R"({"t":"Reject","reason":)";
                append_json_string(out, m.reason);
                out += '}';
            } else {
                // This last branch takes whatever the tests above did not match, so another
                // variant needs its own test before it.
                out += R"({"t":"Peers","list":[)";
                bool first = true;
                for (const auto& p : m.list) {
                    // The comma goes in front of each peer but the first, so an empty list gives
                    // [] and two peers have one comma between them.
                    if (!first) out += ',';
                    first = false;
                    out += R"({"id":)";
                    append_json_string(out, p.id);
                    out += R"(,"name":)";
                    append_json_string(out, p.name);
                    out += R"(,"ip":)";
                    append_json_string(out, ipv4_text(p.ip));
                    out += R"(,"online":)";
                    out += p.online ? "true" : "false";
                    out += R"(,"is_host":)";
                    out += p.is_host ? "true" : "false";
                    out += R"(,"host_rtt_ms":)";
                    out += p.host_rtt_ms ? std::to_string(*p.host_rtt_ms) : "null";
                    out += '}';
                }
                out += "]}";
            }
        },
        msg);
    return out;
}

}  // namespace quorvel::wire
