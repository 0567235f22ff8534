/*
 * Drives the command dispatcher with JSON arguments against an App built on in-memory fakes. Tests
 * look at the returned value or error text, at the settings in memory and on disk, and at the
 * journal, where the fakes record adapter and node steps in order. That order is how the tests
 * prove what was stopped or closed before something new began. Fixtures are built per test or per
 * case, but the language flag belongs to the whole process, so tests set it before they compare
 * translated texts.
 */
#include "src/main/commands.hpp"
#include "src/main/names.hpp"
#include "src/main/settings_file.hpp"
#include "src/main/tests/fakes.hpp"

#include "src/lang/lang.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace quorvel {
namespace {

using testing::Fixture;
using testing::run;
using testing::test_id;
namespace json = boost::json;

// Malformed JSON throws here, so a typo in a test's arguments shows up as an exception and not as
// a command error.
json::object args(std::string_view text) { return json::parse(text).as_object(); }

// Each call runs to its end on its own io_context. What carries over to the next call lives in the
// App, the fakes and the data folder.
CommandResult call(Fixture& f, std::string name, std::string_view a = "{}") {
    return run(dispatch_command(f.app, std::move(name), args(a)));
}

// Resets the process-wide language after each test.
struct CommandsTest : ::testing::Test {
    void TearDown() override { set_english(false); }
};

// Matching is by exact text: a capital letter, a trailing space or a trailing newline makes a
// known name Unknown, with no trimming or case folding.
TEST_F(CommandsTest, NamesMatchExactly) {
    const std::vector<std::pair<const char*, CommandKind>> cases{
        {"get_state", CommandKind::Quick},       {"set_language", CommandKind::Quick},
        {"set_name", CommandKind::Quick},        {"forget_network", CommandKind::Quick},
        {"copy_text", CommandKind::Quick},       {"create_network", CommandKind::Network},
        {"join_network", CommandKind::Network},  {"start_saved", CommandKind::Network},
        {"leave", CommandKind::Network},         {"purge", CommandKind::Network},
        {"Get_state", CommandKind::Unknown},     {"leave ", CommandKind::Unknown},
        {"", CommandKind::Unknown},              {"purge\n", CommandKind::Unknown},
    };
    for (const auto& [name, kind] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(command_kind(name), kind);
    }
}

TEST_F(CommandsTest, ArgumentErrorsNameKeyAndCommandAndChangeNothing) {
    // The third column is the key that the error must name. With "host_id" the message still asks
    // for hostId, because the spelling used in the settings file is not accepted as an argument.
    const std::vector<std::tuple<const char*, const char*, const char*>> cases{
        {"set_language", "{}", "english"},
        {"set_language", R"({"english":"true"})", "english"},
        {"set_language", R"({"english":1})", "english"},
        {"set_name", "{}", "name"},
        {"set_name", R"({"name":null})", "name"},
        {"forget_network", R"({"hostId":5})", "hostId"},
        {"forget_network", R"({"host_id":"x"})", "hostId"},
        {"copy_text", R"({"text":[]})", "text"},
        {"create_network", "{}", "name"},
        {"join_network", R"({"code":7})", "code"},
        {"start_saved", R"({"hostId":false})", "hostId"},
    };
    for (const auto& [name, a, key] : cases) {
        SCOPED_TRACE(std::string(name) + " " + a);
        Fixture f(Config{"Old", "", {}});
        // Starts from true, so a handler that fell back to false on a missing or mistyped argument
        // would be noticed below.
        set_english(true);
        auto r = call(f, name, a);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find(key), std::string::npos) << r.error();
        EXPECT_NE(r.error().find(name), std::string::npos) << r.error();
        EXPECT_TRUE(english());  // unchanged language flag
        EXPECT_EQ(f.app->config.name, "Old");
        // A file here would mean that the refused command had saved the settings before it checked
        // its arguments.
        EXPECT_FALSE(std::filesystem::exists(f.dir.path() / "quorvel.json"));
        EXPECT_TRUE(f.journal->events.empty());
        EXPECT_FALSE(f.app->changed.pending());
    }
}

