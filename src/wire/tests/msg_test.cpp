/*
 * Runs whole message bodies through the decoder and encoder, with tables of cases in place of
 * single tests. Accepted bodies are compared as values, so different spellings of one message must
 * decode alike. Refused bodies are matched by a piece of the error text, which also settles which
 * of several faults is reported. The encoder is held to exact bytes, then its output is decoded
 * again and must equal the message it came from.
 */
#include "src/wire/msg.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::wire {
namespace {

// Dereferences without a check, so `text` must be an address the strict parser accepts.
Ipv4 ip(const char* text) { return *parse_ipv4_strict(text); }

// 126 levels under "x" make 127 with the object itself, the deepest body accepted; 127 make 128
// and hit the recursion limit, even though the member is one that gets skipped.
std::string nest_in_member(int levels) {
    // The message object is level 1; `levels` more containers under "x".
    return R"({"t":"Reject","reason":"r","x":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

struct Good {
    const char* name;
    std::string body;
    Msg expected;
};

TEST(DeserializeMsg, AcceptedForms) {
    // Shared by the cases for tag position, null or absent want_ip and the array form, which shows
    // that these are one and the same message.
    const Hello hello{1, "anna", std::nullopt};
    // `host_rtt_ms` is absent here; the case with an rtt of zero spells out its own row, as 0 and
    // absent must stay distinct.
    const PeerInfo row{"ab", "bo", ip("10.77.0.2"), true, false, std::nullopt};
    const std::vector<Good> cases{
        {"hello, tag first", R"({"t":"Hello","version":1,"name":"anna","want_ip":null})", hello},
        {"hello, tag last", R"({"version":1,"name":"anna","t":"Hello"})", hello},
        {"hello, tag between", R"({"version":1,"t":"Hello","name":"anna"})", hello},
        {"want_ip absent and null agree", R"({"t":"Hello","version":1,"name":"anna"})", hello},
        {"want_ip set", R"({"t":"Hello","version":1,"name":"a","want_ip":"10.77.0.9"})",
         Hello{1, "a", ip("10.77.0.9")}},
        {"version bounds", R"({"t":"Hello","version":4294967295,"name":""})", Hello{4294967295u, "", {}}},
        {"version zero", R"({"t":"Hello","version":0,"name":""})", Hello{0, "", {}}},
        {"extra members skipped",
         R"({"t":"Welcome","network_name":"n","your_ip":"10.77.0.3","reason":"x","extra":{"deep":[1,{"a":null}]},"T":5})",
         Welcome{"n", ip("10.77.0.3")}},
        {"escaped names and tag", R"({"\u0074":"Rej\u0065ct","re\u0061son":"\u00e9"})", Reject{"\xc3\xa9"}},
        {"whitespace around", " \r\n\t{\"t\" : \"Reject\" , \"reason\" : \"\"}\r\n ", Reject{""}},
        {"empty peer list", R"({"t":"Peers","list":[]})", Peers{}},
        {"peer row as object", R"({"t":"Peers","list":[{"id":"ab","name":"bo","ip":"10.77.0.2","online":true,"is_host":false}]})",
         Peers{{row}}},
        {"peer row as array", R"({"t":"Peers","list":[["ab","bo","10.77.0.2",true,false,null]]})", Peers{{row}}},
        {"peer rtt zero", R"({"t":"Peers","list":[["ab","bo","10.77.0.2",true,false,0]]})",
         Peers{{PeerInfo{"ab", "bo", ip("10.77.0.2"), true, false, 0u}}}},
        {"array form hello", R"(["Hello",1,"anna",null])", hello},
        {"array form peers", R"(["Peers",[["ab","bo","10.77.0.2",true,false,null]]])", Peers{{row}}},
        {"127 levels", nest_in_member(126), Reject{"r"}},
        {"addresses at the ends", R"({"t":"Welcome","network_name":"","your_ip":"255.255.255.255"})",
         Welcome{"", ip("255.255.255.255")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = deserialize_msg(c.body);
        // Stops the test here on failure, because the next line dereferences `m`; the error text
        // is read only then.
        ASSERT_TRUE(m) << m.error().message;
        EXPECT_EQ(*m, c.expected);
    }
}

struct Bad {
    const char* name;
    std::string body;
    const char* error_part;  // a piece the error text must hold
};

TEST(DeserializeMsg, RefusedFormsNameTheirFault) {
    // Several bodies have two faults, and the earlier one must win: "name":5 fails before the
    // second version is reached, and an unknown tag before the broken array after it. Absent
    // fields are named in field order, so a bare Hello lacks `version`, not `name`. A repeat
    // counts even after null. Array forms need their optional field too: ["Hello",1,"anna"] is
    // short although an object may leave out want_ip. Their lengths leave out the tag, so
    // ["Reject","a","b"] has length 2.
    const std::vector<Bad> cases{
        {"empty body", "", "EOF"},
        {"whitespace only", "  \n", "EOF"},
        {"null body", "null", "internally tagged enum Msg"},
        {"number body", "5", "internally tagged enum Msg"},
        {"string body", R"("Hello")", "internally tagged enum Msg"},
        {"syntax", "{\"t\":\"Hello\",", "EOF"},
        {"no tag", R"({"version":1,"name":"a"})", "missing field `t`"},
        {"capital T is not the tag", R"({"T":"Hello"})", "missing field `t`"},
        {"two tags, same value", R"({"t":"Hello","t":"Hello","version":1,"name":"a"})", "duplicate field `t`"},
        {"tag not a string", R"({"t":1})", "invalid type"},
        {"unknown tag", R"({"t":"hello"})", "unknown variant `hello`, expected one of `Hello`, `Welcome`, `Reject`, `Peers`"},
        {"missing name", R"({"t":"Hello","version":1})", "missing field `name`"},
        {"missing both names version", R"({"t":"Hello"})", "missing field `version`"},
        {"duplicate field after null", R"({"t":"Hello","version":1,"name":"a","want_ip":null,"want_ip":null})",
         "duplicate field `want_ip`"},
        {"want_ip empty", R"({"t":"Hello","version":1,"name":"a","want_ip":""})", "IPv4"},
        {"version too big", R"({"t":"Hello","version":4294967296,"name":"a"})", "u32"},
        {"version negative", R"({"t":"Hello","version":-1,"name":"a"})", "u32"},
        {"version minus zero", R"({"t":"Hello","version":-0,"name":"a"})", "u32"},
        {"version fraction", R"({"t":"Hello","version":1.0,"name":"a"})", "u32"},
        {"version exponent", R"({"t":"Hello","version":1e0,"name":"a"})", "u32"},
        {"version string", R"({"t":"Hello","version":"1","name":"a"})", "u32"},
        {"name not a string", R"({"t":"Hello","version":1,"name":5})", "invalid type"},
        {"leading zero address", R"({"t":"Welcome","network_name":"","your_ip":"10.77.0.01"})", "IPv4"},
        {"address with port", R"({"t":"Welcome","network_name":"","your_ip":"10.77.0.1:5"})", "IPv4"},
        {"address too long", R"({"t":"Welcome","network_name":"","your_ip":"010.077.000.001"})", "IPv4"},
        {"address not a string", R"({"t":"Welcome","network_name":"","your_ip":1})", "invalid type"},
        {"syntax error in ignored member", R"({"t":"Reject","reason":"","x":[1,,2]})", "expected value"},
        {"list null", R"({"t":"Peers","list":null})", "invalid type: null"},
        {"row a number", R"({"t":"Peers","list":[5]})", "expected struct PeerInfo"},
        {"row five elements", R"({"t":"Peers","list":[["ab","bo","10.77.0.2",true,false]]})",
         "struct PeerInfo with 6 elements"},
        {"row seven elements", R"({"t":"Peers","list":[["ab","bo","10.77.0.2",true,false,null,1]]})",
         "invalid length 7"},
        {"row without online", R"({"t":"Peers","list":[{"id":"a","name":"b","ip":"10.77.0.2","is_host":false}]})",
         "missing field `online`"},
        {"online a number", R"({"t":"Peers","list":[{"id":"a","name":"b","ip":"10.77.0.2","online":1,"is_host":false}]})",
         "invalid type"},
        {"empty array", "[]", "missing field `t`"},
        {"array hello short", R"(["Hello",1,"anna"])", "struct variant Msg::Hello with 3 elements"},
        {"array welcome short", R"(["Welcome","n"])", "struct variant Msg::Welcome with 2 elements"},
        {"array reject short", R"(["Reject"])", "struct variant Msg::Reject with 1 element"},
        {"array peers short", R"(["Peers"])", "struct variant Msg::Peers with 1 element"},
        {"array reject long", R"(["Reject","a","b"])", "invalid length 2"},
        {"trailing value", R"({"t":"Reject","reason":""} {})", "trailing characters"},
        {"trailing byte", R"({"t":"Reject","reason":""}x)", "trailing characters"},
        {"faulty field reported before trailing text", R"({"t":"Hello","version":-1,"name":"a"} x)", "u32"},
        {"tag fault before later syntax fault", R"({"t":"Nope","x":[})", "unknown variant"},
        {"conversion in member order before duplicate", R"({"t":"Hello","name":5,"version":1,"version":1})",
         "invalid type"},
        {"128 levels", nest_in_member(127), "recursion limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = deserialize_msg(c.body);
        ASSERT_FALSE(m);
        // Looks for the piece anywhere in the text, so the wording around it may change freely,
        // and prints the full message on a mismatch.
        EXPECT_NE(m.error().message.find(c.error_part), std::string::npos) << m.error().message;
    }
}

TEST(SerializeMsg, CompactTagFirstAndRoundTrips) {
    const std::vector<std::pair<Msg, std::string>> cases{
        {Hello{1, "a\"\\\x01\xc3\xa9\x7f", std::nullopt},
         "{\"t\":\"Hello\",\"version\":1,\"name\":\"a\\\"\\\\\\u0001\xc3\xa9\x7f\",\"want_ip\":null}"},
        {Hello{7, "b", ip("10.77.0.4")}, R"({"t":"Hello","version":7,"name":"b","want_ip":"10.77.0.4"})"},
        {Welcome{"net\n", ip("10.77.0.2")}, R"({"t":"Welcome","network_name":"net\n","your_ip":"10.77.0.2"})"},
        {Reject{"voll"}, R"({"t":"Reject","reason":"voll"})"},
        {Peers{}, R"({"t":"Peers","list":[]})"},
        {Peers{{PeerInfo{"id1", "n", ip("10.77.0.1"), true, true, 0u},
                PeerInfo{"id2", "m", ip("10.77.0.2"), false, false, std::nullopt}}},
         R"({"t":"Peers","list":[{"id":"id1","name":"n","ip":"10.77.0.1","online":true,"is_host":true,"host_rtt_ms":0},)"
         R"({"id":"id2","name":"m","ip":"10.77.0.2","online":false,"is_host":false,"host_rtt_ms":null}]})"},
    };
    for (const auto& [msg, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(serialize_msg(msg), text);
        // The reverse trip catches an escape or null that the writer and the expected text share
        // but the reader takes differently.
        auto back = deserialize_msg(serialize_msg(msg));
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, msg);
    }
}

}  // namespace
}  // namespace quorvel::wire
