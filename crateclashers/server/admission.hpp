// Who may join: a routine of the host that decides on each join before the
// client is registered, and says why it refuses one.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace crateclashers {

// What is known of a join when it is decided.
struct JoinRequest {
    std::string address;      // the request connection's peer address, dotted ("192.168.1.20")
    int port;                 // and its port
    std::string player_name;  // the name of the join line; empty when none was sent
    bool token;               // the client joined with a token (it reads the refusal's reason)
};

// Gives an empty text to admit the join, or the reason of its refusal (for
// example "match in progress"). It runs on the joining client's own thread,
// never on the acceptor's, so a slow routine holds up that join alone; it
// may run on several threads at once. An exception it throws refuses the join.
using AdmissionRoutine = std::function<std::string(const JoinRequest &)>;

// Replaces the admission routine (an empty one admits every join). The
// built-in bounds hold either way: the maximum of players of server_info
// (reason "server full") and the client caps of limits.hpp. Safe from any
// thread, also while the server runs; a join already deciding keeps the
// routine it took.
void set_admission(AdmissionRoutine routine);

// The routine in force now (null when none is set).
std::shared_ptr<const AdmissionRoutine> admission_routine();

// The reason given to a token client refused by the built-in bounds.
inline constexpr char kRefusedServerFull[] = "server full";
inline constexpr char kRefusedAddressFull[] = "too many clients from this address";
inline constexpr char kRefusedNoMemory[] = "server out of memory";
inline constexpr char kRefusedByException[] = "admission failed";

}  // namespace crateclashers
