#include "host/json_text.hpp"

namespace crateclashers {

namespace {

// The UTF-8 sequence that starts at text[i]: its length, with valid set when
// it is well-formed; otherwise the length of its maximal ill-formed part (the
// bytes that begin a well-formed sequence but do not complete it, or the one
// byte that cannot begin any), which a reader replaces by one U+FFFD. Overlong
// forms, surrogates and code points above U+10FFFF are ill-formed.
size_t utf8_sequence(std::string_view text, size_t i, bool &valid) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // range of the first continuation byte
    valid = false;
    if (lead < 0x80) {
        valid = true;
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 1;
    }
    size_t k = 1;
    for (; k < length && i + k < text.size(); ++k) {
        const unsigned char next = byte(i + k);
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF))
            break;
    }
    valid = k == length;
    return k;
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
