#pragma once
// Reading a record (a struct with named fields) from a JSON object or from an
// array of its field values in field order, with one rule set for the
// settings file and the control messages: members the record does not know
// are skipped, a field given twice is an error, conversions fail in member
// order, and the first absent required field (in field order) is named.

#include "src/wire/ipv4.hpp"
#include "src/wire/json_reader.hpp"

#include <array>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::wire {

// A strict dotted-decimal address in a JSON string; the optional form also takes null.
std::expected<Ipv4, JsonError> to_ipv4(const JsonValue& v);
std::expected<std::optional<Ipv4>, JsonError> to_opt_ipv4(const JsonValue& v);

// Converts one JSON value into a field of the record being filled.
using FieldSetter = std::function<std::expected<void, JsonError>(const JsonValue&)>;

struct FieldSpec {
    std::string_view name;
    bool required;
    FieldSetter set;
};

template <class T, class F>
FieldSetter setter(T& field, F convert) {
    return [&field, convert](const JsonValue& v) -> std::expected<void, JsonError> {
        auto r = convert(v);
        if (!r) return std::unexpected(r.error());
        field = std::move(*r);
        return {};
    };
}

template <std::size_t N>
std::expected<void, JsonError> fill_from_members(const std::vector<JsonMember>& members,
                                                 std::array<FieldSpec, N>& fields) {
    std::array<bool, N> seen{};
    for (const auto& [name, value] : members) {
        for (std::size_t i = 0; i < N; ++i) {
            if (fields[i].name != name) continue;
            if (seen[i]) return std::unexpected(duplicate_field(name));
            seen[i] = true;
            if (auto r = fields[i].set(value); !r) return r;
            break;
        }
    }
    for (std::size_t i = 0; i < N; ++i)
        if (!seen[i] && fields[i].required) return std::unexpected(missing_field(fields[i].name));
    return {};
}

// The first `min_count` fields need an element; later ones keep their
// defaults when the array ends early. More elements than fields fail.
template <std::size_t N>
std::expected<void, JsonError> fill_from_items(const JsonValue* items, std::size_t count,
                                               std::array<FieldSpec, N>& fields, std::size_t min_count,
                                               std::string_view expecting) {
    for (std::size_t i = 0; i < N; ++i) {
        if (i >= count) {
            if (i < min_count) return std::unexpected(invalid_length(i, expecting));
            break;
        }
        if (auto r = fields[i].set(items[i]); !r) return r;
    }
    if (count > N) return std::unexpected(invalid_length(count, expecting));
    return {};
}

}  // namespace quorvel::wire
