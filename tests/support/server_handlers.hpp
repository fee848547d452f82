// Request handlers for the server tests. Each reply tells what the handler
// was given, so a test checks the dispatch through the bytes a client reads.
#pragma once

#include <string>

namespace crateclashers::testing {

// Releases every handler registered so far and empties both lists:
// ini_server alone empties them without releasing, so a test that registers
// again would leak what an earlier registration held.
void release_handlers();

// release_handlers, then: GET status, POST test, GET fail (replies, then
// gives -1), POST echo, POST mirror (replies with each member it was given,
// the value's text as a string), and "post" lower (which registers nothing).
void register_test_handlers();

// The reply lines of those handlers, newline included.
std::string status_reply(int id, bool params);
std::string test_reply(int id, const std::string &key, int count);
std::string fail_reply();
std::string echo_reply(size_t length);

// {"statut": "400", "message": "Bad Request"} and a newline.
extern const char *const kBadRequest;

// The lines of a request that failed at line with message, for client id.
std::string failure_lines(int id, int line, const std::string &message);

}  // namespace crateclashers::testing
