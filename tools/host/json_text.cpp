#include "host/json_text.hpp"

#include "crateclashers/util/str.hpp"

namespace crateclashers {

namespace {

size_t utf8_sequence(std::string_view text, size_t i, bool &valid) {
    return utf8_span(text.data(), text.size(), i, &valid);
}

}  // namespace

std::string json_escape(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    // U+FFFD REPLACEMENT CHARACTER, for each ill-formed part of the input.
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        bool valid;
        const size_t length = utf8_sequence(text, i, valid);
        if (!valid) {
            out += kReplacement;
        } else if (length > 1) {
            out.append(text, i, length);
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\b') {
            out += "\\b";
        } else if (c == '\f') {
            out += "\\f";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20) {
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += c;
        }
        i += length;
    }
    return out;
}

bool utf8_valid(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        bool valid;
        i += utf8_sequence(text, i, valid);
        if (!valid)
            return false;
    }
    return true;
}

bool json_plain(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == '"' || byte == '\\')
            return false;
    }
    return utf8_valid(text);
}

std::string json_string_member(std::string_view key, std::string_view value) {
    std::string member = "\"";
    member += json_escape(key);
    member += "\": \"";
    member += json_escape(value);
    member += '"';
    return member;
}

}  // namespace crateclashers
