// Command line of crateclashers-client.
#pragma once

#include <string>
#include <vector>

namespace crateclashers {

enum class ClientCommand { kDiscover, kGet, kPost, kListen, kParse };

struct ClientOptions {
    ClientCommand command = ClientCommand::kGet;
    std::vector<std::string> arguments;  // RES, JSON: what the command takes
    std::string host = "127.0.0.1";
    bool host_given = false;
    std::string bind;        // local address of the sockets; empty: the system's choice
    std::vector<int> ports;  // --port in order; empty: the command's default; discover takes several
    double timeout = 0;      // seconds; 0: the command's default
    long count = 0;          // discover, listen: 0 means no count (the timeout, for ever)
    bool broadcast = false;  // discover only
    bool help = false;
};

// The help text of a command, or of the program when help_of is null.
std::string client_usage(const ClientCommand *help_of);

// Fills options from argv. Returns the empty text on success, else the
// reason (one line, without the program name or a newline).
std::string parse_client_options(int argc, char **argv, ClientOptions &options);

}  // namespace crateclashers
