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

}  // namespace crateclashers
