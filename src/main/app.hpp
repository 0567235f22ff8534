#pragma once
// The shared application state, created once at start-up and kept until the
// process ends.
//
// Lock order for the whole program: start_stop, then settings_mutex, then
// session_mutex, then the node's own locks. Only start_stop is held across a
// suspension point. Every change of `config` is saved before settings_mutex
// is released.

#include "src/main/adapter.hpp"
#include "src/main/change_notifier.hpp"
#include "src/main/config.hpp"
#include "src/main/node.hpp"

#include "rt/async_mutex.hpp"
#include "rt/runtime.hpp"

#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <string>

namespace quorvel {

struct RunningNetwork {
    std::shared_ptr<Node> node;
    std::unique_ptr<Tun> tun;  // destroyed on the blocking pool only
};

struct Session {
    Role role;
    zevo::PublicKey host_id;  // the program's own id when it hosts
    std::shared_ptr<Node> node;
};

// The seams the rest of the program fills in before App is shared.
struct Services {
    std::shared_ptr<AdapterService> adapter;   // none: starting a network fails with the adapter text
    std::shared_ptr<NodeFactory> node_factory;  // none: "Networks can't be started yet"
    // Puts plain text on the clipboard; the error is the clipboard's own text.
    std::function<std::expected<void, std::string>(const std::string& text)> copy_text;
};

class App {
public:
    App(std::filesystem::path data_dir, std::optional<std::string> lang, std::optional<std::string> theme,
        Config config, Services services = {})
        : data_dir(std::move(data_dir)),
          lang(std::move(lang)),
          theme(std::move(theme)),
          services(std::move(services)),
          config(std::move(config)) {}

    const std::filesystem::path data_dir;
    const std::optional<std::string> lang;   // "de" or "en" from --lang
    const std::optional<std::string> theme;  // "light" or "dark" from --theme
    Services services;  // set before App is shared; read-only afterwards

    std::mutex settings_mutex;  // the settings lock: guards `config`
    Config config;

    rt::AsyncMutex start_stop;  // the start/stop lock, FIFO: guards `running`
    std::optional<RunningNetwork> running;

    std::mutex session_mutex;  // the session lock: guards `session`
    std::optional<Session> session;

    ChangeNotifier changed;  // wakes the state task

    // Adapter creation and teardown, purge: work that blocks a thread.
    boost::asio::thread_pool blocking_pool{2};
};

// Runs `f` on the blocking pool and resumes the caller on its own executor.
// An exception thrown by `f` is rethrown in the caller. Pass `f` as a named
// value, not a temporary inside the co_await (g++ 12 destroys those twice).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(App& app, F f) {
    return rt::spawn_blocking(app.blocking_pool, std::move(f));
}

}  // namespace quorvel