TEST_F(CommandsTest, QuickCommands) {
    // Two entries share the ID "dup" but differ in role and name, so the removal below shows that
    // only the host ID decides.
    Fixture f(Config{"", "", {SavedNetwork{Role::Host, "a", "dup", std::nullopt, {}, 0},
                              SavedNetwork{Role::Member, "b", "keep", std::nullopt, {}, 0},
                              SavedNetwork{Role::Member, "c", "dup", std::nullopt, {}, 0}}});
    auto state = call(f, "get_state", R"({"ignored":1})");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->as_object().at("version"), "0.3.2");

    ASSERT_TRUE(call(f, "set_language", R"({"english":true})"));
    EXPECT_TRUE(english());
    EXPECT_FALSE(f.app->changed.pending());  // no save, no wake-up

    // A name of blanks counts as empty and becomes "Unbenannt". English is switched on at this
    // point, so the stored placeholder does not follow the language.
    auto r = call(f, "set_name", R"({"name":"   "})");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(f.app->config.name, "Unbenannt");
    EXPECT_EQ(load_config(f.dir.path()).name, "Unbenannt");
    EXPECT_TRUE(f.app->changed.pending());

    // The input has 30 characters, 26 letters and 4 digits; the first 24 are kept, which ends the
    // name at "x".
    ASSERT_TRUE(call(f, "set_name", R"({"name":"abcdefghijklmnopqrstuvwxyz0123"})"));
    EXPECT_EQ(f.app->config.name, "abcdefghijklmnopqrstuvwx");

    ASSERT_TRUE(call(f, "forget_network", R"({"hostId":"DUP"})"));  // case differs: nothing removed
    EXPECT_EQ(f.app->config.networks.size(), 3u);
    // Deleting the file first makes its return proof that the next command wrote it, even though
    // the list did not change.
    std::filesystem::remove(f.dir.path() / "quorvel.json");
    ASSERT_TRUE(call(f, "forget_network", R"({"hostId":"nothing"})"));
    EXPECT_TRUE(std::filesystem::exists(f.dir.path() / "quorvel.json"));  // saved even without a match
    // Both "dup" entries go in one call, so three networks become one.
    ASSERT_TRUE(call(f, "forget_network", R"({"hostId":"dup"})"));
    ASSERT_EQ(f.app->config.networks.size(), 1u);
    EXPECT_EQ(f.app->config.networks[0].host_id, "keep");

    ASSERT_TRUE(call(f, "copy_text", R"({"text":"QV-ABC"})"));
    EXPECT_EQ(f.copied, std::vector<std::string>{"QV-ABC"});
    // Replaces the fixture's recording handler with a failing one; its error text must reach the
    // caller unchanged.
    f.app->services.copy_text = [](const std::string&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("clipboard busy"));
    };
    auto c = call(f, "copy_text", R"({"text":"x"})");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "clipboard busy");
}

TEST_F(CommandsTest, WithoutANodeStartingFailsInTheCurrentLanguage) {
    for (bool en : {false, true}) {
        // Leaving out the node factory is what makes starting impossible. The refusal must come
        // before anything is added to the saved list.
        Fixture f(Config{}, /*with_factory=*/false);
        set_english(en);
        auto r = call(f, "create_network", R"({"name":"x"})");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), en ? "Networks can't be started yet" : "Netzwerke können noch nicht gestartet werden");
        EXPECT_FALSE(f.app->session);
        EXPECT_TRUE(f.app->config.networks.empty());
    }
}

