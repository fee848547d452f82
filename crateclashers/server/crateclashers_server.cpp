#include "crateclashers/server/crateclashers_server.hpp"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "crateclashers/json/json_parser.hpp"
#include "crateclashers/log/error.hpp"
#include "crateclashers/net/server_tcp.hpp"
#include "crateclashers/server/protocol.hpp"
#include "crateclashers/util/owned.hpp"

namespace crateclashers {

ArrayList get;
ArrayList post;

const char *const error_code[2] = {"520", "400"};
const char *const error_message[2] = {"Unknown error", "Bad Request"};

namespace {

constexpr const char *kModule = "crateclashers_server";
constexpr int kMaxFailures = 3;
// Pause after a failed accept: a failure that lasts (no descriptor left)
// would otherwise spin the acceptor and write its line without end.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(10);

void report(int line, const char *message) {
    diag_message(kModule, line, message);
}

// A diagnostic ending in the text of the last endpoint failure.
void report_socket(int line, const char *message) {
    const int code = serrno.load(std::memory_order_relaxed);
    diag_detail(kModule, line, message, code >= 0 && code < 8 ? serrlib[code] : "");
}

// A progress line on standard output, in one write of its own: a lock on the
// stream held across the write would queue every client thread behind it.
void progress(const char *line) {
    out_write(line, strlen(line));
}

// The notification line of object, or null when memory runs out.
HeapText notification_text(const char *method, const char *resource, JsonEncoder *object) {
    HeapText json(json_encode(object));
    if (json == nullptr)
        return nullptr;
    return format_text("%s %s\n%s\n", method, resource, json.get());
}

// A failed send leaves the connection without this bound otherwise; nothing
// else depends on it, so a refusal is not reported.
void set_send_timeout(int connection) {
    timeval timeout{};
    timeout.tv_sec = kSendTimeoutSeconds;
    setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// A request that got as far as its dispatch and failed there.
int reject(Client *client, int line, const char *message) {
    report(line, message);
    send_err_client(client->id, 1);
    return 0;
}

}  // namespace

void ini_server() {
    arraylist_ini(&get);
    arraylist_ini(&post);
}

void add_handler(const char *method, const char *resource, RequestHandler handler) {
    if (strcmp(method, "POST") == 0)
        arraylist_add(&post, resource, handler);
    if (strcmp(method, "GET") == 0)
        arraylist_add(&get, resource, handler);
}

int receive_client(Client *client) {
    progress("Attente client\n");
    char buffer[kRequestMax + 1];
    buffer[kRequestMax] = '\0';
    const ssize_t received = client_receive(client, buffer, kRequestMax);
    if (received < 0) {
        report_socket(215, "Impossible de recevoire les données du client");
        return 0;
    }
    // The text ends at the first NUL; bytes after it are never looked at.
    const size_t length = strnlen(buffer, static_cast<size_t>(received));

    // Only byte 0 chooses the method; the rest of the method word is skipped unread.
    size_t start;
    ArrayList *list;
    if (length > 0 && buffer[0] == 'P') {
        start = 5;
        list = &post;
    } else if (length > 0 && buffer[0] == 'G') {
        start = 4;
        list = &get;
    } else {
        return reject(client, 229, "Methode incorrect");
    }
    if (start >= length || buffer[start] == '\n')
        return reject(client, 239, "Aucune ressource demandée");

    const char *newline = static_cast<const char *>(memchr(buffer + start, '\n', length - start));
    const size_t end = newline != nullptr ? static_cast<size_t>(newline - buffer) : length;
    char resource[kRequestMax + 1];
    memcpy(resource, buffer + start, end - start);
    resource[end - start] = '\0';

    JsonParser params{};
    JsonParser *parsed = nullptr;
    if (list == &post) {
        if (newline == nullptr)
            return reject(client, 249, "Absence de parametre en POST");
        // buffer[length] is a NUL, so the parameters end where the text ends.
        if (json_parse(&params, newline + 1) == -1)
            return reject(client, 256, "Impossible de parser le JSON");
        parsed = &params;
    }

    const int result = arraylist_call(list, resource, client->id, parsed);
    if (parsed != nullptr)
        clean_json_parser(parsed);
    if (result == -1)
        return reject(client, 265, "Impossible d'executer le callback");
    return 1;
}

int send_client(int client_id, JsonEncoder *reply) {
    Client *client = get_client(client_id);
    if (client == nullptr) {
        report(283, "Le client n'existe pas");
        return 0;
    }
    HeapText json(json_encode(reply));
    HeapText message = json != nullptr ? format_text("%s\n", json.get()) : nullptr;
    // A client removed since the lookup (-1) got nothing either.
    if (message == nullptr || client_send_request(client, message.get()) != 1) {
        report(293, "Impossible de repondre à la requete du client");
        return 0;
    }
    return 1;
}

void send_err_client(int client_id, int index) {
    char line[64];
    snprintf(line, sizeof line, "Erreur client %d : %d\n", client_id, index);
    progress(line);
    if (index != 0 && index != 1)
        index = 0;
    JsonEncoder reply;
    ini_encoder(&reply);
    add_string(&reply, "statut", error_code[index]);
    add_string(&reply, "message", error_message[index]);
    progress("Envoi erreur client\n");
    if (!send_client(client_id, &reply))
        report(39, "Impossible d'avertir le client de l'erreur");
    clean_json_encoder(&reply);
    progress("Erreur envoyée\n");
}

int notify_client(Client *client, const char *method, const char *resource, JsonEncoder *object) {
    HeapText message = notification_text(method, resource, object);
    if (message == nullptr || client_send_notify(client, message.get()) != 1) {
        report(315, "Impossible de notifier le client");
        return 0;
    }
    return 1;
}

int notify_all(const char *method, const char *resource, JsonEncoder *object) {
    const int count = get_number_client();
    if (count <= 0)
        return 1;
    // Every client gets the same text, so it is made once.
    HeapText message = notification_text(method, resource, object);
    if (message == nullptr) {
        report(315, "Impossible de notifier le client");
        return 0;
    }
    // One dead client must not cost every client after it the message: the
    // loop goes on after a failure and only the result records it.
    int result = 1;
    for (int i = 0; i < count; ++i) {
        Client *client = get_client(i);
        if (client == nullptr)
            continue;
        const int sent = client_send_notify(client, message.get());
        if (sent == 0) {
            report(315, "Impossible de notifier le client");
            result = 0;
        }
        // -1: removed since the lookup, skipped like any removed client.
    }
    return result;
}

int launch_udp_server(int port) {
    ServerSocket *endpoint = server_create_udp();
    if (endpoint == nullptr) {
        report_socket(165, "Impossible de créer le serveur UDP");
        return 0;
    }
    // A failed bind has destroyed the endpoint already.
    if (!endpoint->bind_op(endpoint, port)) {
        report_socket(169, "Impossible de bind le serveur UDP");
        return 0;
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, udp_thread, endpoint) != 0) {
        report(174, "Impossible de créer le thread UDP");
        server_close(endpoint);
        return 0;
    }
    return 1;
}

void *udp_thread(void *arg) {
    if (pthread_detach(pthread_self()) != 0)
        return nullptr;
    auto *endpoint = static_cast<ServerSocket *>(arg);
    char buffer[kRequestMax + 1];
    buffer[kRequestMax] = '\0';
    for (;;) {
        const ssize_t received = endpoint->receive_op(endpoint, buffer, kRequestMax);
        if (received < 0) {
            report_socket(98, "Impossible de recevoir le demande de recherche");
            continue;
        }
        // Only the exact probe is answered: answering a leading part of it
        // (an empty datagram too) would reflect 26 bytes to any spoofed sender.
        const size_t length = strnlen(buffer, static_cast<size_t>(received));
        if (length != kProbeLength || memcmp(buffer, kProbe, kProbeLength) != 0)
            continue;
        if (!endpoint->send_op(endpoint, kAnnouncement))
            report_socket(104, "Impossible de repondre à la recherche");
    }
}

int launch_tcp_server(int port) {
    std::unique_ptr<TcpServerPair, FreeDeleter> pair(
        static_cast<TcpServerPair *>(malloc(sizeof(TcpServerPair))));
    if (pair == nullptr) {
        report_socket(189, "Impossible de créer les serveurs TCP");
        return 0;
    }
    ServerSocket *request = server_create_tcp();
    ServerSocket *notify = server_create_tcp();
    if (request == nullptr || notify == nullptr) {
        report_socket(189, "Impossible de créer les serveurs TCP");
        if (request != nullptr)
            server_close(request);
        if (notify != nullptr)
            server_close(notify);
        return 0;
    }
    // A failed bind destroys its own endpoint; only the other one is closed.
    if (!request->bind_op(request, port)) {
        report_socket(193, "Impossible de bind les serveurs TCP");
        server_close(notify);
        return 0;
    }
    // Wraps instead of overflowing; only the low 16 bits of a port count.
    const int notify_port = static_cast<int>(static_cast<unsigned>(port) + 1U);
    if (!notify->bind_op(notify, notify_port)) {
        report_socket(193, "Impossible de bind les serveurs TCP");
        server_close(request);
        return 0;
    }
    pair->request_server = request;
    pair->notify_server = notify;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, tcp_thread, pair.get()) != 0) {
        report(198, "Impossible de créer le thread TCP");
        server_close(request);
        server_close(notify);
        return 0;
    }
    pair.release();
    return 1;
}

