#pragma once
// Drives a shell's window from a test on the UI thread: pumps the GTK loop,
// runs script in the page, invokes through the page's bridge.
#include "src/shell/shell.hpp"

#include <boost/json.hpp>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>

namespace quorvel::shell::test {

// Iterates the default main context until `done` holds; false once `timeout` passed.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Iterates the default main context for `d`.
void pump_for(std::chrono::milliseconds d);

// Runs an async function body in the page and gives its JSON result text
// ("undefined", "script error: …" or "timeout" where there is none).
std::string js(WebKitWebView* view, const std::string& body);

// Invokes through the page's bridge; gives {"ok":value} or {"err":text}.
boost::json::value invoke(WebKitWebView* view, const std::string& name, const std::string& args_json = "{}");

// Runs the shell's loop, ending it with exit code 99 after `limit` so a stuck
// test fails instead of hanging the suite; gives the loop's exit code.
int run_with_watchdog(Shell& shell, std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace quorvel::shell::test
