#include "src/tun/host_config.hpp"

#include "rt/log.hpp"
#include "src/lang/lang.hpp"
#include "src/tun/adapter.hpp"

namespace quorvel::tun {

namespace {
constexpr std::string_view log_target = "quorvel::tun";
}

std::expected<void, TunError> set_ip(std::string_view interface_name, const boost::asio::ip::address_v4& ip,
                                     const CommandRunner& run) {
    const std::string name(interface_name);
    const auto fail = [](const TunError& cause) {
        return std::unexpected(
            caused_by(tr("IP-Adresse konnte nicht gesetzt werden", "The IP address couldn’t be set"), cause));
    };
    // "replace" alone would keep an earlier address of another member slot.
    if (auto flushed = run(ip_program, {"-4", "address", "flush", "dev", name}); !flushed) return fail(flushed.error());
    if (auto set = run(ip_program, {"address", "replace", ip.to_string() + "/24", "dev", name}); !set) {
        return fail(set.error());
    }
    if (auto mtu = run(ip_program, {"link", "set", "dev", name, "mtu", std::to_string(adapter_mtu)}); !mtu) {
        QV_DEBUG(log_target, "setting the MTU failed", {"error", mtu.error().text()});
    }
    // Linux sends a limited broadcast of an unbound socket out of the default route; games expect it
    // on the LAN. The route goes with the adapter.
    if (auto route = run(ip_program, {"route", "replace", std::string(limited_broadcast_route), "dev", name}); !route) {
        QV_WARN(log_target, "broadcast route not added", {"error", route.error().text()});
    }
    add_firewall_rule(run);
    QV_DEBUG(log_target, "Linux keeps no network profiles; nothing to mark private", {"interface", name});
    return {};
}

void remove_broadcast_route(std::string_view interface_name, const CommandRunner& run) {
    // Fails when the adapter (and with it the route) is already gone.
    if (auto removed = run(ip_program, {"route", "del", std::string(limited_broadcast_route), "dev", std::string(interface_name)});
        !removed) {
        QV_DEBUG(log_target, "no broadcast route removed", {"error", removed.error().text()});
    }
}

void add_firewall_rule(const CommandRunner& run) {
    // "add" first makes the "delete" valid when no table exists yet; the
    // three run as one transaction.
    const std::string table = "inet " + std::string(firewall_table);
    const std::string script =
        "add table " + table + "; delete table " + table + "; table " + table +
        " { chain input { type filter hook input priority filter; policy accept; iifname \"" +
        std::string(adapter_name) +
        "\" ip saddr 10.77.0.0/24 accept comment \"Erlaubt Verbindungen aus dem Quorvel-Netzwerk. Wird beim Beenden "
        "von Quorvel entfernt.\"; }; }";
    if (auto added = run(nft_program, {script}); !added) {
        QV_WARN(log_target, "firewall rule not added", {"error", added.error().text()});
    }
}

std::expected<void, TunError> remove_firewall_rule(const CommandRunner& run) {
    auto removed = run(nft_program, {"delete", "table", "inet", std::string(firewall_table)});
    if (removed) return {};
    // Deleting a table that isn't there fails too; only a table that is still
    // listed counts as not removed.
    if (run(nft_program, {"list", "table", "inet", std::string(firewall_table)})) return removed;
    return {};
}

}  // namespace quorvel::tun