void *tcp_thread(void *arg) {
    if (pthread_detach(pthread_self()) != 0)
        return nullptr;
    auto *pair = static_cast<TcpServerPair *>(arg);
    ServerSocket *request = pair->request_server;
    ServerSocket *notify = pair->notify_server;
    for (;;) {
        if (!request->accept_op(request)) {
            report_socket(132, "Impossible d'etablir la connexion TCP");
            std::this_thread::sleep_for(kAcceptRetryPause);
            continue;
        }
        if (!notify->accept_op(notify)) {
            report_socket(132, "Impossible d'etablir la connexion TCP");
            // Nobody would ever serve or close it otherwise.
            server_close_client(request);
            std::this_thread::sleep_for(kAcceptRetryPause);
            continue;
        }
        set_send_timeout(request->socket_client);
        set_send_timeout(notify->socket_client);
        const int client_id = add_client(request, notify);
        if (client_id < 0) {
            server_close_client(request);
            server_close_client(notify);
            continue;
        }
        pthread_t thread;
        void *thread_arg = reinterpret_cast<void *>(static_cast<intptr_t>(client_id));
        if (pthread_create(&thread, nullptr, client_thread, thread_arg) != 0) {
            report(138, "Impossible de créer le thread CLient");
            // Nobody would ever serve or close its connections otherwise.
            remove_client(client_id);
        }
    }
}

void *client_thread(void *arg) {
    pthread_detach(pthread_self());
    const int client_id = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    Client *client = get_client(client_id);
    if (client == nullptr) {
        report(59, "Le client n'existe pas");
        return nullptr;
    }
    int failures = 0;
    while (failures < kMaxFailures) {
        if (receive_client(client)) {
            failures = 0;
        } else {
            report(65, "Erreur lors de la reception d'une requete du client");
            ++failures;
        }
    }
    remove_client(client_id);
    return nullptr;
}

}  // namespace crateclashers
