/*
 * Starts and stops the one network that App holds. A start first stops what is running, then
 * creates the adapter, gets the key, binds, updates the saved list and starts the node; only after
 * all that do session and running point to the new network. Each failure after the adapter exists
 * goes through tear_down. The start_stop lock guards running, while settings and session have
 * their own mutexes, held only in short blocks without a co_await.
 */
#include "src/main/network.hpp"

#include "src/lang/lang.hpp"
#include "src/main/hooks.hpp"
#include "src/main/secret_key.hpp"
#include "src/main/settings_file.hpp"

#include "rt/log.hpp"

#include <algorithm>
#include <chrono>
#include <functional>

namespace quorvel {
namespace {

constexpr std::string_view LOG_TARGET = "quorvel::main";

// A clock set before 1970 gives a negative count, which would wrap to a huge number as unsigned; 0
// is returned instead.
std::uint64_t unix_seconds_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : std::uint64_t(secs);
}

// Stops a network that was taken out of App: node first, then the adapter on
// the blocking pool (its teardown blocks).
boost::asio::awaitable<void> tear_down(App& app, RunningNetwork net) {
    if (net.node) co_await net.node->stop();
    if (net.tun) {
        // std::function needs a copyable callable, and a lambda holding a unique_ptr isn't one,
        // hence the shared_ptr.
        std::shared_ptr<Tun> tun(std::move(net.tun));
        std::function<void()> drop = [tun]() mutable { tun.reset(); };
        // Gives up this coroutine's own reference, so that the reset inside the job is the last
        // one and the adapter is destroyed on the blocking pool, not here.
        tun.reset();
        co_await run_blocking(app, std::move(drop));
    }
    net.node.reset();
}

}  // namespace

// Without a running network this only clears the session and wakes the state task. The network is
// moved out under start_stop and torn down after the lock is released, so a second call finds
// nothing to stop.
boost::asio::awaitable<void> stop_node(std::shared_ptr<App> app) {
    std::optional<RunningNetwork> net;
    {
        auto guard = co_await app->start_stop.lock();
        net = std::move(app->running);
        // A moved-from optional still counts as holding a value, so it is emptied explicitly.
        app->running.reset();
    }
    {
        std::lock_guard lock(app->session_mutex);
        app->session.reset();
    }
    if (net) {
        QV_INFO(LOG_TARGET, "Netzwerk wird gestoppt");
        co_await tear_down(*app, std::move(*net));
    }
    app->changed.notify();
}

boost::asio::awaitable<std::expected<void, Error>> start_network(std::shared_ptr<App> app, Role role,
                                                                 std::optional<zevo::PublicKey> host_id,
                                                                 std::string name) {
    // Must come before the lock below, because stop_node takes start_stop itself.
    co_await stop_node(app);
    auto guard = co_await app->start_stop.lock();

    auto factory = app->services.node_factory;
    if (!factory)
        co_return std::unexpected(
            Error{tr("Netzwerke können noch nicht gestartet werden", "Networks can't be started yet"), {}});
    auto adapter = app->services.adapter;
    if (!adapter)
        co_return std::unexpected(Error{tr("Der virtuelle Netzwerkadapter ist nicht verfügbar",
                                           "The virtual network adapter isn’t available"),
                                        {}});

    // Named, not a temporary in the co_await expression: g++ 12 destroys such
    // temporaries twice.
    std::function<std::expected<std::unique_ptr<Tun>, Error>()> create = [adapter, dir = app->data_dir] {
        return adapter->create_adapter(dir);
    };
    // A placeholder error, so that the variable exists outside the try block and can be assigned
    // inside it.
    std::expected<std::unique_ptr<Tun>, Error> tun = std::unexpected(Error{});
    try {
        tun = co_await run_blocking(*app, std::move(create));
    } catch (const std::exception& e) {
        co_return std::unexpected(Error{e.what(), {}});
    }
    if (!tun) co_return std::unexpected(tun.error());
    // From here on a failure must tear the adapter down again.

    auto key = secret_key(*app);
    if (!key) {
        RunningNetwork doomed{nullptr, std::move(*tun)};
        co_await tear_down(*app, std::move(doomed));
        co_return std::unexpected(key.error());
    }
    const zevo::PublicKey own_id = key->public_key();
    // A host uses its own id whatever was passed in, and so does a member without a host id.
    const zevo::PublicKey the_host = role == Role::Host || !host_id ? own_id : *host_id;
    const std::string host_text = the_host.to_string();

    auto bound = co_await factory->bind(*key);
    if (!bound) {
        RunningNetwork doomed{nullptr, std::move(*tun)};
        co_await tear_down(*app, std::move(doomed));
        co_return std::unexpected(bound.error());
    }

    SavedNetwork entry;
    std::string user_name;
    {
        std::lock_guard lock(app->settings_mutex);
        auto& list = app->config.networks;
        auto found = std::find_if(list.begin(), list.end(), [&](const SavedNetwork& n) { return n.host_id == host_text; });
        if (found != list.end()) {
            // A known network keeps its saved role, name, address and members; only last_used is
            // renewed.
            entry = *found;
        } else {
            entry.role = role;
            entry.name = name;
            entry.host_id = host_text;
        }
        entry.last_used = unix_seconds_now();
        // Removing the old entry before inserting at the front keeps one entry per host id and the
        // most recent first. With 8 saved networks a new one makes 9, and the resize drops the
        // last, the one started longest ago.
        std::erase_if(list, [&](const SavedNetwork& n) { return n.host_id == host_text; });
        list.insert(list.begin(), entry);
        if (list.size() > MAX_SAVED_NETWORKS) list.resize(MAX_SAVED_NETWORKS);
        (void)save_config(app->data_dir, app->config);
        user_name = app->config.name;
    }

    // The node gets a copy of the entry and a plain pointer to the adapter. Ownership of the
    // adapter stays with tun here until it moves into running, so the adapter must outlive the
    // node's use of it.
    NodeStart start{
        .role = role,
        .host_id = the_host,
        .entry = entry,
        .network_name = entry.name.empty() ? name : entry.name,
        .user_name = std::move(user_name),
        .hooks = std::make_shared<NodeHooks>(host_text, app),
        .tun = tun->get(),
    };
    auto node = co_await (*bound)->start(std::move(start));
    if (!node) {
        RunningNetwork doomed{nullptr, std::move(*tun)};
        co_await tear_down(*app, std::move(doomed));
        co_return std::unexpected(node.error());
    }

    // Two overlapping starts: the earlier network is stopped in full (node,
    // connections, adapter) rather than leaving its node running unowned.
    if (app->running) {
        auto old = std::move(*app->running);
        app->running.reset();
        co_await tear_down(*app, std::move(old));
    }
    {
        std::lock_guard lock(app->session_mutex);
        app->session = Session{role, the_host, *node};
    }
    // From here App owns node and adapter together, and stop_node can find them.
    app->running = RunningNetwork{*node, std::move(*tun)};
    QV_INFO(LOG_TARGET, "Netzwerk gestartet", {"role", std::string(role_text(role))},
            {"host", the_host.fmt_short()});
    app->changed.notify();
    co_return std::expected<void, Error>{};
}

}  // namespace quorvel
