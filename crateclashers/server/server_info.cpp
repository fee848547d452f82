#include "crateclashers/server/server_info.hpp"

#include <mutex>

namespace crateclashers {

namespace {

struct InfoState {
    std::mutex lock;
    ServerInfo info;
};

InfoState &info_state() {
    static InfoState state;
    return state;
}

}  // namespace

void set_server_info(const ServerInfo &info) {
    InfoState &s = info_state();
    std::lock_guard guard(s.lock);
    s.info = info;
    if (s.info.max_players < 0)
        s.info.max_players = 0;
}

ServerInfo server_info() {
    InfoState &s = info_state();
    std::lock_guard guard(s.lock);
    return s.info;
}

}  // namespace crateclashers
