#include "crateclashers/server/request_stream.hpp"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "crateclashers/platform/system.hpp"

namespace crateclashers {

namespace {

// Where the resource begins: after "GET " and after "POST ", as the dispatch
// reads them (only byte 0 is looked at).
constexpr size_t kGetStart = 4;
constexpr size_t kPostStart = 5;

std::atomic<uint64_t> g_waits{0};
std::atomic<uint64_t> g_reassembled{0};

RequestFrame whole(size_t length) {
    return {true, length, false};
}

// A GET ends at the first newline of its resource, or with the reception
// that holds a byte of its resource (a GET cut inside its resource cannot be
// told from a shorter one).
RequestFrame frame_get(const char *bytes, size_t length) {
    if (length <= kGetStart)
        return {};
    const void *newline = memchr(bytes + kGetStart, '\n', length - kGetStart);
    if (newline == nullptr)
        return whole(length);
    return whole(static_cast<size_t>(static_cast<const char *>(newline) - bytes) + 1);
}

// A POST ends at the brace that closes its object, counted by depth outside
// strings (the dialect's strings have no escapes). Parameters that are no
// object end with the reception, as they always did.
RequestFrame frame_post(const char *bytes, size_t length) {
    if (length <= kPostStart)
        return {};
    const void *found = memchr(bytes + kPostStart, '\n', length - kPostStart);
    if (found == nullptr)
        return {};
    const size_t newline = static_cast<size_t>(static_cast<const char *>(found) - bytes);
    // No resource: it fails whatever follows.
    if (newline == kPostStart)
        return whole(length);
    size_t i = newline + 1;
    while (i < length && (bytes[i] == ' ' || bytes[i] == '\t'))
        ++i;
    if (i == length)
        return {};
    if (bytes[i] != '{')
        return whole(length);
    int depth = 0;
    bool in_string = false;
    for (; i < length; ++i) {
        const char c = bytes[i];
        if (c == '"') {
            in_string = !in_string;
        } else if (in_string) {
            continue;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}' && --depth == 0) {
            const size_t end = i + 1;
            if (end == length)
                return {true, end, true};
            return whole(bytes[end] == '\n' ? end + 1 : end);
        }
    }
    return {};
}

}  // namespace

RequestFrame frame_request(const char *bytes, size_t length, bool final) {
    RequestFrame frame;
    if (length == 0)
        frame = {};
    else if (bytes[0] == 'G')
        frame = frame_get(bytes, length);
    else if (bytes[0] == 'P')
        frame = frame_post(bytes, length);
    else
        frame = whole(length);
    if (!frame.complete && final)
        return whole(length);
    return frame;
}

RequestStream *thread_request_stream(Client *client) {
    RequestStream *stream = nullptr;
    if constexpr (platform::kThreadLocalDestructorsSafe) {
        // Only threads that read a client by hand have one.
        thread_local std::unique_ptr<RequestStream> owned;
        if (owned == nullptr) {
            owned.reset(new (std::nothrow) RequestStream);
            if (owned == nullptr)
                return nullptr;
        }
        stream = owned.get();
    } else {
        // Where a thread_local's destructor would run on the thread's freed
        // storage, the stream is that storage itself: made at the thread's
        // first call, given back with the thread, no destructor to run.
        static_assert(std::is_trivially_destructible_v<RequestStream>);
        thread_local RequestStream in_place;
        stream = &in_place;
    }
    if (stream->client != client) {
        stream->client = client;
        stream->length = 0;
        stream->after_post = false;
        stream->nul_ended = false;
    }
    return stream;
}

ReassemblyCounts reassembly_counts() {
    return {g_waits.load(std::memory_order_relaxed), g_reassembled.load(std::memory_order_relaxed)};
}

void count_request_wait() {
    g_waits.fetch_add(1, std::memory_order_relaxed);
}

void count_reassembled_request() {
    g_reassembled.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace crateclashers
