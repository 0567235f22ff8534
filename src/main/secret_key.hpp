#pragma once
// The endpoint's secret key, kept in the settings as 64 lowercase hex characters.

#include "src/main/error.hpp"

#include "zevo-base/src/key.hpp"

#include <expected>

namespace quorvel {

class App;

// Returns the stored key, or creates, stores and saves a new one when the
// stored text is not 64 lowercase hex characters. A new key that cannot be
// saved is not kept: the stored text is restored and the error returned, so
// the program never runs under a key that the next start would not have.
// Takes the settings lock; call it with no session or node lock held.
std::expected<zevo::SecretKey, Error> secret_key(App& app);

}  // namespace quorvel
