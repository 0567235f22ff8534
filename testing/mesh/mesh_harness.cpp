// quorvel-mesh-harness: runs one network node through the program's own start
// path (App, start_network, the mesh node factory, the real adapter) with a
// static address lookup, for the namespace tests and the benchmark.
//
//   quorvel-mesh-harness node --data DIR --key HEX --name NAME --bind IP:PORT
//                             [--peer ID=IP:PORT ...] (--create NET | --join HOSTID)
//                             [--endpoint zevo|direct|environment] [--fill-network yes] [--relay URL]
//     --endpoint environment: the program's own endpoint settings, pointed at
//     a test's fixtures by QUORVEL_RELAYS, QUORVEL_RELAY_CA_FILE,
//     QUORVEL_RECORD_SERVICE_URL, QUORVEL_DNS_ORIGIN and QUORVEL_DNS_SERVER
//     (all required, so the built-in services are never used); peers are
//     found by id alone; no port mapping
//     --fill-network: a host starts with all 253 member addresses held by
//     remembered members, so the network is full
//     prints "ID <hex>" and then, on every change, "STATUS <code> <text>",
//     "IP <addr>" and "PEER <addr> online=<0|1> link=<0|1> host=<0|1>
//     path=<direct|relay|via-host|none>" (the page's path column); reads commands
//     from standard input: "leave", "start" (the same network again), "quit".
//   quorvel-mesh-harness id --key HEX                 prints the endpoint id
//   quorvel-mesh-harness hello --key HEX --bind IP:PORT --peer ID=IP:PORT --version N
//     dials the host with a Hello of protocol version N, prints "REPLY <json>"
//   quorvel-mesh-harness udp-send --to IP:PORT [--from IP] [--size N] [--count N] [--interval-ms MS]
//   quorvel-mesh-harness udp-recv --port P [--group G --if IP] --seconds S
//     prints "RECEIVED <count> <bytes of the largest>"

#include "src/main/names.hpp"
#include "src/main/network.hpp"
#include "src/main/snapshot.hpp"
#include "src/main/startup.hpp"
#include "src/node/control_io.hpp"
#include "src/node/direct_endpoint.hpp"
#include "src/node/mesh_factory.hpp"
#include "src/node/mesh_node.hpp"

#include "zevo/src/endpoint/static_lookup.hpp"

#include "rt/runtime.hpp"
#include "rt/timeout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace quorvel;

namespace {

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "quorvel-mesh-harness: %s\n", why.c_str());
    std::exit(2);
}

struct Args {
    std::map<std::string, std::vector<std::string>> values;
    std::string get(const std::string& k, std::string fallback = "") const {
        auto it = values.find(k);
        return it == values.end() ? fallback : it->second.back();
    }
    bool has(const std::string& k) const { return values.contains(k); }
};

Args parse(int argc, char** argv, int from) {
    Args a;
    for (int i = from; i < argc; ++i) {
        std::string k = argv[i];
        if (k.rfind("--", 0) != 0 || i + 1 >= argc) usage("bad argument " + k);
        a.values[k.substr(2)].push_back(argv[++i]);
    }
    return a;
}

quic::SocketAddr socket_addr(const std::string& text) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) usage("no port in " + text);
    return quic::SocketAddr(asio::ip::make_address(text.substr(0, colon)),
                            static_cast<unsigned short>(std::stoi(text.substr(colon + 1))));
}

zevo::SecretKey key_from_hex(const std::string& hex) {
    if (hex.size() != 64) usage("key must be 64 hex characters");
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return zevo::SecretKey::from_bytes(seed);
}

std::vector<std::pair<zevo::PublicKey, quic::SocketAddr>> peers_from(const Args& a) {
    std::vector<std::pair<zevo::PublicKey, quic::SocketAddr>> out;
    if (auto it = a.values.find("peer"); it != a.values.end()) {
        for (const auto& p : it->second) {
            auto eq = p.find('=');
            if (eq == std::string::npos) usage("--peer needs ID=IP:PORT");
            auto id = zevo::PublicKey::from_str(p.substr(0, eq));
            if (!id) usage("bad id in --peer");
            out.emplace_back(*id, socket_addr(p.substr(eq + 1)));
        }
    }
    return out;
}

std::shared_ptr<StaticLookup> lookup_from(const Args& a) {
    auto lookup = std::make_shared<StaticLookup>();
    for (const auto& [id, addr] : peers_from(a)) lookup->add(id, addr);
    return lookup;
}

