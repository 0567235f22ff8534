/*
 * Turns a command name and its JSON arguments into work on App, and the outcome into a JSON value
 * or an error text. command_kind sorts the names; dispatch_command sends quick ones to
 * run_quick_command and network ones to coroutines that check their arguments before anything is
 * stopped or started. Creating, joining and restarting a network meet in start_result, which hands
 * over to start_network, while leaving and purging begin with stop_node. Settings are changed and
 * saved under settings_mutex, and the state task is woken once the lock is released.
 */
#include "src/main/commands.hpp"

#include "src/lang/lang.hpp"
#include "src/main/names.hpp"
#include "src/main/network.hpp"
#include "src/main/secret_key.hpp"
#include "src/main/settings_file.hpp"
#include "src/main/snapshot.hpp"

#include <fmt/format.h>

namespace quorvel {
namespace {

// Builds the one sentence shared by the argument readers. A missing name for set_name reads in
// English: "Invalid argument `name` for command `set_name`: missing".
std::string argument_error(std::string_view command, std::string_view key, std::string_view expected) {
    return fmt::format("{} `{}` {} `{}`: {}", tr("Ungültiges Argument", "Invalid argument"), key,
                       tr("für den Befehl", "for command"), command, expected);
}

// A key that is present but holds JSON null counts as a wrong type, not as missing. An empty
// string passes, so callers that need content must deal with it themselves.
std::expected<std::string, std::string> string_arg(std::string_view command, const boost::json::object& args,
                                                   std::string_view key) {
    auto it = args.find(key);
    if (it == args.end()) return std::unexpected(argument_error(command, key, tr("fehlt", "missing")));
    if (!it->value().is_string())
        return std::unexpected(argument_error(command, key, tr("Text erwartet", "expected a string")));
    return std::string(it->value().get_string());
}

// Strict like string_arg: the number 1 or the text "true" is refused, not converted.
std::expected<bool, std::string> bool_arg(std::string_view command, const boost::json::object& args,
                                          std::string_view key) {
    auto it = args.find(key);
    if (it == args.end()) return std::unexpected(argument_error(command, key, tr("fehlt", "missing")));
    if (!it->value().is_bool())
        return std::unexpected(argument_error(command, key, tr("Wahrheitswert erwartet", "expected a boolean")));
    return it->value().get_bool();
}

// The caller holds the settings lock and wakes the state task after releasing
// it. A failed save is only logged; the change stays in memory.
void save_locked(App& app) { (void)save_config(app.data_dir, app.config); }

// Success without data is a JSON null, which stays distinct from the error side of CommandResult.
CommandResult done() { return boost::json::value(nullptr); }

boost::asio::awaitable<CommandResult> start_result(std::shared_ptr<App> app, Role role,
                                                   std::optional<zevo::PublicKey> host, std::string name) {
    // start_network stops the running network before it tries the new one, so after an error here
    // the earlier network is gone too.
    auto r = co_await start_network(std::move(app), role, host, std::move(name));
    // The page takes a single text, so the message and its causes are joined by ": " here.
    if (!r) co_return std::unexpected(r.error().text());
    co_return done();
}

boost::asio::awaitable<CommandResult> create_network_cmd(std::shared_ptr<App> app, const boost::json::object& args) {
    auto name = string_arg("create_network", args, "name");
    if (!name) co_return std::unexpected(name.error());
    // The result is never empty: a name of blanks becomes "Unbenannt", and a long one is cut to 24
    // characters.
    std::string clean = sanitize_name(*name);
    co_return co_await start_result(std::move(app), Role::Host, std::nullopt, std::move(clean));
}

boost::asio::awaitable<CommandResult> join_network_cmd(std::shared_ptr<App> app, const boost::json::object& args) {
    auto code = string_arg("join_network", args, "code");
    if (!code) co_return std::unexpected(code.error());
    auto host = read_invite_code(*code);
    if (!host)
        co_return std::unexpected(tr("Dieser Code ist ungültig. Bitte den kompletten Code einfügen.",
                                     "This code isn’t valid. Please paste the complete code."));
    // The own key is needed only for the comparison below; start_network fetches it again for the
    // node.
    auto key = secret_key(*app);
    if (!key) co_return std::unexpected(key.error().text());
    // Without this check the program would try to join, as a member, the network it hosts itself.
    if (key->public_key() == *host)
        co_return std::unexpected(
            tr("Das ist dein eigener Code – starte dein Netzwerk einfach über „Wieder starten“.",
               "That’s your own code – just start your network with “Start again”."));
    // A joiner doesn't know the network's name yet. The entry starts with an empty one, and
    // NodeHooks::persist_members fills it in from a PersistJoined update.
    std::string no_name;
    co_return co_await start_result(std::move(app), Role::Member, *host, std::move(no_name));
}

boost::asio::awaitable<CommandResult> start_saved_cmd(std::shared_ptr<App> app, const boost::json::object& args) {
    auto host_id = string_arg("start_saved", args, "hostId");
    if (!host_id) co_return std::unexpected(host_id.error());
    std::optional<SavedNetwork> saved;
    {
        // The entry is copied out so that the lock ends with this block. It must not be held over
        // the co_await below, because start_network locks the same mutex.
        std::lock_guard lock(app->settings_mutex);
        for (const auto& n : app->config.networks) {
            if (n.host_id == *host_id) {
                saved = n;
                break;
            }
        }
    }
    if (!saved) co_return std::unexpected(tr("Netzwerk nicht gefunden", "Network not found"));
    // parse_config reads host_id as text, so whether it is a usable key is found out only here.
    auto key = zevo::PublicKey::from_str(saved->host_id);
    if (!key) co_return std::unexpected(tr("Ungültige Netzwerk-ID", "Invalid network ID"));
    // Left empty for a host: start_network then takes the id of the own key.
    std::optional<zevo::PublicKey> host;
    if (saved->role == Role::Member) host = *key;
    std::string saved_name = saved->name;
    co_return co_await start_result(std::move(app), saved->role, host, std::move(saved_name));
}

boost::asio::awaitable<CommandResult> purge_cmd(std::shared_ptr<App> app) {
    // The node and its adapter must be down before the traces on this machine are removed.
    co_await stop_node(app);
    auto adapter = app->services.adapter;
    if (!adapter)
        co_return std::unexpected(tr("Der virtuelle Netzwerkadapter ist nicht verfügbar",
                                     "The virtual network adapter isn’t available"));
    // Exceptions that come out of the job or the blocking pool end here as an error text, so the
    // page still gets an answer.
    try {
        // The job captures copies of the adapter handle and the directory, so it doesn't depend on
        // this coroutine's locals while it runs on another thread.
        std::function<std::expected<void, Error>()> job = [adapter, dir = app->data_dir] {
            return adapter->purge_host_traces(dir);
        };
        auto r = co_await run_blocking(*app, std::move(job));
        if (!r) co_return std::unexpected(r.error().text());
    } catch (const std::exception& e) {
        co_return std::unexpected(std::string(e.what()));
    } catch (...) {
        co_return std::unexpected(tr("Die Aufräumarbeit brach unerwartet ab", "The clean-up broke off unexpectedly"));
    }
    co_return done();
}

}  // namespace

// A new command needs its name in one of these lists and a branch in run_quick_command or
// dispatch_command.
CommandKind command_kind(std::string_view name) {
    static constexpr std::string_view quick[] = {"get_state", "set_language", "set_name", "forget_network",
                                                 "copy_text"};
    static constexpr std::string_view network[] = {"create_network", "join_network", "start_saved", "leave",
                                                   "purge"};
    for (auto q : quick)
        if (q == name) return CommandKind::Quick;
    for (auto n : network)
        if (n == name) return CommandKind::Network;
    return CommandKind::Unknown;
}

CommandResult run_quick_command(App& app, std::string_view name, const boost::json::object& args) {
    if (name == "get_state") return ui_state_json(build_ui_state(app));
    if (name == "set_language") {
        auto english = bool_arg(name, args, "english");
        if (!english) return std::unexpected(english.error());
        set_english(*english);
        return done();
    }
    if (name == "set_name") {
        auto value = string_arg(name, args, "name");
        if (!value) return std::unexpected(value.error());
        {
            std::lock_guard lock(app.settings_mutex);
            // The cleaned name is stored, not the raw input. A running network keeps the user name
            // it was started with, since start_network copies it into NodeStart.
            app.config.name = sanitize_name(*value);
            save_locked(app);
        }
        app.changed.notify();
        return done();
    }
    if (name == "forget_network") {
        auto host_id = string_arg(name, args, "hostId");
        if (!host_id) return std::unexpected(host_id.error());
        {
            std::lock_guard lock(app.settings_mutex);
            // An id that isn't in the list is no error: nothing is erased, but the settings are
            // still saved and the state task is woken. A running network is not stopped.
            std::erase_if(app.config.networks, [&](const SavedNetwork& n) { return n.host_id == *host_id; });
            save_locked(app);
        }
        app.changed.notify();
        return done();
    }
    if (name == "copy_text") {
        auto text = string_arg(name, args, "text");
        if (!text) return std::unexpected(text.error());
        // The clipboard service may be unset, so it is tested before the call.
        if (!app.services.copy_text)
            return std::unexpected(tr("Die Zwischenablage ist nicht verfügbar", "The clipboard isn’t available"));
        if (auto r = app.services.copy_text(*text); !r) return std::unexpected(r.error());
        return done();
    }
    // Reached by unknown names and also by network commands, which this function doesn't run.
    return std::unexpected(fmt::format("{} `{}`", tr("Unbekannter Befehl", "Unknown command"), name));
}

// Name and arguments are taken by value, so they live in this coroutine's frame. The command
// coroutines get args by reference, which holds because each is awaited here to its end.
boost::asio::awaitable<CommandResult> dispatch_command(std::shared_ptr<App> app, std::string name,
                                                       boost::json::object args) {
    switch (command_kind(name)) {
    // Unknown names take the quick path on purpose of the code below it: run_quick_command matches
    // none of its branches and returns the "Unknown command" text.
    case CommandKind::Unknown:
    case CommandKind::Quick: co_return run_quick_command(*app, name, args);
    case CommandKind::Network: break;
    }
    if (name == "create_network") co_return co_await create_network_cmd(app, args);
    if (name == "join_network") co_return co_await join_network_cmd(app, args);
    if (name == "start_saved") co_return co_await start_saved_cmd(app, args);
    if (name == "leave") {
        co_await stop_node(app);
        co_return done();
    }
    // Only "purge" is left at this point. A name added to the network list in command_kind needs
    // its own branch above, or it would land here.
    co_return co_await purge_cmd(app);
}

}  // namespace quorvel
