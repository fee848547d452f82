// JSON values of the replies and notifications a server sends, read as
// standard JSON (escapes decoded, nesting to any reasonable depth).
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
    std::string text;            // kString: the decoded string; kNumber: as written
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