TEST_F(CommandsTest, CreateStartsAHostAndKeepsTheSavedList) {
    Config c;
    // Nine saved networks are one more than the list holds after a start, so the cut is exercised
    // as well as the insertion.
    for (std::uint8_t i = 0; i < 9; ++i)
        c.networks.push_back(SavedNetwork{Role::Member, "n" + std::to_string(i), test_id(100 + i).to_string(), {}, {}, 0});
    Fixture f(c);
    auto r = call(f, "create_network", R"({"name":"  "})");
    ASSERT_TRUE(r) << r.error();
    // The adapter comes before the endpoint. A failure while binding therefore has an adapter to
    // close again, which the failed-start test relies on.
    EXPECT_EQ(f.journal->events, (std::vector<std::string>{"adapter created", "endpoint bound", "node started"}));
    ASSERT_TRUE(f.app->session);
    EXPECT_EQ(f.app->session->role, Role::Host);
    EXPECT_EQ(f.app->session->host_id, *f.factory->bound_id);
    const auto& list = f.app->config.networks;
    // Nine old entries and the new one make ten; eight stay, with the new one at the front.
    ASSERT_EQ(list.size(), 8u);
    EXPECT_EQ(list[0].host_id, f.factory->bound_id->to_string());
    EXPECT_EQ(list[0].name, "Unbenannt");
    EXPECT_GT(list[0].last_used, 0u);
    // Memory and disk must agree after a start, including the shortened list and the new time of
    // last use.
    EXPECT_EQ(load_config(f.dir.path()).networks, list);
    EXPECT_EQ(f.factory->last_node->started->network_name, "Unbenannt");
    EXPECT_TRUE(f.app->changed.pending());

    // A second create reuses the stored entry and its name, and stops the first network fully.
    f.journal->events.clear();
    ASSERT_TRUE(call(f, "create_network", R"({"name":"Neu"})"));
    EXPECT_EQ(f.journal->events, (std::vector<std::string>{"node stopped", "adapter closed", "adapter created",
                                                           "endpoint bound", "node started"}));
    // The key saved by the first create gives the same host ID again, so the existing entry is
    // found. "Neu" is ignored and no ninth entry appears.
    EXPECT_EQ(f.app->config.networks[0].name, "Unbenannt");
    EXPECT_EQ(f.app->config.networks.size(), 8u);
}

TEST_F(CommandsTest, JoinReadsTheCodeAndRefusesBadOrOwnCodes) {
    Fixture f;
    for (bool en : {false, true}) {
        set_english(en);
        // The prefix alone, with no ID behind it, must be refused as an incomplete code.
        auto bad = call(f, "join_network", R"({"code":"QV-"})");
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error(), en ? "This code isn’t valid. Please paste the complete code."
                                  : "Dieser Code ist ungültig. Bitte den kompletten Code einfügen.");
    }
    // The own code is refused before anything is stopped.
    set_english(false);
    // Creating a network first gives the App a key, and with it an own code to refuse; it also
    // leaves a network running that the refusal must not disturb.
    ASSERT_TRUE(call(f, "create_network", R"({"name":"x"})"));
    const auto own_code = invite_code(*f.factory->bound_id);
    f.journal->events.clear();
    for (bool en : {false, true}) {
        set_english(en);
        auto r = call(f, "join_network", json::serialize(json::object{{"code", own_code}}));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), en ? "That’s your own code – just start your network with “Start again”."
                                : "Das ist dein eigener Code – starte dein Netzwerk einfach über „Wieder starten“.");
    }
    EXPECT_TRUE(f.journal->events.empty());  // the running network stays running
    EXPECT_TRUE(f.app->session);

    const auto host = test_id(9);
    // Takes the three-character prefix off a real code and puts back a lower-case one, with a
    // space before and a newline after. Joining must ignore both the case of the prefix and the
    // surrounding blanks. Serializing escapes the newline, which raw JSON text could not hold.
    auto r = call(f, "join_network", json::serialize(json::object{{"code", " qv-" + invite_code(host).substr(3) + "\n"}}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(f.app->session->role, Role::Member);
    EXPECT_EQ(f.app->session->host_id, host);
    EXPECT_EQ(f.app->config.networks[0].host_id, host.to_string());
    // A joined network starts with an empty name, unlike a created one, which gets the
    // placeholder.
    EXPECT_EQ(f.app->config.networks[0].name, "");
    EXPECT_EQ(f.app->config.networks[0].role, Role::Member);
}

TEST_F(CommandsTest, StartSavedUsesTheSavedRole) {
    const auto host = test_id(9);
    // One usable member entry and one host entry whose ID is not a valid key, to tell apart the
    // two ways a lookup can fail.
    Fixture f(Config{"", "", {SavedNetwork{Role::Member, "Dora", host.to_string(), *wire::parse_ipv4_strict("10.77.0.5"), {}, 0},
                              SavedNetwork{Role::Host, "Broken", "zz", std::nullopt, {}, 0}}});
    for (bool en : {false, true}) {
        set_english(en);
        std::string upper = host.to_string();
        for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
        // Saved IDs are compared as exact text, so the right ID in capitals is reported as not
        // found.
        auto missing = call(f, "start_saved", json::serialize(json::object{{"hostId", upper}}));
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(), en ? "Network not found" : "Netzwerk nicht gefunden");
        // This entry is found in the list, but "zz" cannot be read as an ID, hence a different
        // message.
        auto invalid = call(f, "start_saved", R"({"hostId":"zz"})");
        ASSERT_FALSE(invalid);
        EXPECT_EQ(invalid.error(), en ? "Invalid network ID" : "Ungültige Netzwerk-ID");
    }
    EXPECT_TRUE(f.journal->events.empty());
    auto r = call(f, "start_saved", json::serialize(json::object{{"hostId", host.to_string()}}));
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(f.factory->last_node->started);
    const auto& started = *f.factory->last_node->started;
    // The command passes just the host ID; role, address and name must come from the saved entry.
    EXPECT_EQ(started.role, Role::Member);
    EXPECT_EQ(started.host_id, host);
    EXPECT_EQ(started.entry.my_ip, wire::parse_ipv4_strict("10.77.0.5"));
    EXPECT_EQ(started.network_name, "Dora");
}