// The endpoint's own lookup interface: a table of the peers' direct
// addresses, no relays, no public DNS, no record service.
MeshOptions mesh_options(const Args& a) {
    MeshOptions options;
    const auto bind = socket_addr(a.get("bind", "0.0.0.0:0"));
    const auto endpoint = a.get("endpoint", "zevo");
    if (endpoint == "direct") {
        options.direct = DirectEndpointOptions{bind, lookup_from(a)};
        return options;
    }
    if (endpoint == "environment") {
        for (const char* name : {"QUORVEL_RELAYS", "QUORVEL_RELAY_CA_FILE", "QUORVEL_RECORD_SERVICE_URL",
                                 "QUORVEL_DNS_ORIGIN", "QUORVEL_DNS_SERVER"}) {
            const char* v = std::getenv(name);
            if (!v || !*v) usage(std::string("--endpoint environment needs ") + name);
        }
        if (a.has("peer") || a.has("relay")) usage("--endpoint environment finds peers by id alone");
        options.endpoint.bind_addrs = {bind};
        options.endpoint.port_mapping = false;
        return options;
    }
    if (endpoint != "zevo") usage("unknown --endpoint " + endpoint);
    // --relay URL: every node uses this relay, and every peer is also reachable through it.
    std::optional<zevo::RelayUrl> relay;
    if (a.has("relay")) {
        auto url = zevo::RelayUrl::parse(a.get("relay"));
        if (!url) usage("bad --relay URL");
        relay = *url;
    }
    auto table = std::make_shared<zevo::StaticAddressLookup>();
    for (const auto& [id, addr] : peers_from(a)) {
        std::set<zevo::TransportAddr> addrs{zevo::TransportAddr::ip(addr)};
        if (relay) addrs.insert(zevo::TransportAddr::relay(*relay));
        table->add(zevo::EndpointAddr(id, std::move(addrs)));
    }
    options.endpoint = ZevoEndpointOptions::closed(table, {bind});
    if (relay) options.endpoint.relays = std::vector<zevo::RelayUrl>{*relay};
    return options;
}

void say(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::cout << line << std::endl;
}

std::string view_lines(const NodeView& v, bool member) {
    std::ostringstream out;
    out << "STATUS " << int(v.status) << " " << v.status_text << "\n";
    out << "IP " << (v.my_ip ? v.my_ip->to_string() : "none") << "\n";
    for (const auto& p : v.peers)
        out << "PEER " << p.ip.to_string() << " online=" << p.online << " link=" << p.has_link
            << " host=" << p.is_host << " path=" << next_peer_row(p, member, std::nullopt).path << "\n";
    return out.str();
}

int run_node(const Args& a) {
    const auto key = key_from_hex(a.get("key"));
    say("ID " + key.public_key().to_string());
    init_logging();
    Config config;
    config.name = a.get("name", "Spieler");
    config.secret_key = a.get("key");
    Services services;
    install_mesh_node(services, mesh_options(a));
    const std::filesystem::path dir = a.get("data");
    std::filesystem::create_directories(dir);
    auto app = make_app(dir, CommandLine{}, std::move(config), std::move(services));

    const bool host = a.has("create");
    std::optional<zevo::PublicKey> host_id;
    if (!host) {
        auto id = zevo::PublicKey::from_str(a.get("join"));
        if (!id) usage("--join needs the host's id");
        host_id = *id;
    }
    const std::string net_name = a.get("create");
    if (host && a.has("fill-network")) {
        SavedNetwork full;
        full.role = Role::Host;
        full.name = net_name;
        full.host_id = key.public_key().to_string();
        for (int last = 2; last <= 254; ++last)
            full.members.push_back(KnownMember{zevo::SecretKey::generate().public_key().to_string(), "Alt",
                                               wire::Ipv4(wire::Ipv4::bytes_type{10, 77, 0, static_cast<std::uint8_t>(last)})});
        std::lock_guard lock(app->settings_mutex);
        app->config.networks = {full};
    }

    rt::Runtime runtime(0, 2);  // the program's own pool size
    auto start = [&]() {
        auto r = runtime.block_on(start_network(app, host ? Role::Host : Role::Member, host_id, net_name));
        say(r ? "STARTED" : "START-FAILED " + r.error().text());
    };
    start();

    std::atomic<bool> done{false};
    std::thread commands([&] {
        std::string line;
        while (!done && std::getline(std::cin, line)) {
            if (line == "leave") {
                runtime.block_on(stop_node(app));
                say("LEFT");
            } else if (line == "start") {
                start();
            } else if (line == "quit") {
                break;
            }
        }
        done = true;
        app->changed.notify();
    });

    // The view is printed as the page is sent its state: once after each change the app is told of (the node's
    // own tick tells it every second), not by looking twenty times a second.
    runtime.block_on([&]() -> asio::awaitable<void> {
        std::string last;
        while (!done) {
            std::shared_ptr<Node> node;
            {
                std::lock_guard lock(app->session_mutex);
                if (app->session) node = app->session->node;
            }
            std::string now = node ? view_lines(node->view(), !host) : "STATUS none\n";
            if (now != last) {
                std::cout << now << std::flush;
                last = now;
            }
            co_await app->changed.wait();
        }
    }());
    commands.join();
    runtime.block_on(stop_node(app));
    say("QUIT");
    return 0;
}

