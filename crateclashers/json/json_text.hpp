// The texts of JSON values that every writer of the library shares: string
// bodies escaped for any reader, and numbers in their shortest form that
// reads back as the same double. Header only, so that the server library and
// the client library, which link nothing of each other, use the same code.
#pragma once

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>

namespace crateclashers::json_text {

namespace detail {

// The UTF-8 sequence that starts at text[i]: its length, with valid set when
// it is well-formed; otherwise the length of its maximal ill-formed part (the
// bytes that begin a well-formed sequence but do not complete it, or the one
// byte that cannot begin any), which a reader replaces by one U+FFFD. Overlong
// forms, surrogates and code points above U+10FFFF are ill-formed.
inline std::size_t utf8_sequence(std::string_view text, std::size_t i, bool &valid) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length;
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
    std::size_t k = 1;
    for (; k < length && i + k < text.size(); ++k) {
        const unsigned char next = byte(i + k);
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF))
            break;
    }
    valid = k == length;
    return k;
}

}  // namespace detail

// The body of a JSON string holding text (no surrounding quotes): quote,
// backslash and every control character are escaped; well-formed UTF-8
// sequences are copied unchanged and each ill-formed part becomes U+FFFD
// (EF BF BD), so the result is valid UTF-8 that any JSON reader accepts.
inline std::string json_escape(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    // U+FFFD REPLACEMENT CHARACTER, for each ill-formed part of the input.
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        bool valid;
        const std::size_t length = detail::utf8_sequence(text, i, valid);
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

// True when text is well-formed UTF-8 (no overlong form, no surrogate, no
// code point above U+10FFFF, no cut sequence).
inline bool utf8_valid(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        bool valid;
        i += detail::utf8_sequence(text, i, valid);
        if (!valid)
            return false;
    }
    return true;
}

inline bool json_plain(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == '"' || byte == '\\')
            return false;
    }
    return utf8_valid(text);
}

// The shortest text that reads back as value, for a finite value; the empty
// text for an infinity or a NaN, which JSON cannot carry.
inline std::string number_text(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (result.ec != std::errc() || value != value || value - value != 0)
        return std::string();
    return std::string(buffer, result.ptr);
}

}  // namespace crateclashers::json_text
