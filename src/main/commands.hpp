#pragma once
// The ten commands of the page. Errors are texts in the interface language,
// shown by the page as they are.

#include "src/main/app.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel {

enum class CommandKind {
    Unknown,  // not one of the ten: the shell rejects it with its own not-found error
    Quick,    // get_state, set_language, set_name, forget_network, copy_text: done inside the call
    Network,  // create_network, join_network, start_saved, leave, purge: run as a task
};

// Exact, case-sensitive match of the name.
CommandKind command_kind(std::string_view name);

using CommandResult = std::expected<boost::json::value, std::string>;

// A quick command, run on the calling thread (the UI thread). An argument
// error changes nothing. For a name that is not quick: an error text.
CommandResult run_quick_command(App& app, std::string_view name, const boost::json::object& args);

// Any of the ten. Network commands read their arguments inside the task and
// answer when they are done; quick ones answer at once. Spawn it detached on
// the runtime's workers for network commands.
boost::asio::awaitable<CommandResult> dispatch_command(std::shared_ptr<App> app, std::string name,
                                                       boost::json::object args);

}  // namespace quorvel
