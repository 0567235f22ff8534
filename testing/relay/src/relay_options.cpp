/*
 * Turns the command line into a RelayOptions value or into one error text for main to print.
 * parse_relay_options walks the arguments once and hands the values of --fault and --after-auth to
 * their own small parsers. Defaults and checks between flags come after the walk, so they do not
 * depend on flag order. Each helper returns std::expected, and the first failure ends the parse.
 * --fault and --after-auth may be repeated: faults add up in one struct, and steps are kept in
 * order.
 */
#include "testing/relay/src/relay_options.hpp"

#include <charconv>
#include <string_view>

#include "zevo-base/src/codec/hex.hpp"

namespace quorvel::testing {
namespace {

// Accepts decimal digits alone. from_chars takes no plus sign, space or prefix, and the comparison
// with the end rejects leftovers: "80x" stops at x and fails, as do empty text and 4294967296,
// which is one more than 32 bits hold.
std::expected<std::uint32_t, std::string> parse_number(std::string_view text, std::string_view what) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) {
    return std::unexpected(std::string(what) + ": not a number: " + std::string(text));
  }
  return value;
}

std::expected<ScriptStep, std::string> parse_step(std::string_view text) {
  // Split at the first colon, so the argument may hold more of them: health:a:b gives the name
  // health and the text a:b. Without a colon, name is the whole text and arg is empty.
  const auto colon = text.find(':');
  const std::string_view name = text.substr(0, colon);
  const std::string_view arg = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
  using Kind = ScriptStep::Kind;
  ScriptStep step{Kind::Ping, {}, {}, 0, 0};
  if (name == "health") {
    step = {Kind::Health, std::string(arg), {}, 0, 0};
  } else if (name == "text") {
    step = {Kind::Text, std::string(arg), {}, 0, 0};
  } else if (name == "status") {
    auto value = parse_number(arg, "status");
    // play_script casts this number to a byte, so 256 and up must be stopped here.
    if (!value || *value > 255) return std::unexpected("status: a byte is needed: " + std::string(arg));
    step = {Kind::Status, {}, {}, *value, 0};
  } else if (name == "restarting") {
    // restarting:100:5000 becomes first = 100 and second = 5000, both in milliseconds.
    const auto second_colon = arg.find(':');
    if (second_colon == std::string_view::npos) return std::unexpected(std::string("restarting:MS:MS expected"));
    auto reconnect_in = parse_number(arg.substr(0, second_colon), "restarting");
    auto try_for = parse_number(arg.substr(second_colon + 1), "restarting");
    if (!reconnect_in) return std::unexpected(reconnect_in.error());
    if (!try_for) return std::unexpected(try_for.error());
    step = {Kind::Restarting, {}, {}, *reconnect_in, *try_for};
  } else if (name == "raw") {
    auto bytes = parse_hex(std::string(arg));
    if (!bytes) return std::unexpected(bytes.error());
    step = {Kind::Raw, {}, std::move(*bytes), 0, 0};
  } else if (name == "ping") {
    step.kind = Kind::Ping;
  } else if (name == "ws-ping") {
    step.kind = Kind::WsPing;
  } else if (name == "oversize-frame") {
    step.kind = Kind::OversizeFrame;
  } else if (name == "oversize-message") {
    step.kind = Kind::OversizeMessage;
  } else if (name == "close") {
    step.kind = Kind::Close;
  } else if (name == "drop") {
    step.kind = Kind::Drop;
  } else {
    return std::unexpected("unknown --after-auth step: " + std::string(text));
  }
  return step;
}

std::expected<void, std::string> apply_fault(UpgradeFaults& faults, std::string_view text) {
  if (text == "bad-accept") {
    faults.bad_accept = true;
  } else if (text == "no-accept") {
    faults.no_accept = true;
  } else if (text.starts_with("upgrade-status:")) {
    // 15 is the length of the prefix with its colon, and 12 plays the same part for first-frame
    // below. Each number must change along with its prefix.
    auto code = parse_number(text.substr(15), "upgrade-status");
    if (!code) return std::unexpected(code.error());
    faults.status = *code;
  } else if (text == "frame-with-101") {
    faults.frame_with_101 = true;
  } else if (text == "close-before-confirm") {
    faults.close_before_confirm = true;
  } else if (text.starts_with("first-frame:")) {
    auto bytes = parse_hex(std::string(text.substr(12)));
    if (!bytes) return std::unexpected(bytes.error());
    faults.first_frame = std::move(*bytes);
  } else if (text == "interleave") {
    faults.interleave = true;
  } else if (text == "no-pong") {
    faults.no_pong = true;
  } else if (text == "silent") {
    faults.silent = true;
  } else {
    return std::unexpected("unknown --fault: " + std::string(text));
  }
  return {};
}

}  // namespace

