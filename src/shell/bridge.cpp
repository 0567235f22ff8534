/*
 * Supplies the page's script and converts between its messages and the program's values. A page
 * call arrives as JSON text, parse_bridge_call turns it into a command and arguments, and
 * bridge_answer wraps the outcome in the envelope that the script unpacks to resolve or reject its
 * promise. Events go the other way: delivery_script builds a call to the function the script
 * installed, which runs the matching listeners. The property names and JSON member names must
 * agree between the script and the C++ code.
 */
#include "src/shell/bridge.hpp"

namespace quorvel::shell {

namespace json = boost::json;

// The script does nothing if window.quorvel already exists or the message handler is absent.
// listen stores the handler before it posts the request, so an event delivered ahead of the answer
// still reaches it, and removes it again if the request fails. A second call of unlisten resolves
// without posting, because the id is already gone.
std::string_view bridge_script() {
    // Kept in closures and non-configurable properties so that the page cannot
    // replace the delivery path or read other listeners.
    static constexpr std::string_view script = R"js((function () {
  'use strict';
  if (window.quorvel || !window.webkit || !window.webkit.messageHandlers ||
      !window.webkit.messageHandlers.quorvel) return;
  const channel = window.webkit.messageHandlers.quorvel;
  const post = channel.postMessage.bind(channel);
  const listeners = new Map();
  let nextId = 1;
  function call(cmd, args) {
    let message;
    try {
      message = { cmd: String(cmd), args: args === undefined || args === null ? {} : JSON.parse(JSON.stringify(args)) };
    } catch (e) {
      return Promise.reject('invalid arguments: ' + String(e));
    }
    return post(message).then(function (text) {
      const answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }
  function invoke(name, args) { return call(name, args); }
  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    const id = nextId++;
    listeners.set(id, { event: String(event), handler: handler });
    return call('plugin:event|listen', { event: String(event), handler: id }).then(function () {
      return function unlisten() {
        if (!listeners.delete(id)) return Promise.resolve();
        return call('plugin:event|unlisten', { event: String(event), eventId: id }).catch(function () {});
      };
    }, function (error) { listeners.delete(id); throw error; });
  }
  function deliver(event, payload) {
    listeners.forEach(function (l) {
      if (l.event !== event) return;
      try { l.handler(payload); } catch (e) { console.error(e); }
    });
  }
  Object.defineProperty(window, '__quorvelDeliver', { value: deliver, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, 'quorvel', {
    value: Object.freeze({ invoke: invoke, listen: listen }), writable: false, configurable: false, enumerable: true
  });
})();
)js";
    return script;
}

// A missing "args" leaves the arguments empty, but an explicit null is refused; the script avoids
// that by sending {} for null or undefined. Other members are ignored.
std::expected<BridgeCall, std::string> parse_bridge_call(std::string_view json_text) {
    boost::system::error_code ec;
    json::value message = json::parse(json_text, ec);
    if (ec || !message.is_object()) return std::unexpected("invalid call: not a JSON object");
    const json::object& obj = message.as_object();
    const json::value* cmd = obj.if_contains("cmd");
    if (!cmd || !cmd->is_string()) return std::unexpected("invalid call: no command name");
    BridgeCall call{std::string(cmd->as_string()), {}};
    if (const json::value* args = obj.if_contains("args")) {
        if (!args->is_object()) return std::unexpected("invalid call: the arguments of " + call.command +
                                                       " are not an object");
        call.args = args->as_object();
    }
    return call;
}

// The "ok" flag decides which member the script reads. A null result still counts as success:
// {"ok":true,"value":null}.
std::string bridge_answer(const std::expected<json::value, std::string>& result) {
    json::object answer;
    if (result) {
        answer["ok"] = true;
        answer["value"] = *result;
    } else {
        answer["ok"] = false;
        answer["error"] = result.error();
    }
    return json::serialize(answer);
}

// Plain ASCII ranges keep the result independent of the locale. "file:saved/1" passes, while a
// space, a dot or any byte of a non-ASCII character fails.
bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Event "saved" with payload { "n" : 1 } ends as the call __quorvelDeliver("saved", {"n":1}). The
// test before the call makes the script do nothing in a page where the bridge is not installed. An
// empty payload is an error, since it holds no JSON value; use the text null for no data.
std::expected<std::string, std::string> delivery_script(std::string_view event, std::string_view json_payload) {
    if (!valid_event_name(event)) return std::unexpected("invalid event name");
    boost::system::error_code ec;
    json::value payload = json::parse(json_payload, ec);
    if (ec) return std::unexpected("event payload is not JSON: " + ec.message());
    // Re-serialised, so nothing but one JSON value reaches the script.
    return "window.__quorvelDeliver && window.__quorvelDeliver(" + json::serialize(json::value(json::string(event))) +
           ", " + json::serialize(payload) + ");";
}

}  // namespace quorvel::shell
