#pragma once
// The page side of the bridge and the wire between it and the program.
//
// The injected script defines `window.quorvel` with
//   invoke(name, args) -> Promise resolving to the command's JSON result,
//                         rejected with the command's error string;
//   listen(event, handler) -> Promise of an unlisten function; the handler
//                         receives each event's JSON payload.
// A call travels as the message {"cmd": name, "args": object}; every answer is
// the JSON text of {"ok": true, "value": v} or {"ok": false, "error": "text"}.

#include <boost/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace quorvel::shell {

std::string_view bridge_script();

struct BridgeCall {
    std::string command;
    boost::json::object args;
};

// Reads one message of the page; errors are the texts the page receives.
std::expected<BridgeCall, std::string> parse_bridge_call(std::string_view json_text);

// The answer envelope for a result or an error text.
std::string bridge_answer(const std::expected<boost::json::value, std::string>& result);

// Event names: non-empty, letters, digits, '-', '/', ':' and '_' only.
bool valid_event_name(std::string_view name);

// The script that hands one event to the page's listeners; an error when the
// payload is not JSON text or the name is not an event name.
std::expected<std::string, std::string> delivery_script(std::string_view event, std::string_view json_payload);

}  // namespace quorvel::shell
