// Cost of addressing a client by id after 10 and after 100 000 registrations:
// send_client (lookup, encoding, one send) and the bare lookup get_client, both
// aimed at the newest client. With the index beside the list neither may
// grow with the number of clients registered.
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <thread>

#include "crateclashers/json/json_encoder.hpp"
#include "crateclashers/net/server_tcp.hpp"
#include "crateclashers/server/crateclashers_server.hpp"

namespace {

using namespace crateclashers;

// Every registration shares one connection, read to its end by a thread, so
// the sends never block.
int shared_connection() {
    static const int fd = [] {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return -1;
        std::thread([peer = pair[1]] {
            char buffer[65536];
            while (read(peer, buffer, sizeof buffer) > 0) {
            }
        }).detach();
        return pair[0];
    }();
    return fd;
}

// Registers clients until count are registered; false when the registry is
// larger already or a registration fails.
bool register_up_to(int count) {
    ServerSocket endpoint{};
    endpoint.type = SERV_TCP;
    endpoint.socket = -1;
    endpoint.socket_client = shared_connection();
    endpoint.addr_len = sizeof(SocketAddress);
    endpoint.bind_op = server_bind_tcp;
    endpoint.receive_op = server_receive_tcp;
    endpoint.send_op = server_send_tcp;
    endpoint.accept_op = server_accept_tcp;
    if (endpoint.socket_client < 0)
        return false;
    // Sizes are measured from the smallest up; a larger registry would lie.
    if (get_number_client() > count)
        return false;
    while (get_number_client() < count) {
        if (add_client(&endpoint, &endpoint) < 0)
            return false;
    }
    return true;
}

void BM_send_client(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    if (!register_up_to(count)) {
        state.SkipWithError("registration failed");
        return;
    }
    JsonEncoder reply;
    ini_encoder(&reply);
    add_integer(&reply, "code", 200);
    add_string(&reply, "etat", "ok");
    for (auto _ : state)
        benchmark::DoNotOptimize(send_client(count - 1, &reply));
    clean_json_encoder(&reply);
}

void BM_get_client(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    if (!register_up_to(count)) {
        state.SkipWithError("registration failed");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(get_client(count - 1));
}

// Baseline: the walk along the public list that a lookup without the index
// makes (no other thread uses the registry here).
void BM_list_walk(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    if (!register_up_to(count)) {
        state.SkipWithError("registration failed");
        return;
    }
    for (auto _ : state) {
        ClientListNode *node = clist.head;
        for (int i = 0; i < count - 1; ++i)
            node = node->next;
        benchmark::DoNotOptimize(node->client);
    }
}

// Registered from the smallest size up, as the registry only grows.
BENCHMARK(BM_send_client)->Arg(10);
BENCHMARK(BM_get_client)->Arg(10);
BENCHMARK(BM_list_walk)->Arg(10);
BENCHMARK(BM_send_client)->Arg(100000);
BENCHMARK(BM_get_client)->Arg(100000);
BENCHMARK(BM_list_walk)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