TEST_F(CommandsTest, FailedStartStopsTheOldNetworkAndLeavesTheListAlone) {
    Fixture f;
    ASSERT_TRUE(call(f, "create_network", R"({"name":"a"})"));
    // A copy, not a reference, so the later comparison is against the list as it was before the
    // failed join.
    const auto before = f.app->config.networks;
    f.journal->events.clear();
    f.factory->bind_error = Error{"Netzwerk konnte nicht gestartet werden", {"address in use"}};
    auto r = call(f, "join_network", json::serialize(json::object{{"code", invite_code(test_id(9))}}));
    ASSERT_FALSE(r);
    // The error text is the message followed by its cause, joined with a colon and a space.
    EXPECT_EQ(r.error(), "Netzwerk konnte nicht gestartet werden: address in use");
    // The first pair is the old network going down, the second is the new adapter, created and
    // then closed because binding failed. The old network is not brought back.
    EXPECT_EQ(f.journal->events,
              (std::vector<std::string>{"node stopped", "adapter closed", "adapter created", "adapter closed"}));
    EXPECT_FALSE(f.app->session);
    EXPECT_FALSE(f.app->running);
    EXPECT_EQ(f.app->config.networks, before);

    f.factory->bind_error.reset();
    f.adapter->create_error = Error{"Adapter kaputt", {"no /dev/net/tun"}};
    auto a = call(f, "create_network", R"({"name":"a"})");
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "Adapter kaputt: no /dev/net/tun");
}

TEST_F(CommandsTest, StartFailsWhenTheNewKeyCannotBeSaved) {
    Fixture f;
    // With the data folder gone, the new key has nowhere to be written.
    std::filesystem::remove_all(f.dir.path());
    auto r = call(f, "create_network", R"({"name":"a"})");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("Der neue geheime Schlüssel konnte nicht gespeichert werden: "), std::string::npos);
    // The adapter already exists when the key is needed, so it must be closed again. No endpoint
    // is bound with a key that could not be stored.
    EXPECT_EQ(f.journal->events, (std::vector<std::string>{"adapter created", "adapter closed"}));
    EXPECT_FALSE(f.app->session);
    // The unsaved key must not stay in memory either, or a later start would use it as if it were
    // stored.
    EXPECT_EQ(f.app->config.secret_key, "");
}

TEST_F(CommandsTest, LeaveAndPurge) {
    Fixture f;
    auto idle = call(f, "leave");
    ASSERT_TRUE(idle);
    EXPECT_TRUE(idle->is_null());
    EXPECT_TRUE(f.app->changed.pending());  // woken even when nothing ran
    EXPECT_TRUE(f.journal->events.empty());

    ASSERT_TRUE(call(f, "create_network", R"({"name":"a"})"));
    f.journal->events.clear();
    ASSERT_TRUE(call(f, "purge"));
    // The network must be down and its adapter closed before host traces are removed, so that
    // purging does not work on a device still in use.
    EXPECT_EQ(f.journal->events, (std::vector<std::string>{"node stopped", "adapter closed", "purged"}));
    EXPECT_FALSE(f.app->session);
    EXPECT_TRUE(std::filesystem::exists(f.dir.path() / "quorvel.json"));  // settings stay

    f.adapter->purge_error = Error{"wintun.dll konnte nicht abgelegt werden", {"read-only"}};
    auto p = call(f, "purge");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), "wintun.dll konnte nicht abgelegt werden: read-only");
}

}  // namespace
}  // namespace quorvel
