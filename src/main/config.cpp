/*
 * Converts the settings between Config and their JSON text. The writing half appends to one
 * string, with each helper told its nesting level, so the layout depends on nothing but the
 * values. The reading half parses the text into a JsonValue tree and then fills the records
 * through tables of fields, from Config down to networks and members. The first error at any depth
 * is passed up and no partly filled Config gets out. A field added to a record must go into its
 * writer and its table alike.
 */
#include "src/main/config.hpp"

#include "src/wire/json_writer.hpp"
#include "src/wire/record_reader.hpp"

namespace quorvel {

using wire::FieldSpec;
using wire::JsonError;
using wire::JsonValue;
using wire::setter;
using Kind = JsonValue::Kind;

// The counterpart of to_role: a text changed here must be changed there too, or saved files no
// longer read.
std::string_view role_text(Role role) { return role == Role::Host ? "host" : "member"; }

namespace {

void indent(std::string& out, int level) { out.append(std::size_t(level) * 2, ' '); }

// Begins a new line itself, so the caller puts the comma of the previous member first. Level 1 and
// "name" give a line feed, two spaces and "name": with one space after the colon.
void key(std::string& out, int level, std::string_view name) {
    out += '\n';
    indent(out, level);
    wire::append_json_string(out, name);
    out += ": ";
}

// The level is that of the braces; the keys stand one level deeper. The opening brace gets no
// indentation here because the caller has already placed it.
void write_member(std::string& out, const KnownMember& m, int level) {
    out += '{';
    key(out, level + 1, "id");
    wire::append_json_string(out, m.id);
    out += ',';
    key(out, level + 1, "name");
    wire::append_json_string(out, m.name);
    out += ',';
    key(out, level + 1, "ip");
    wire::append_json_string(out, wire::ipv4_text(m.ip));
    out += '\n';
    indent(out, level);
    out += '}';
}

// An empty list is written as [] on one line. Otherwise each item gets its own line one level
// deeper, with a comma after all but the last, as strict JSON allows no trailing comma.
template <class T, class F>
void write_array(std::string& out, const std::vector<T>& items, int level, F write_item) {
    if (items.empty()) {
        out += "[]";
        return;
    }
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += '\n';
        indent(out, level + 1);
        write_item(out, items[i], level + 1);
        if (i + 1 < items.size()) out += ',';
    }
    out += '\n';
    indent(out, level);
    out += ']';
}

void write_network(std::string& out, const SavedNetwork& n, int level) {
    out += '{';
    key(out, level + 1, "role");
    wire::append_json_string(out, role_text(n.role));
    out += ',';
    key(out, level + 1, "name");
    wire::append_json_string(out, n.name);
    out += ',';
    key(out, level + 1, "host_id");
    wire::append_json_string(out, n.host_id);
    out += ',';
    key(out, level + 1, "my_ip");
    // A missing address is written as null instead of being left out, so the entry has the same
    // six keys every time.
    if (n.my_ip)
        wire::append_json_string(out, wire::ipv4_text(*n.my_ip));
    else
        out += "null";
    out += ',';
    key(out, level + 1, "members");
    write_array(out, n.members, level + 1, write_member);
    out += ',';
    key(out, level + 1, "last_used");
    out += std::to_string(n.last_used);
    out += '\n';
    indent(out, level);
    out += '}';
}

// Accepts "host" and also the object form {"host": null}, and likewise for member. An unknown name
// as a string gets an error that lists the variants; in the object form it falls through to the
// type error.
std::expected<Role, JsonError> to_role(const JsonValue& v) {
    auto from_name = [](std::string_view name) -> std::optional<Role> {
        if (name == "host") return Role::Host;
        if (name == "member") return Role::Member;
        return std::nullopt;
    };
    if (v.kind == Kind::String) {
        if (auto r = from_name(v.text)) return *r;
        return std::unexpected(JsonError{"unknown variant `" + v.text + "`, expected `host` or `member`"});
    }
    if (v.kind == Kind::Object && v.members.size() == 1 && v.members[0].second.kind == Kind::Null) {
        if (auto r = from_name(v.members[0].first)) return *r;
    }
    return std::unexpected(wire::invalid_type(v, "enum Role"));
}

// A record may come as an object or as an array of its values. min_items is used for the array
// form only, and expecting is the wording for the error.
template <std::size_t N>
std::expected<void, JsonError> read_record(const JsonValue& v, std::array<FieldSpec, N>& fields,
                                           std::size_t min_items, std::string_view expecting) {
    if (v.kind == Kind::Object) return wire::fill_from_members(v.members, fields);
    if (v.kind == Kind::Array) return wire::fill_from_items(v.items.data(), v.items.size(), fields, min_items, expecting);
    return std::unexpected(wire::invalid_type(v, expecting));
}

// The table writes straight into m, so m must be declared before it and is returned only when the
// whole record has been read.
std::expected<KnownMember, JsonError> to_member(const JsonValue& v) {
    KnownMember m;
    std::array<FieldSpec, 3> fields{{
        {"id", true, setter(m.id, wire::to_text)},
        {"name", true, setter(m.name, wire::to_text)},
        {"ip", true, setter(m.ip, wire::to_ipv4)},
    }};
    if (auto r = read_record(v, fields, 3, "struct KnownMember with 3 elements"); !r)
        return std::unexpected(r.error());
    return m;
}

// Makes a list converter out of an item converter. T must be named by the caller, as it can't be
// deduced from convert. One bad item fails the whole list; no item is skipped.
template <class T, class F>
auto to_list(F convert) {
    return [convert](const JsonValue& v) -> std::expected<std::vector<T>, JsonError> {
        if (v.kind != Kind::Array) return std::unexpected(wire::invalid_type(v, "a sequence"));
        std::vector<T> out;
        out.reserve(v.items.size());
        for (const auto& item : v.items) {
            auto r = convert(item);
            if (!r) return std::unexpected(r.error());
            out.push_back(std::move(*r));
        }
        return out;
    };
}

std::expected<SavedNetwork, JsonError> to_network(const JsonValue& v) {
    SavedNetwork n;
    // The three entries flagged true stand first and match the minimum of 3 given to read_record.
    // Keep the two in step, and keep the order, when a field is added.
    std::array<FieldSpec, 6> fields{{
        {"role", true, setter(n.role, to_role)},
        {"name", true, setter(n.name, wire::to_text)},
        {"host_id", true, setter(n.host_id, wire::to_text)},
        {"my_ip", false, setter(n.my_ip, wire::to_opt_ipv4)},
        {"members", false, setter(n.members, to_list<KnownMember>(to_member))},
        {"last_used", false, setter(n.last_used, wire::to_u64)},
    }};
    if (auto r = read_record(v, fields, 3, "struct SavedNetwork with 6 elements"); !r)
        return std::unexpected(r.error());
    return n;
}

}  // namespace

// Level 1 is the inside of the outer brace. A Config without networks ends in "networks": []
// followed by a line feed and the closing brace.
std::string write_config_text(const Config& c) {
    std::string out = "{";
    key(out, 1, "name");
    wire::append_json_string(out, c.name);
    out += ',';
    key(out, 1, "secret_key");
    wire::append_json_string(out, c.secret_key);
    out += ',';
    key(out, 1, "networks");
    write_array(out, c.networks, 1, write_network);
    out += "\n}";
    return out;
}

// Syntax errors come from parse_json, wrong shapes from read_record. All three fields are flagged
// false, in line with the minimum of 0, and c supplies the defaults.
std::expected<Config, JsonError> parse_config(std::string_view text) {
    auto v = wire::parse_json(text);
    if (!v) return std::unexpected(v.error());
    Config c;
    std::array<FieldSpec, 3> fields{{
        {"name", false, setter(c.name, wire::to_text)},
        {"secret_key", false, setter(c.secret_key, wire::to_text)},
        {"networks", false, setter(c.networks, to_list<SavedNetwork>(to_network))},
    }};
    if (auto r = read_record(*v, fields, 0, "struct Config with 3 elements"); !r)
        return std::unexpected(r.error());
    return c;
}

}  // namespace quorvel
