/*
 * Turns resolv.conf and hosts file text into plain structures and answers name lookups from the
 * latter. Both parsers run on each_line, which cuts comments and hands each line's words to a
 * callback. Host names pass through canonical_name both when stored and when looked up, so the two
 * sides compare equal.
 */
#include "zevo-dns/src/dns/system_config.hpp"

#include <fstream>
#include <sstream>

namespace zevo::dns {

namespace {
// The views point into the caller's text, so they must not outlive it. '\r' counts as a separator,
// which lets files with CRLF line ends parse.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

template <class F>
void each_line(std::string_view text, F f) {
  // Blank and comment-only lines still reach `f`, with an empty list, so callbacks check the size
  // before indexing.
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (const auto hash = line.find_first_of("#;"); hash != std::string_view::npos) line = line.substr(0, hash);
    f(words(line));
    // Without this break, nl + 1 would wrap to 0 on a last line without '\n' and the loop would
    // never end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}
}  // namespace

std::string canonical_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out(name);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

ResolvConf parse_resolv_conf(std::string_view text) {
  ResolvConf c;
  each_line(text, [&](const std::vector<std::string_view>& w) {
    if (w.size() >= 2 && w[0] == "nameserver") {
      boost::system::error_code ec;
      const auto ip = boost::asio::ip::make_address(std::string(w[1]), ec);
      // A malformed address drops only its own line.
      if (!ec) c.nameservers.emplace_back(ip, 53);
    } else if (w.size() >= 2 && (w[0] == "search" || w[0] == "domain")) {
      if (w[0] == "domain") c.search.clear();
      for (std::size_t i = 1; i < w.size(); ++i) c.search.emplace_back(w[i]);
    }
  });
  return c;
}

std::optional<std::string> read_text_file(const std::string& path) {
  std::ifstream f(path);
  if (!f) return std::nullopt;
  std::stringstream s;
  // An empty file gives an empty string, not nullopt.
  s << f.rdbuf();
  return s.str();
}

HostsFile parse_hosts(std::string_view text) {
  HostsFile h;
  each_line(text, [&](const std::vector<std::string_view>& w) {
    if (w.size() < 2) return;
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address(std::string(w[0]), ec);
    if (ec) return;
    // Names repeated on later lines collect further addresses instead of replacing the earlier
    // ones.
    for (std::size_t i = 1; i < w.size(); ++i) h.entries[canonical_name(w[i])].push_back(ip);
  });
  return h;
}

std::vector<boost::asio::ip::address> HostsFile::lookup(std::string_view name, bool v6) const {
  std::vector<boost::asio::ip::address> out;
  const auto it = entries.find(canonical_name(name));
  // An unknown name and a name with addresses of only the other family both give an empty list.
  if (it == entries.end()) return out;
  for (const auto& a : it->second)
    if (a.is_v6() == v6) out.push_back(a);
  return out;
}

bool is_localhost_name(std::string_view name) {
  const std::string n = canonical_name(name);
  const auto dot = n.rfind('.');
  // "app.localhost" matches, while "localhost.example" yields "example" and does not.
  return (dot == std::string::npos ? n : n.substr(dot + 1)) == "localhost";
}

}  // namespace zevo::dns
