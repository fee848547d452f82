// JSON values of the replies and notifications a server sends, read as
// standard JSON (escapes decoded, nesting to any reasonable depth). Every
// string read, keys included, is valid UTF-8, whatever the server sent: a
// byte sequence that is not valid UTF-8 reads as U+FFFD, one for each longest
// run that could have begun a character (as the usual decoders replace), and
// a \u escape of a surrogate that is not a high one followed at once by the
// escape of a low one reads as U+FFFD too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace crateclashers::client {

enum class ValueKind { kNull, kBoolean, kNumber, kString, kArray, kObject };

struct Member;

// One JSON value; only the fields of its kind are meaningful.
struct Value {
    ValueKind kind = ValueKind::kNull;
    bool boolean = false;        // kBoolean
    double number = 0;           // kNumber
    std::string text;            // kString: the decoded string (valid UTF-8); kNumber: as written
    std::vector<Value> items;    // kArray, in order
    std::vector<Member> members; // kObject, in text order

    // The first member whose key is exactly key, or null (also when this is
    // no object). The pointer lives as long as this value is unchanged.
    const Value *find(std::string_view key) const;
};

struct Member {
    std::string key;
    Value value;
};

// Reads text, one JSON value with optional whitespace around it, into out.
// True on success; false with out unspecified and, when reason is given,
// the reason in it.
bool parse_value(std::string_view text, Value &out, std::string *reason = nullptr);

}  // namespace crateclashers::client
