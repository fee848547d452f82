// Reads arbitrary bytes with the client's value reader, as it reads whatever
// a server on the network sends. Every string it gives, keys included, must
// be valid UTF-8; what it accepts, written back as standard JSON, must read
// back the same; and the bytes taken as one string, raw or as \u escapes,
// must read back unchanged when they are valid UTF-8.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "crateclashers/client/value.hpp"

namespace {

using crateclashers::client::parse_value;
using crateclashers::client::Value;
using crateclashers::client::ValueKind;

void require(bool condition) {
    if (!condition)
        abort();
}

// Code point of the UTF-8 sequence at text[i], advancing i past it; -1 for
// anything that is not the shortest form of a scalar value.
long decode(std::string_view text, size_t &i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    size_t length = 0;
    long code = 0;
    long least = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, code = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code = lead & 0x07, least = 0x10000;
    } else {
        return -1;
    }
    if (text.size() - i < length)
        return -1;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return -1;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000))
        return -1;
    i += length;
    return code;
}

bool valid_utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        if (decode(text, i) < 0)
            return false;
    }
    return true;
}

void require_utf8(const Value &value) {
    require(valid_utf8(value.text) || value.kind == ValueKind::kNumber);
    for (const auto &item : value.items)
        require_utf8(item);
    for (const auto &member : value.members) {
        require(valid_utf8(member.key));
        require_utf8(member.value);
    }
}

void append_escape(std::string &out, unsigned code) {
    static const char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += kHex[(code >> shift) & 0xF];
}

// The bytes of text as a JSON string: quote, backslash and control bytes
// escaped, every other byte as it is.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            append_escape(out, static_cast<unsigned char>(c));
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Valid UTF-8 text as a JSON string of \u escapes only, beyond U+FFFF as
// surrogate pairs.
std::string escaped(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const long code = decode(text, i);
        if (code >= 0x10000) {
            append_escape(out, static_cast<unsigned>(0xD800 + ((code - 0x10000) >> 10)));
            append_escape(out, static_cast<unsigned>(0xDC00 + ((code - 0x10000) & 0x3FF)));
        } else {
            append_escape(out, static_cast<unsigned>(code));
        }
    }
    return out + "\"";
}

void write(const Value &value, std::string &out) {
    switch (value.kind) {
        case ValueKind::kNull:
            out += "null";
            break;
        case ValueKind::kBoolean:
            out += value.boolean ? "true" : "false";
            break;
        case ValueKind::kNumber:
            out += value.text;
            break;
        case ValueKind::kString:
            out += quoted(value.text);
            break;
        case ValueKind::kArray:
            out += '[';
            for (size_t i = 0; i < value.items.size(); ++i) {
                out += i == 0 ? "" : ", ";
                write(value.items[i], out);
            }
            out += ']';
            break;
        case ValueKind::kObject:
            out += '{';
            for (size_t i = 0; i < value.members.size(); ++i) {
                out += i == 0 ? "" : ", ";
                out += quoted(value.members[i].key);
                out += ": ";
                write(value.members[i].value, out);
            }
            out += '}';
            break;
    }
}

bool same(const Value &a, const Value &b) {
    if (a.kind != b.kind || a.items.size() != b.items.size() ||
        a.members.size() != b.members.size())
        return false;
    switch (a.kind) {
        case ValueKind::kBoolean:
            return a.boolean == b.boolean;
        case ValueKind::kNumber:
            return a.text == b.text &&
                   (a.number == b.number || (std::isnan(a.number) && std::isnan(b.number)));
        case ValueKind::kString:
            return a.text == b.text;
        default:
            break;
    }
    for (size_t i = 0; i < a.items.size(); ++i) {
        if (!same(a.items[i], b.items[i]))
            return false;
    }
    for (size_t i = 0; i < a.members.size(); ++i) {
        if (a.members[i].key != b.members[i].key || !same(a.members[i].value, b.members[i].value))
            return false;
    }
    return true;
}

// The bytes taken as the content of one string.
void check_as_string(std::string_view bytes) {
    Value value;
    require(parse_value(quoted(bytes), value));
    require(value.kind == ValueKind::kString);
    require(valid_utf8(value.text));
    // Each byte gives at most one U+FFFD of three bytes.
    require(value.text.size() <= 3 * bytes.size());
    if (!valid_utf8(bytes))
        return;
    require(value.text == bytes);
    Value from_escapes;
    require(parse_value(escaped(bytes), from_escapes));
    require(from_escapes.kind == ValueKind::kString && from_escapes.text == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    Value value;
    std::string reason;
    if (parse_value(text, value, &reason)) {
        require_utf8(value);
        std::string written;
        write(value, written);
        Value again;
        require(parse_value(written, again));
        require(same(value, again));
    } else {
        require(!reason.empty());
    }
    check_as_string(text);
    return 0;
}
