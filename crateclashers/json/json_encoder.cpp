#include "crateclashers/json/json_encoder.hpp"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "crateclashers/util/owned.hpp"
#include "crateclashers/util/str.hpp"

namespace crateclashers {

namespace {

// Puts node, its fragment set, at the tail; a counted fragment adds its
// length + 2 to the running total (the caller checked that it fits).
void append_node(JsonEncoder *encoder, JsonEncoderNode *node, size_t length, bool counted) {
    node->prev = encoder->tail;
    node->next = nullptr;
    if (encoder->head == nullptr)
        encoder->head = node;
    else
        encoder->tail->next = node;
    encoder->tail = node;
    if (counted)
        encoder->length += static_cast<int>(length) + 2;
}

// Links a node owning fragment at the tail; counted fragments add their
// length + 2 to the running total. On failure the builder is unchanged and
// the fragment is released.
void link(JsonEncoder *encoder, HeapText fragment, size_t length, bool counted) {
    if (fragment == nullptr)
        return;
    if (counted && length + 2 > static_cast<size_t>(INT_MAX - encoder->length))
        return;
    auto *node = static_cast<JsonEncoderNode *>(malloc(sizeof(JsonEncoderNode)));
    if (node == nullptr)
        return;
    node->fragment = fragment.release();
    append_node(encoder, node, length, counted);
}

// A node with room for a fragment of length bytes in the same block, right
// after it (released with the node), or null.
JsonEncoderNode *inline_node(size_t length) {
    auto *node = static_cast<JsonEncoderNode *>(malloc(sizeof(JsonEncoderNode) + length + 1));
    if (node != nullptr)
        node->fragment = reinterpret_cast<char *>(node + 1);
    return node;
}

bool fragment_inline(const JsonEncoderNode *node) {
    return node->fragment == reinterpret_cast<const char *>(node + 1);
}

// Links a node made by inline_node, its fragment written, at the tail; on
// failure the builder is unchanged and the node released.
void link_inline(JsonEncoder *encoder, JsonEncoderNode *node, size_t length, bool counted) {
    if (node == nullptr)
        return;
    if (counted && length + 2 > static_cast<size_t>(INT_MAX - encoder->length)) {
        free(node);
        return;
    }
    append_node(encoder, node, length, counted);
}

void link_copy(JsonEncoder *encoder, const char *text, bool counted) {
    const size_t length = strlen(text);
    JsonEncoderNode *node = inline_node(length);
    if (node != nullptr)
        memcpy(node->fragment, text, length + 1);
    link_inline(encoder, node, length, counted);
}

// Writes "key": and a space at p; returns the position after them.
char *write_key(char *p, const char *key, size_t key_length) {
    *p++ = '"';
    memcpy(p, key, key_length);
    p += key_length;
    memcpy(p, "\": ", 3);
    return p + 3;
}

// Appends "key": value, with the value between double quotes when quoted.
void add_member(JsonEncoder *encoder, const char *key, const char *value, size_t value_length,
                bool quoted) {
    const size_t key_length = strlen(key);
    const size_t length = key_length + value_length + (quoted ? 6 : 4);
    JsonEncoderNode *node = inline_node(length);
    if (node == nullptr)
        return;
    char *p = write_key(node->fragment, key, key_length);
    if (quoted)
        *p++ = '"';
    memcpy(p, value, value_length);
    p += value_length;
    if (quoted)
        *p++ = '"';
    *p = '\0';
    link_inline(encoder, node, length, true);
}

// Writes "{", the fragments joined by ", ", "}" and the terminator from p,
// never at or beyond end; returns where the terminator went, or null when
// the text does not fit. Fragments released by delete_node count as empty.
char *join_into(const JsonEncoder *encoder, char *p, char *const end) {
    if (end - p < 1)
        return nullptr;
    *p++ = '{';
    for (const JsonEncoderNode *node = encoder->head; node != nullptr; node = node->next) {
        if (node != encoder->head) {
            if (end - p < 2)
                break;
            *p++ = ',';
            *p++ = ' ';
        }
        // Bounded copy: the total is trusted only as far as it holds (a
        // fragment is measured no further than the room).
        const char *fragment = node->fragment != nullptr ? node->fragment : "";
        const size_t length = strnlen(fragment, static_cast<size_t>(end - p));
        memcpy(p, fragment, length);
        p += length;
        if (fragment[length] != '\0')
            break;
    }
    if (end - p < 2)
        return nullptr;
    p[0] = '}';
    p[1] = '\0';
    return p + 1;
}

// The object text in a new allocation of capacity characters and the
// terminator; null when it does not fit or memory runs out.
char *join(const JsonEncoder *encoder, size_t capacity) {
    HeapText text(static_cast<char *>(malloc(capacity + 1)));
    if (text == nullptr || join_into(encoder, text.get(), text.get() + capacity + 1) == nullptr)
        return nullptr;
    return text.release();
}

// The object text's length as the running total gives it.
size_t counted_length(const JsonEncoder *encoder) {
    // An empty builder has length 0 but its text "{}" needs two characters.
    return encoder->length < 2 ? 2 : static_cast<size_t>(encoder->length);
}

}  // namespace

void ini_encoder(JsonEncoder *encoder) {
    encoder->head = nullptr;
    encoder->tail = nullptr;
    encoder->length = 0;
}

void add_value(JsonEncoder *encoder, const char *fragment) {
    link_copy(encoder, fragment, true);
}

void add_node(JsonEncoder *encoder, const char *text) {
    link_copy(encoder, text, false);
}

void delete_node(JsonEncoderNode *node) {
    // A fragment in the node's own block goes with the node.
    if (!fragment_inline(node))
        free(node->fragment);
    node->fragment = nullptr;
}

void add_string(JsonEncoder *encoder, const char *key, const char *value) {
    add_member(encoder, key, value, strlen(value), true);
}

void add_array(JsonEncoder *encoder, const char *key, const char *array) {
    add_member(encoder, key, array, strlen(array), true);
}

void add_number(JsonEncoder *encoder, const char *key, double value, int precision) {
    // Doubles beyond the float range become infinities, as the narrowing
    // would on the hardware, without the undefined conversion.
    float single = 0.0f;
    if (std::isnan(value))
        single = NAN;
    else if (value > static_cast<double>(FLT_MAX))
        single = INFINITY;
    else if (value < -static_cast<double>(FLT_MAX))
        single = -INFINITY;
    else
        single = static_cast<float>(value);
    char number[32];
    ftoa(number, precision, single);
    add_member(encoder, key, number, strlen(number), false);
}

void add_integer(JsonEncoder *encoder, const char *key, int value) {
    char number[16];
    const int length = intToStr(value, number, 1);
    add_member(encoder, key, number, static_cast<size_t>(length), false);
}

void add_boolean(JsonEncoder *encoder, const char *key, int flag) {
    if (flag != 0)
        add_member(encoder, key, "true", 4, false);
    else
        add_member(encoder, key, "false", 5, false);
}

void add_object(JsonEncoder *encoder, const char *key, JsonEncoder object) {
    // The inner text is written straight into the member's fragment.
    const size_t key_length = strlen(key);
    const size_t capacity = key_length + 4 + counted_length(&object);
    HeapText fragment(static_cast<char *>(malloc(capacity + 1)));
    if (fragment == nullptr)
        return;
    char *p = write_key(fragment.get(), key, key_length);
    const char *end = join_into(&object, p, fragment.get() + capacity + 1);
    if (end != nullptr) {
        const size_t length = static_cast<size_t>(end - fragment.get());
        link(encoder, std::move(fragment), length, true);
        return;
    }
    // Uncounted nodes in the inner builder: take its measured text.
    fragment.reset();
    HeapText text(json_encode(&object));
    if (text == nullptr)
        return;
    add_member(encoder, key, text.get(), strlen(text.get()), false);
}

char *json_encode(const JsonEncoder *encoder) {
    const size_t counted = counted_length(encoder);
    char *text = join(encoder, counted);
    if (text != nullptr || encoder->head == nullptr)
        return text;
    // Only uncounted nodes (add_node) make the total fall short: measure.
    size_t needed = 2;
    for (const JsonEncoderNode *node = encoder->head; node != nullptr; node = node->next) {
        needed += node->fragment != nullptr ? strlen(node->fragment) : 0;
        if (node != encoder->head)
            needed += 2;
    }
    return needed > counted ? join(encoder, needed) : nullptr;
}

size_t json_encode_to(const JsonEncoder *encoder, char *buffer, size_t size) {
    if (size == 0)
        return 0;
    const char *end = join_into(encoder, buffer, buffer + size);
    return end != nullptr ? static_cast<size_t>(end - buffer) : 0;
}

void clean_json_encoder(JsonEncoder *encoder) {
    JsonEncoderNode *node = encoder->head;
    while (node != nullptr) {
        JsonEncoderNode *next = node->next;
        if (node->fragment != nullptr && !fragment_inline(node))
            free(node->fragment);
        free(node);
        node = next;
    }
    ini_encoder(encoder);
}

}  // namespace crateclashers