int run_hello(const Args& a) {
    const auto key = key_from_hex(a.get("key"));
    DirectEndpointOptions options;
    options.bind_addr = socket_addr(a.get("bind", "0.0.0.0:0"));
    options.lookup = lookup_from(a);
    const std::uint32_t version = static_cast<std::uint32_t>(std::stoul(a.get("version", "1")));
    auto host = zevo::PublicKey::from_str(a.get("host"));
    if (!host) usage("--host needs an id");
    rt::Runtime runtime(2, 1);
    return runtime.block_on([&]() -> asio::awaitable<int> {
        auto ep = bind_direct_endpoint(key, options, co_await asio::this_coro::executor);
        if (!ep) {
            say("ERROR " + ep.error().text());
            co_return 1;
        }
        auto link = co_await (*ep)->connect(*host, CTRL_ALPN);
        if (!link) {
            say("ERROR " + link.error().text());
            co_return 1;
        }
        auto io = co_await (*link)->open_bi();
        if (!io) co_return 1;
        const wire::Msg hello = wire::Hello{version, "Prüfer", std::nullopt};
        (void)co_await write_control(**io, hello);
        auto reply = co_await rt::with_timeout(std::chrono::seconds(5), read_control(**io));
        int rc = 1;
        if (reply && *reply) {
            say("REPLY " + wire::serialize_msg(**reply));
            rc = 0;
        } else {
            say("NO-REPLY");
        }
        (*link)->close(0, "bye");
        co_await (*ep)->close();
        co_return rc;
    }());
}

int run_udp_send(const Args& a) {
    auto to = socket_addr(a.get("to"));
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    if (a.has("from")) {
        in_addr from{};
        inet_pton(AF_INET, a.get("from").c_str(), &from);
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &from, sizeof from);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr = from;
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) perror("bind");
    }
    std::vector<char> payload(std::stoul(a.get("size", "32")), 'q');
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(to.port());
    inet_pton(AF_INET, to.address().to_string().c_str(), &dst.sin_addr);
    const std::chrono::milliseconds interval(std::stoi(a.get("interval-ms", "100")));
    for (int i = 0; i < std::stoi(a.get("count", "3")); ++i) {
        if (sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) < 0) {
            perror("sendto");
            return 1;
        }
        std::this_thread::sleep_for(interval);
    }
    close(fd);
    return 0;
}

int run_udp_recv(const Args& a) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<unsigned short>(std::stoi(a.get("port"))));
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        perror("bind");
        return 1;
    }
    if (a.has("group")) {
        ip_mreq m{};
        inet_pton(AF_INET, a.get("group").c_str(), &m.imr_multiaddr);
        inet_pton(AF_INET, a.get("if").c_str(), &m.imr_interface);
        if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) perror("IP_ADD_MEMBERSHIP");
    }
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    say("LISTENING");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(a.get("seconds", "5")));
    int count = 0;
    std::size_t largest = 0;
    std::vector<char> buf(70000);
    while (std::chrono::steady_clock::now() < until) {
        auto n = recv(fd, buf.data(), buf.size(), 0);
        if (n > 0) {
            ++count;
            largest = std::max(largest, std::size_t(n));
        }
    }
    say("RECEIVED " + std::to_string(count) + " " + std::to_string(largest));
    close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage("no mode");
    const std::string mode = argv[1];
    auto args = parse(argc, argv, 2);
    if (mode == "node") return run_node(args);
    if (mode == "id") {
        std::cout << key_from_hex(args.get("key")).public_key().to_string() << std::endl;
        return 0;
    }
    if (mode == "hello") return run_hello(args);
    if (mode == "udp-send") return run_udp_send(args);
    if (mode == "udp-recv") return run_udp_recv(args);
    usage("unknown mode " + mode);
}
