// Builder of one JSON object text, member by member, in the order of the
// calls. Each member is stored as a finished "key": value fragment; encoding
// joins them with ", " between braces. Nothing is escaped or validated.
// When memory runs out, an add leaves the builder as it was (the member is
// not added and length is unchanged) and json_encode returns null.
#pragma once

#include <cstddef>

namespace crateclashers {

// One stored member text.
struct JsonEncoderNode {
    JsonEncoderNode *prev;  // added before this one; null for the first
    JsonEncoderNode *next;  // added after this one; null for the last
    char *fragment;         // heap copy owned by the node
};

// The builder; owned by whoever declared it. length is the encoded object
// text's length while every fragment came through add_value or a typed add
// (0 for an empty builder, whose text "{}" has two characters).
struct JsonEncoder {
    JsonEncoderNode *head;  // first fragment; null while empty
    JsonEncoderNode *tail;  // last fragment; null while empty
    int length;             // sum of (fragment length + 2)
};

// Makes encoder empty without releasing anything.
void ini_encoder(JsonEncoder *encoder);

// Appends a copy of fragment, taken as a complete member text.
void add_value(JsonEncoder *encoder, const char *fragment);

// Appends "key": "value".
void add_string(JsonEncoder *encoder, const char *key, const char *value);

// Appends "key": "array", a string member, exactly as add_string.
void add_array(JsonEncoder *encoder, const char *key, const char *array);

// Appends "key": number, with value narrowed to float and written by ftoa
// with precision digits after the point (cut, never rounded).
void add_number(JsonEncoder *encoder, const char *key, double value, int precision);

// Appends "key": value in decimal.
void add_integer(JsonEncoder *encoder, const char *key, int value);

// Appends "key": true for a nonzero flag, "key": false for zero.
void add_boolean(JsonEncoder *encoder, const char *key, int flag);

// Appends "key": and the object text of object; object is only read, and
// its owner still cleans it.
void add_object(JsonEncoder *encoder, const char *key, JsonEncoder object);

// New heap text of the object (caller frees), or null when memory runs out.
// The builder is not changed.
char *json_encode(const JsonEncoder *encoder);

// The object text and its terminator written into buffer when they fit in
// size bytes: the text's length, or 0 when they do not fit (nothing else
// is promised of buffer then). Takes no memory: a caller with room at hand
// needs no heap text.
size_t json_encode_to(const JsonEncoder *encoder, char *buffer, size_t size);

// Releases every fragment and node and makes encoder empty again.
void clean_json_encoder(JsonEncoder *encoder);

// Links a copy of text as the last node without adding to length.
void add_node(JsonEncoder *encoder, const char *text);

// Releases node's fragment (and sets it to null) but not the node.
void delete_node(JsonEncoderNode *node);

}  // namespace crateclashers
