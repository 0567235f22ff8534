/*
 * Hands out packet space from one heap buffer, pairing an 8-byte header inside the buffer with a
 * Room entry in a deque. reserve() appends rooms at tail_, commit() and release() change the state
 * in the header, and take() moves next_take_ forward through the deque. release() also runs
 * reclaim(), which pops finished rooms off the front, lowering used_ and making the start of the
 * buffer available for a wrap.
 */
#include "src/tun/driver/packet_ring.hpp"


namespace quorvel::tun_driver {

namespace {
constexpr std::uint32_t header_size = 8;
// Rounds up to a multiple of 8 so that each header stays aligned: size 10 gives (8 + 10 + 7) & ~7
// = 24.
constexpr std::uint32_t room_length(std::uint32_t size) { return (header_size + size + 7u) & ~7u; }
}  // namespace

PacketRing::PacketRing(std::uint32_t capacity)
    : capacity_(capacity & ~7u), buffer_(new std::uint8_t[capacity_]) {}

PacketRing::Header* PacketRing::header(std::uint32_t offset) {
    return reinterpret_cast<Header*>(buffer_.get() + offset);
}

PacketRing::Header* PacketRing::header_of(const std::uint8_t* packet) {
    return reinterpret_cast<Header*>(const_cast<std::uint8_t*>(packet) - header_size);
}

std::uint8_t* PacketRing::reserve(std::uint32_t size) {
    if (size > capacity_) return nullptr;
    const std::uint32_t need = room_length(size);
    if (rooms_.empty()) tail_ = 0;
    const std::uint32_t head = rooms_.empty() ? 0 : rooms_.front().offset;
    // With rooms present, tail_ == head means completely full, so equality counts as wrapped and
    // leaves head - tail_ = 0 bytes.
    const bool wrapped = !rooms_.empty() && tail_ <= head;
    std::uint32_t at;
    if (!wrapped) {
        if (need <= capacity_ - tail_) {
            at = tail_;
        } else if (need <= head) {
            // The end is too short: leave it as a gap and start over at 0.
            rooms_.push_back({tail_, capacity_ - tail_, true});
            used_ += capacity_ - tail_;
            at = 0;
        } else {
            return nullptr;
        }
    } else {
        if (need > head - tail_) return nullptr;
        at = tail_;
    }
    rooms_.push_back({at, need, false});
    used_ += need;
    // A room ending exactly at capacity_ sends tail_ to 0, so a zero-length gap is never recorded.
    tail_ = at + need == capacity_ ? 0 : at + need;
    Header* h = header(at);
    h->size = size;
    h->state = Reserved;
    return buffer_.get() + at + header_size;
}

std::uint32_t PacketRing::size_of(const std::uint8_t* packet) {
    return reinterpret_cast<const Header*>(packet - header_size)->size;
}

void PacketRing::commit(const std::uint8_t* packet) { header_of(packet)->state = Committed; }

std::uint8_t* PacketRing::take(std::uint32_t* size) {
    while (next_take_ < rooms_.size()) {
        const Room& room = rooms_[next_take_];
        if (room.wrap) {
            ++next_take_;
            continue;
        }
        Header* h = header(room.offset);
        if (h->state == Reserved) return nullptr;
        ++next_take_;
        if (h->state != Committed) continue;  // freed without being taken
        h->state = Taken;
        *size = h->size;
        return buffer_.get() + room.offset + header_size;
    }
    return nullptr;
}

void PacketRing::release(const std::uint8_t* packet) {
    header_of(packet)->state = Free;
    reclaim();
}

void PacketRing::reclaim() {
    while (!rooms_.empty()) {
        const Room& room = rooms_.front();
        // A gap has no header to consult, so it goes as soon as it is the oldest.
        if (!room.wrap && header(room.offset)->state != Free) break;
        used_ -= room.length;
        rooms_.pop_front();
        // Popping shifts the indexes down by one; at 0 the popped room was freed untaken and the
        // index already names the new front.
        if (next_take_ > 0) --next_take_;
    }
}

}  // namespace quorvel::tun_driver