// Takes a numeric address and a port; names are not looked up, and port 0 passes. For [::1]:7842
// the closing bracket is at index 4, so the host is the 3 characters ::1 and the port starts at
// index 6.
std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_endpoint(const std::string& text) {
  std::string host;
  std::string port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string::npos) return std::unexpected("bad address: " + text);
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::unexpected("bad address (ADDR:PORT): " + text);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(host, error);
  if (error) return std::unexpected("bad IP address: " + host);
  auto number = parse_number(port, "port");
  // parse_number allows 32 bits, so the range is checked before the cast to a 16-bit port.
  if (!number || *number > 65535) return std::unexpected("bad port: " + port);
  return boost::asio::ip::tcp::endpoint(address, static_cast<unsigned short>(*number));
}

std::expected<std::vector<std::uint8_t>, std::string> parse_hex(const std::string& text) {
  auto bytes = zevo::codec::hex::decode(text, zevo::codec::hex::Case::Any);
  if (!bytes) return std::unexpected("bad hex: " + text);
  return std::move(*bytes);
}

std::expected<RelayOptions, std::string> parse_relay_options(int argc, char** argv) {
  RelayOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read it as a flag.
    auto value = [&]() -> std::expected<std::string, std::string> {
      if (i + 1 >= argc) return std::unexpected(std::string(flag) + " needs a value");
      return std::string(argv[++i]);
    };
    std::expected<std::string, std::string> arg;
    // Flags without a value have to be tested before value() is called further down, because from
    // that branch on the next argument has been consumed. Thus an unknown flag at the end of the
    // line is reported as needing a value.
    if (flag == "--tls") {
      options.tls = true;
    } else if (flag == "--qad") {
      options.qad = true;
    } else if (flag == "--no-version-reply") {
      options.no_version_reply = true;
    } else if (!(arg = value())) {
      return std::unexpected(arg.error());
    } else if (flag == "--listen" || flag == "--http-listen") {
      auto endpoint = parse_endpoint(*arg);
      if (!endpoint) return std::unexpected(endpoint.error());
      (flag == "--listen" ? options.listen : options.http_listen).push_back(*endpoint);
    } else if (flag == "--qad-listen") {
      auto endpoint = parse_endpoint(*arg);
      if (!endpoint) return std::unexpected(endpoint.error());
      // Naming an address turns the service on; --qad alone uses the default address set below.
      options.qad = true;
      options.qad_listen.emplace_back(endpoint->address(), endpoint->port());
    } else if (flag == "--cert-dir") {
      options.cert_dir = *arg;
    } else if (flag == "--cert-name") {
      options.cert_names.push_back(*arg);
    } else if (flag == "--version") {
      // Limited to the two names that the connection code works with. --version-reply takes free
      // text, as it goes into the response header.
      if (*arg != "v1" && *arg != "v2") return std::unexpected("--version: v1 or v2");
      options.version = *arg;
    } else if (flag == "--version-reply") {
      options.version_reply = *arg;
    } else if (flag == "--require-token") {
      options.require_token = *arg;
    } else if (flag == "--auth") {
      if (*arg == "normal") {
        options.auth = AuthMode::Normal;
      } else if (*arg == "challenge") {
        options.auth = AuthMode::Challenge;
      } else if (*arg == "confirm") {
        options.auth = AuthMode::Confirm;
      } else {
        return std::unexpected("--auth: normal, challenge or confirm");
      }
    } else if (flag == "--deny") {
      options.deny_reason = *arg;
    } else if (flag == "--fault") {
      if (auto applied = apply_fault(options.faults, *arg); !applied) return std::unexpected(applied.error());
    } else if (flag == "--after-auth") {
      auto step = parse_step(*arg);
      if (!step) return std::unexpected(step.error());
      options.after_auth.push_back(std::move(*step));
    } else if (flag == "--ping-status" || flag == "--ping-body") {
      auto number = parse_number(*arg, flag);
      if (!number) return std::unexpected(number.error());
      if (flag == "--ping-status") {
        options.ping_status = *number;
      } else {
        options.ping_body = *number;
      }
    } else if (flag == "--portal") {
      if (*arg == "correct") {
        options.portal = PortalMode::Correct;
      } else if (*arg == "no-header") {
        options.portal = PortalMode::NoHeader;
      } else if (*arg == "status-200") {
        options.portal = PortalMode::Status200;
      } else if (*arg == "wrong-case") {
        options.portal = PortalMode::WrongCase;
      } else {
        return std::unexpected("--portal: correct, no-header, status-200 or wrong-case");
      }
    } else {
      return std::unexpected("unknown flag: " + std::string(flag));
    }
  }
  // Port 0 lets the system choose a free port, which main reads back from the server.
  if (options.listen.empty()) options.listen.emplace_back(boost::asio::ip::make_address("127.0.0.1"), 0);
  // Checked after the loop, so --cert-dir may come before or after. main dereferences cert_dir on
  // the strength of these two checks.
  if (options.tls && !options.cert_dir) return std::unexpected(std::string("--tls needs --cert-dir"));
  if (options.qad && !options.cert_dir) return std::unexpected(std::string("--qad needs --cert-dir"));
  if (options.qad && options.qad_listen.empty()) {
    // The service shares the first relay address but not its port: --listen [::1]:0 with --qad
    // gives [::1]:7842.
    options.qad_listen.emplace_back(options.listen.front().address(), 7842);
  }
  return options;
}

}  // namespace quorvel::testing
