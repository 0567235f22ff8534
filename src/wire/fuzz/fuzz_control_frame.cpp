// Feeds arbitrary bytes to the control frame reader and the message decoder.
// Every message that decodes must survive a write and a second read unchanged.
#include "src/wire/frame.hpp"

#include <cstdlib>

using namespace quorvel::wire;

namespace {
void check_round_trip(const Msg& msg) {
    auto again = deserialize_msg(serialize_msg(msg));
    if (!again || !(*again == msg)) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto msg = deserialize_msg(bytes)) check_round_trip(*msg);

    // The same bytes as a stream of frames, split at a point chosen by the first byte.
    FrameDecoder decoder;
    std::size_t split = size > 0 ? data[0] % (size + 1) : 0;
    decoder.push(bytes.substr(0, split));
    for (int round = 0; round < 2; ++round) {
        while (auto m = decoder.next()) {
            if (*m) {
                check_round_trip(**m);
            } else if (m->error().kind == WireError::Kind::TooLarge) {
                break;
            }
        }
        decoder.push(bytes.substr(split));
    }
    return 0;
}
