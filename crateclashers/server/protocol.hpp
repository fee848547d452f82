// The wire constants of the game protocol, shared by the server, its tools
// and any client: discovery texts, the request bound, the default ports and
// the error reply.
#pragma once

#include <cstddef>

namespace crateclashers {

// Discovery: the probe a client sends to the UDP port, and the server's
// answer (exactly these bytes, no NUL, no newline).
inline constexpr char kProbe[] = "looking for crateclashers servers";
inline constexpr size_t kProbeLength = sizeof kProbe - 1;
inline constexpr char kAnnouncement[] = "i'm a crateclashers server";
inline constexpr size_t kAnnouncementLength = sizeof kAnnouncement - 1;

// One reception of at most this many bytes is one request.
inline constexpr size_t kRequestMax = 2048;

// Ports of the ready host and its client unless told otherwise: requests on
// kDefaultPort, notifications on kDefaultPort + 1, discovery on UDP.
inline constexpr int kDefaultPort = 18642;
inline constexpr int kDefaultDiscoveryPort = 18624;

// The reply line of a request that could not be parsed or routed.
inline constexpr char kErrorReply[] = "{\"statut\": \"400\", \"message\": \"Bad Request\"}\n";

}  // namespace crateclashers
