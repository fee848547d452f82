// A complete game server: answers discovery on 18624, serves GET ping on
// 18642 (notifications on 18643) and lives until the process is ended.
#include <unistd.h>

#include "crateclashers/json/json_encoder.hpp"
#include "crateclashers/server/crateclashers_server.hpp"

using namespace crateclashers;

int ping(int id, JsonParser *) {
    JsonEncoder reply;
    ini_encoder(&reply);
    add_string(&reply, "etat", "ok");
    const int sent = send_client(id, &reply);
    clean_json_encoder(&reply);
    return sent == 1 ? 1 : -1;
}

int main() {
    ini_server();
    add_handler("GET", "ping", ping);
    if (launch_udp_server(18624) == 0 || launch_tcp_server(18642) == 0)
        return 1;
    for (;;)
        pause();
}
