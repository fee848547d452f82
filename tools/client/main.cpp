// crateclashers-client: a command line peer of a crateclashers server, for
// trying resources the way one tries a web server with a command line tool.

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "client/options.hpp"
#include "client/wire.hpp"
#include "crateclashers/json/json_parser.hpp"
#include "crateclashers/log/error.hpp"

namespace crateclashers {

namespace {

constexpr int kRequestPort = 18642;
constexpr int kDiscoveryPort = 18624;
constexpr double kDiscoverSeconds = 1;
constexpr double kReplySeconds = 5;
// The server reads one request in a single reception of at most this many bytes.
constexpr size_t kRequestMax = 2048;

// Standard output gets each fully formatted text in one write.
void print(const std::string &text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

int fail(int status, const std::string &message) {
    const std::string line = "crateclashers-client: " + message + "\n";
    diag_write(line.data(), line.size());
    return status;
}

int milliseconds(double seconds) {
    return static_cast<int>(std::ceil(seconds * 1000));
}

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using HeapText = std::unique_ptr<char, FreeDeleter>;

// A parsed record that is cleaned only when the parse succeeded.
class Parsed {
  public:
    explicit Parsed(const char *text) : result_(json_parse(&parser_, text)) {}
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;
    ~Parsed() {
        if (result_ == 0)
            clean_json_parser(&parser_);
    }
    int result() const { return result_; }
    JsonParser *get() { return &parser_; }

  private:
    JsonParser parser_{};
    int result_;
};

// The error reply holds exactly the two string members "statut" and "message".
bool is_error_reply(const std::string &line) {
    Parsed reply(line.c_str());
    if (reply.result() != 0 || reply.get()->count != 2)
        return false;
    static const char *const kKeys[] = {"statut", "message"};
    for (int i = 0; i < 2; ++i) {
        HeapText key(key_index(reply.get(), i));
        if (!key || std::string_view(key.get()) != kKeys[i] || reply.get()->types[i] != JSON_STRING)
            return false;
    }
    return true;
}

int run_discover(const ClientOptions &options) {
    std::vector<sockaddr_in> servers;
    const double seconds = options.timeout > 0 ? options.timeout : kDiscoverSeconds;
    const std::string problem =
        discover(options.host, options.broadcast, options.port > 0 ? options.port : kDiscoveryPort,
                 milliseconds(seconds), servers);
    if (!problem.empty())
        return fail(2, problem);
    for (const auto &server : servers)
        print(address_text(server) + "\n");
    return servers.empty() ? 1 : 0;
}

int run_request(const ClientOptions &options) {
    const std::string &resource = options.arguments[0];
    if (resource.find('\n') != std::string::npos || resource.find('\0') != std::string::npos)
        return fail(2, "the resource name cannot hold a newline");
    std::string request;
    if (options.command == ClientCommand::kPost)
        request = "POST " + resource + "\n" + options.arguments[1];
    else
        request = "GET " + resource + "\n";
    if (request.size() > kRequestMax)
        return fail(2, "the request has " + std::to_string(request.size()) +
                           " bytes, the server reads at most " + std::to_string(kRequestMax));

    UniqueFd request_fd, notify_fd;
    const int port = options.port > 0 ? options.port : kRequestPort;
    if (std::string problem = connect_client(options.host, port, request_fd, notify_fd);
        !problem.empty())
        return fail(2, problem);
    if (!send_all(request_fd.get(), request)) {
        const int send_errno = errno;
        return fail(2, "cannot send the request: " + std::string(std::strerror(send_errno)));
    }

    const double seconds = options.timeout > 0 ? options.timeout : kReplySeconds;
    LineReader reader(request_fd.get());
    std::string line;
    switch (reader.next(line, milliseconds(seconds))) {
        case LineReader::Result::kLine:
            break;
        case LineReader::Result::kTimeout:
            return fail(2, "no reply within " + std::to_string(milliseconds(seconds)) + " ms");
        case LineReader::Result::kClosed:
            return fail(2, "the server closed the connection before replying");
        case LineReader::Result::kError:
            return fail(
                2, "cannot read the reply: " + std::string(std::strerror(reader.error_number())));
    }
    print(line + "\n");
    return is_error_reply(line) ? 1 : 0;
}

int run_listen(const ClientOptions &options) {
    UniqueFd request_fd, notify_fd;
    const int port = options.port > 0 ? options.port : kRequestPort;
    if (std::string problem = connect_client(options.host, port, request_fd, notify_fd);
        !problem.empty())
        return fail(2, problem);
    LineReader reader(notify_fd.get());
    // A notification is a method and resource line, then a JSON line.
    for (long printed = 0; options.count == 0 || printed < options.count; ++printed) {
        std::string head, body;
        LineReader::Result result = reader.next(head, -1);
        if (result == LineReader::Result::kLine)
            result = reader.next(body, -1);
        if (result == LineReader::Result::kClosed)
            return fail(2, "the server closed the connection");
        if (result != LineReader::Result::kLine)
            return fail(2, "cannot read a notification: " +
                               std::string(std::strerror(reader.error_number())));
        print(head + "\n" + body + "\n");
    }
    return 0;
}

// Shows text on one line: backslash and control characters as C escapes.
std::string visible(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else if (byte < 0x20 || byte == 0x7f)
            out += std::string("\\x") + kHex[byte >> 4] + kHex[byte & 0xF];
        else
            out += c;
    }
    return out;
}

const char *type_name(int type) {
    switch (type) {
        case JSON_STRING:
            return "string";
        case JSON_NUMBER:
            return "number";
        case JSON_BOOLEAN:
            return "boolean";
        case JSON_ARRAY:
            return "array";
        case JSON_OBJECT:
            return "object";
        default:
            return "unknown";
    }
}

int run_parse(const ClientOptions &options) {
    Parsed parsed(options.arguments[0].c_str());
    const int count = parsed.result() == 0 ? parsed.get()->count : 0;
    std::string out =
        "result " + std::to_string(parsed.result()) + " count " + std::to_string(count) + "\n";
    for (int i = 0; i < count; ++i) {
        HeapText key(key_index(parsed.get(), i));
        HeapText value(get_index(parsed.get(), i));
        out += std::to_string(i) + "\t" + type_name(parsed.get()->types[i]) + "\t" +
               visible(key ? key.get() : "") + "\t" + visible(value ? value.get() : "") + "\n";
    }
    print(out);
    return parsed.result() == 0 ? 0 : 1;
}

int run(int argc, char **argv) {
    ClientOptions options;
    if (const std::string problem = parse_client_options(argc, argv, options); !problem.empty())
        return fail(2, problem + " (see --help)");
    if (options.help) {
        const bool general = argc < 2 || argv[1][0] == '-';
        print(client_usage(general ? nullptr : &options.command));
        return 0;
    }
    switch (options.command) {
        case ClientCommand::kDiscover:
            return run_discover(options);
        case ClientCommand::kGet:
        case ClientCommand::kPost:
            return run_request(options);
        case ClientCommand::kListen:
            return run_listen(options);
        case ClientCommand::kParse:
            return run_parse(options);
    }
    return 2;
}

}  // namespace

}  // namespace crateclashers

int main(int argc, char **argv) {
    return crateclashers::run(argc, argv);
}
