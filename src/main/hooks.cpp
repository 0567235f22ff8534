/*
 * Carries a node's news into App: it wakes the state task or stores an update in the saved network
 * with this host id.
 */
#include "src/main/hooks.hpp"

#include "src/main/app.hpp"
#include "src/main/settings_file.hpp"

namespace quorvel {

void NodeHooks::notify_changed() { app_->changed.notify(); }

void NodeHooks::persist_members(PersistUpdate update) {
    {
        std::lock_guard lock(app_->settings_mutex);
        for (auto& entry : app_->config.networks) {
            if (entry.host_id != host_id_) continue;
            // PersistMembers replaces the whole member list; PersistJoined sets the name and own
            // address and leaves the members alone.
            if (auto* m = std::get_if<PersistMembers>(&update)) {
                entry.members = std::move(m->members);
            } else {
                auto& j = std::get<PersistJoined>(update);
                entry.name = std::move(j.name);
                entry.my_ip = j.ip;
            }
            // Only the first match is changed, and update has been moved from by now.
            break;
        }
        // Saved also when no entry matched; a failure is only logged.
        (void)save_config(app_->data_dir, app_->config);
    }
    app_->changed.notify();
}

}  // namespace quorvel
