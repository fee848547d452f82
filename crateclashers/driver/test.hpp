// The program's map listing, and routines that exercise the other modules
// with fixed data, writing what they get on standard output. The entry point
// calls only files; the others serve host programs and manual checks.
#pragma once

namespace crateclashers {

struct JsonParser;

// Writes "Name : <name>" and "Content :" with the content of every regular,
// non-hidden file of the directory "map" on standard output, in descending
// byte order of the names. 1 after a listing (also an empty one), 0 when
// "map" is missing or no directory.
int files();

// Parses the sample object and writes its entries and typed reads; 0.
int parse();

// Builds two objects (one nested in the other), writes their texts, parses
// the second and writes its entries and those of the nested one; 0.
int encode();

// Receives one TCP message and then one UDP datagram on port 8080 and writes
// each; stops at the first endpoint that cannot be made, bound or accept; 0.
int serv();

// Answers one datagram on UDP port 18624 with the announcement and writes
// what it received; 0.
int serv_udp();

// Receives one message on TCP port 18642, writes it and answers "Hello"; 0.
int serv_tcp();

// Sample request handler: writes the parameter "key" (empty when absent or
// without parameters) and replies {"code": 200, "etat": "ok"}; always 1.
int handler(int id, JsonParser *params);

// Sends client 0, when registered, a "POST" notification for "test".
void notify();

}  // namespace crateclashers
