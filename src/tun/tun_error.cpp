#include "src/tun/tun_error.hpp"

#include <cstring>

namespace quorvel::tun {

std::string TunError::text() const {
    std::string out = message;
    for (const std::string& cause : causes) {
        out += ": ";
        out += cause;
    }
    return out;
}

TunError system_error(int code) {
    char buffer[256];
    // The GNU strerror_r returns the text, which need not be in `buffer`.
    const char* text = ::strerror_r(code, buffer, sizeof buffer);
    return TunError{text, {}, code};
}

TunError caused_by(std::string message, const TunError& source) {
    TunError out{std::move(message), {source.message}, source.system_error};
    out.causes.insert(out.causes.end(), source.causes.begin(), source.causes.end());
    return out;
}

}  // namespace quorvel::tun
