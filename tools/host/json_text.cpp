/*
 * Decides whether text can be quoted unchanged, and builds members with escaped key and value.
 */
#include "host/json_text.hpp"

#include "crateclashers/util/str.hpp"

namespace crateclashers {

bool json_plain(std::string_view text) {
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up would otherwise compare below 0x20.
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
