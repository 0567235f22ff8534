#include "src/node/tun_reader.hpp"

#include "src/node/mesh_node.hpp"
#include "src/node/routing.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace quorvel {
namespace {

// Fixed: receive attempts before the reader waits on the read event.
constexpr int RECEIVE_ATTEMPTS = 5;
// Our choice: packets routed before their datagrams are written, about what one batch of socket sends carries:
// the reader seals and sends them itself, and a long burst does not hold them back.
constexpr int BURST_PACKETS = 32;
// Our choice: a packet written after this long without one is taken for a lone request, whose answer the writer
// picks up from the adapter itself.
constexpr auto QUIET_WRITE_GAP = std::chrono::microseconds(500);

void report_failure(const std::weak_ptr<MeshNode>& weak, std::string_view why) {
    if (auto node = weak.lock()) node->adapter_failed(why);
}

// Reading the adapter's receive queue, from the reader thread or, right after a packet was written into the
// adapter, from the writing thread: what the system answers at once (an echo reply, a TCP acknowledgement) is
// then in the queue already, and the writer routes it at once instead of handing it to the reader. One of them
// reads at a time, routing and flushing under the lock, so packets leave in the order the adapter gave them.
class AdapterReading {
public:
    explicit AdapterReading(std::shared_ptr<const tun::Session> session) : session_(std::move(session)) {}

    void set_node(std::weak_ptr<MeshNode> node) {
        std::lock_guard lock(reading_);
        node_ = std::move(node);
    }

    // The reader thread's body, until the quit event or a failure.
    void run() {
        for (;;) {
            {
                // A writer that holds the lock drains what woke us; sleeping on the lock would only cost it a
                // wake-up of this thread when it lets go. What it leaves keeps the read-wait event set.
                std::unique_lock lock(reading_, std::try_to_lock);
                if (!lock.owns_lock()) {
                    std::this_thread::yield();
                } else if (!drain(RECEIVE_ATTEMPTS)) {
                    report_failure(node_, "receive failed");
                    return;
                }
            }
            switch (session_->wait()) {
            case tun::WaitResult::Readable:
                break;
            case tun::WaitResult::Quit:
                return;
            case tun::WaitResult::Failed:
                report_failure(weak_node(), "wait failed");
                return;
            }
        }
    }

    // Writes `packet` into the adapter and drains what the system answers at once; false, with nothing written,
    // when the reader is at it. The reader's wait is held meanwhile: the answer would otherwise make the kernel
    // wake the reader, on another core, only to find the queue taken. A failure is left for the reader thread to
    // report.
    bool write_and_drain(tun::TunDevice& device, std::span<const std::uint8_t> packet) {
        std::unique_lock lock(reading_, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        struct Hold {
            const tun::Session& session;
            explicit Hold(const tun::Session& s) : session(s) { session.hold_reader(); }
            ~Hold() { session.release_reader(); }
        } hold(*session_);
        device.write_packet(packet);
        (void)drain(1);
        return true;
    }

private:
    // Routes what the adapter has until it stays empty for `attempts` tries in a row; reading_ held. False on a
    // receive failure.
    bool drain(int attempts) {
        int in_burst = 0;
        for (;;) {
            bool got = false;
            for (int attempt = 0; attempt < attempts; ++attempt) {
                auto packet = session_->receive();
                if (packet) {
                    if (auto node = node_.lock()) node->route_from_adapter(packet->bytes(), &burst_);
                    got = true;
                    break;
                }
                if (packet.error() == tun::ReceiveFailure::Failed) {
                    burst_.flush();
                    return false;
                }
                // The adapter has nothing now: what was routed goes out before the further attempts.
                if (in_burst > 0) {
                    burst_.flush();
                    in_burst = 0;
                }
            }
            // The burst ends when the adapter has nothing more, or at its size.
            if (got && ++in_burst < BURST_PACKETS) continue;
            burst_.flush();
            in_burst = 0;
            if (!got) return true;
        }
    }

    std::weak_ptr<MeshNode> weak_node() {
        std::lock_guard lock(reading_);
        return node_;
    }

    std::shared_ptr<const tun::Session> session_;
    std::mutex reading_;
    std::weak_ptr<MeshNode> node_;  // guarded by reading_
    SendBurst burst_;               // guarded by reading_; empty between drains, kept for its room
};

class TunPacketDevice final : public PacketDevice {
public:
    TunPacketDevice(std::shared_ptr<tun::TunDevice> device, std::shared_ptr<AdapterReading> reading)
        : device_(std::move(device)), reading_(std::move(reading)) {}
    void write_packet(std::span<const std::uint8_t> packet) override {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        const auto gap = std::chrono::steady_clock::duration(now - last_write_.exchange(now, std::memory_order_relaxed));
        // Only after a quiet spell: in a stream the writer would take the reader's work onto its own thread and the
        // two would no longer run in parallel. And only for what the system answers itself: a program's answer to a
        // game's datagram is never in the queue yet, and looking costs the write two waits changed and a read.
        if (gap >= QUIET_WRITE_GAP && answered_by_system(packet) && reading_->write_and_drain(*device_, packet)) return;
        device_->write_packet(packet);
    }
    std::expected<void, Error> set_ip(const wire::Ipv4& ip) override {
        auto r = device_->set_ip(ip);
        if (!r) return std::unexpected(Error{r.error().message, r.error().causes});
        return {};
    }
    const std::shared_ptr<AdapterReading>& reading() const { return reading_; }

private:
    std::shared_ptr<tun::TunDevice> device_;
    std::shared_ptr<AdapterReading> reading_;
    std::atomic<std::chrono::steady_clock::rep> last_write_{0};
};

}  // namespace

std::shared_ptr<PacketDevice> make_packet_device(const tun::Tun& tun) {
    return std::make_shared<TunPacketDevice>(tun.make_device(), std::make_shared<AdapterReading>(tun.session()));
}

void start_tun_reader(tun::Tun& tun, const std::shared_ptr<PacketDevice>& device, std::weak_ptr<MeshNode> node) {
    auto reading = std::static_pointer_cast<TunPacketDevice>(device)->reading();
    reading->set_node(std::move(node));
    tun.start_reader([reading] { reading->run(); });
}

}  // namespace quorvel
