// The wire constants of the game protocol, shared by the server, its tools
// and any client: discovery texts, the request bound, the default ports and
// the error reply.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace crateclashers {

// Discovery: the probe a client sends to the UDP port, and the server's
// answer (exactly these bytes, no NUL, no newline).
inline constexpr char kProbe[] = "looking for crateclashers servers";
inline constexpr size_t kProbeLength = sizeof kProbe - 1;
inline constexpr char kAnnouncement[] = "i'm a crateclashers server";
inline constexpr size_t kAnnouncementLength = sizeof kAnnouncement - 1;

// The probe of a server browser: this text, then NUL bytes up to
// kDetailsProbeSize bytes in all. A datagram of at least that size whose text
// (up to its first NUL) is exactly this gets the server's details: one JSON
// object, the whole datagram, at most kDetailsProbeSize bytes, so the answer
// is never larger than what asked for it. A server that knows only kProbe
// ignores it.
inline constexpr char kDetailsProbe[] = "crateclashers servers, tell me more";
inline constexpr size_t kDetailsProbeLength = sizeof kDetailsProbe - 1;
inline constexpr size_t kDetailsProbeSize = 512;

// The protocol's version that the details answer names (the plain protocol
// is 1; its additions, this answer among them, make 2).
inline constexpr int kProtocolVersion = 2;

// One reception of at most this many bytes is one request.
inline constexpr size_t kRequestMax = 2048;

// Ports of the ready host and its client unless told otherwise: requests on
// kDefaultPort, notifications on kDefaultPort + 1, discovery on UDP.
inline constexpr int kDefaultPort = 18642;
inline constexpr int kDefaultDiscoveryPort = 18624;

// The reply line of a request that could not be parsed or routed.
inline constexpr char kErrorReply[] = "{\"statut\": \"400\", \"message\": \"Bad Request\"}\n";

// The join line a client may write first on both of its connections, right
// after each connect: "#join <token>\n", or "#join <token> <player name>\n".
// The token names the two connections as one client; the port that a
// connection reached says which half it is. '#' begins no request.
inline constexpr char kJoinPrefix[] = "#join ";
inline constexpr size_t kJoinPrefixLength = sizeof kJoinPrefix - 1;
// A token is 8 to 64 of [A-Za-z0-9_-]; a player name 1 to 64 bytes, none of
// them a control byte (below 0x20, or 0x7f).
inline constexpr size_t kTokenMin = 8;
inline constexpr size_t kTokenMax = 64;
inline constexpr size_t kPlayerNameMax = 64;
// The longest join line, its newline included.
inline constexpr size_t kJoinLineMax = kJoinPrefixLength + kTokenMax + 1 + kPlayerNameMax + 1;

inline bool join_token_valid(std::string_view token) {
    if (token.size() < kTokenMin || token.size() > kTokenMax)
        return false;
    for (const char c : token) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

inline bool player_name_valid(std::string_view name) {
    if (name.empty() || name.size() > kPlayerNameMax)
        return false;
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

// Reads a join line without its newline into token and name (empty when
// none was given): false when it is no well-formed join line.
inline bool parse_join_line(std::string_view line, std::string &token, std::string &name) {
    if (line.substr(0, kJoinPrefixLength) != kJoinPrefix)
        return false;
    line.remove_prefix(kJoinPrefixLength);
    const size_t space = line.find(' ');
    const std::string_view t = line.substr(0, space);
    const std::string_view n =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (!join_token_valid(t) || (space != std::string_view::npos && !player_name_valid(n)))
        return false;
    token.assign(t);
    name.assign(n);
    return true;
}

// The first line the server writes on the request connection of a client
// that joined with a token: its id, or why it was refused.
inline constexpr char kIdKey[] = "id";
inline constexpr char kRefusedKey[] = "refused";

}  // namespace crateclashers
