#pragma once
// A byte ring of fixed capacity holding whole packets, each contiguous.
//
// A packet's room goes through reserved -> committed -> taken -> free; the
// oldest room is reclaimed once it is free, so rooms may be freed in any order
// while the ring's space is handed out in order. Not thread-safe: the session
// guards each ring with its own mutex.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

namespace quorvel::tun_driver {

class PacketRing {
public:
    // `capacity` in bytes, a multiple of 8.
    explicit PacketRing(std::uint32_t capacity);

    // Room for a packet of `size` bytes, or nullptr when the ring has no
    // contiguous space for it.
    std::uint8_t* reserve(std::uint32_t size);
    // Makes a reserved packet visible to take().
    void commit(const std::uint8_t* packet);
    // The oldest committed packet not yet taken, in reservation order; nullptr
    // when none is (or the next one in order is still only reserved).
    std::uint8_t* take(std::uint32_t* size);
    // Frees a reserved or taken packet.
    void release(const std::uint8_t* packet);

    // The size given to reserve() for `packet`.
    static std::uint32_t size_of(const std::uint8_t* packet);

    std::uint32_t capacity() const { return capacity_; }
    // Bytes held by rooms not yet reclaimed, headers and wrap gaps included.
    std::uint32_t used() const { return used_; }

private:
    struct Room {
        std::uint32_t offset;  // of the header in the buffer
        std::uint32_t length;  // header, packet and padding, or the wrap gap
        bool wrap;             // the unused end of the buffer before a wrap
    };
    enum State : std::uint32_t { Reserved = 1, Committed, Taken, Free };
    struct Header {
        std::uint32_t size;
        std::uint32_t state;
    };

    Header* header(std::uint32_t offset);
    Header* header_of(const std::uint8_t* packet);
    void reclaim();

    std::uint32_t capacity_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::deque<Room> rooms_;  // oldest first
    std::size_t next_take_ = 0;  // index in rooms_ of the first room take() looks at
    std::uint32_t tail_ = 0;     // offset of the next reservation
    std::uint32_t used_ = 0;
};

}  // namespace quorvel::tun_driver
