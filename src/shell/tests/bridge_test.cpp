/*
 * Checks the text passed between page and program without opening a window: calls parsed from
 * JSON, answers wrapped in an envelope, and events turned into a script.
 */
#include "src/shell/bridge.hpp"

#include <gtest/gtest.h>

#include <array>

namespace quorvel::shell {
namespace {

namespace json = boost::json;

TEST(BridgeCall, ParsesNameAndArguments) {
    auto call = parse_bridge_call(R"({"cmd":"set_name","args":{"name":"Ada","x":[1]}})");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->command, "set_name");
    EXPECT_EQ(call->args.at("name").as_string(), "Ada");
    auto no_args = parse_bridge_call(R"({"cmd":"get_state"})");
    ASSERT_TRUE(no_args);
    // Leaving out args is allowed and reads as an empty object.
    EXPECT_TRUE(no_args->args.empty());
}

TEST(BridgeCall, MalformedMessagesAreRefused) {
    // In order: no text, not an object, cmd missing, cmd not a string, args not an object, and
    // text after the end of the JSON value.
    const std::array<const char*, 6> cases{
        "", "[]", R"({"args":{}})", R"({"cmd":5})", R"({"cmd":"x","args":[1]})", R"({"cmd":"x"} trailing)"};
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        EXPECT_FALSE(parse_bridge_call(c));
    }
}

TEST(BridgeAnswer, EnvelopesCarryValueOrErrorText) {
    // Both sides are parsed before comparing, so key order and spacing in the envelope do not
    // matter.
    EXPECT_EQ(json::parse(bridge_answer(json::value(nullptr))), json::parse(R"({"ok":true,"value":null})"));
    EXPECT_EQ(json::parse(bridge_answer(json::value({{"a", 1}}))), json::parse(R"({"ok":true,"value":{"a":1}})"));
    EXPECT_EQ(json::parse(bridge_answer(std::unexpected(std::string("Fehler \"x\"\n")))),
              json::parse(R"({"ok":false,"error":"Fehler \"x\"\n"})"));
}

TEST(DeliveryScript, OnlyOneJsonValueReachesTheScript) {
    auto ok = delivery_script("state", R"({"a":"</script>\u2028"})");
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->starts_with("window.__quorvelDeliver && window.__quorvelDeliver(\"state\", {"));
    // Text that is not JSON would otherwise run as script.
    EXPECT_FALSE(delivery_script("state", "1); alert(1"));
    EXPECT_FALSE(delivery_script("state", ""));
    // A quote in the name would end the string literal in the generated script, so such a name
    // yields no script.
    EXPECT_FALSE(delivery_script("st\"ate", "{}"));
    EXPECT_FALSE(delivery_script("", "{}"));
}

TEST(EventName, AllowedCharacters) {
    EXPECT_TRUE(valid_event_name("state"));
    // Colon, slash, hyphen, underscore and digits are accepted; a space or a dot is not.
    EXPECT_TRUE(valid_event_name("quorvel://drag-drop_1"));
    EXPECT_FALSE(valid_event_name("a b"));
    EXPECT_FALSE(valid_event_name("a.b"));
}

}  // namespace
}  // namespace quorvel::shell
