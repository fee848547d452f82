/*
 * Keeps one process-wide description of the server behind a mutex and builds the discovery answer
 * as JSON text. A setter replaces the whole record and a getter copies it out, so no reference to
 * the shared state leaves the lock. The formatter uses only its arguments: the maximum it prints
 * is the parameter, not info.max_players.
 */
#include "crateclashers/server/server_info.hpp"

#include <algorithm>
#include <mutex>

#include "crateclashers/json/json_text.hpp"
#include "crateclashers/server/protocol.hpp"

namespace crateclashers {

namespace {

struct InfoState {
    std::mutex lock;
    ServerInfo info;
};

// Built on the first call, which the language makes safe between threads.
InfoState &info_state() {
    static InfoState state;
    return state;
}

// The member text , "key": "value" of one extra.
std::string string_member(const std::string &key, const std::string &value) {
    return ", \"" + json_text::json_escape(key) + "\": \"" + json_text::json_escape(value) + '"';
}

}  // namespace

void set_server_info(const ServerInfo &info) {
    InfoState &s = info_state();
    std::lock_guard guard(s.lock);
    s.info = info;
    // Clamped under the same lock as the copy, so no reader sees a negative maximum.
    if (s.info.max_players < 0)
        s.info.max_players = 0;
}

ServerInfo server_info() {
    InfoState &s = info_state();
    std::lock_guard guard(s.lock);
    return s.info;
}

std::string details_answer(const ServerInfo &info, int port, int players, int max_players,
                           size_t limit) {
    std::string name = info.name.empty() ? std::string("crateclashers") : info.name;
    if (name.size() > kServerNameMax) {
        size_t cut = kServerNameMax;
        // Steps back while the first byte dropped continues a UTF-8 character: with a two-byte
        // character at bytes 63 and 64, cut goes from 64 to 63 and the whole character goes.
        // Escaping comes later, so the bound counts unescaped bytes.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
            --cut;
        name.resize(cut);
    }
    std::string text = "{\"port\": " + std::to_string(port) + ", \"name\": \"" +
                       json_text::json_escape(name) +
                       "\", \"players\": " + std::to_string(players) +
                       ", \"max_players\": " + std::to_string(max_players) +
                       ", \"version\": " + std::to_string(kProtocolVersion);
    static constexpr const char *kTaken[] = {"port", "name", "players", "max_players", "version"};
    // Grows with each extra written, so the first of two extras with the same key wins.
    std::vector<std::string> keys(std::begin(kTaken), std::end(kTaken));
    for (const auto &[key, value] : info.extras) {
        if (key.empty() || std::find(keys.begin(), keys.end(), key) != keys.end())
            continue;
        const std::string member = string_member(key, value);
        // The closing brace must still fit; the extras after one that does
        // not are left out too, so the answer keeps their order.
        if (text.size() + member.size() + 1 > limit)
            break;
        text += member;
        keys.push_back(key);
    }
    text += '}';
    return text;
}

}  // namespace crateclashers
