// JSON string texts for the host's replies. The library's builder writes its
// values unchanged, so the host escapes file contents itself and skips names
// that a client could not read back as they are.
#pragma once

#include <string>
#include <string_view>

namespace crateclashers {

// The body of a JSON string holding text (no surrounding quotes): quote,
// backslash and every control character are escaped; well-formed UTF-8
// sequences are copied unchanged and each ill-formed part becomes U+FFFD
// (EF BF BD), so the result is valid UTF-8 that any JSON reader accepts.
std::string json_escape(std::string_view text);

// True when text is well-formed UTF-8 (no overlong form, no surrogate, no
// code point above U+10FFFF, no cut sequence).
bool utf8_valid(std::string_view text);

// True when text, put between quotes unchanged, is a valid JSON string: no
// quote, no backslash, no control character and well-formed UTF-8.
bool json_plain(std::string_view text);

// The member text "\"key\": \"<escaped value>\"" for the builder's add_value.
std::string json_string_member(std::string_view key, std::string_view value);

}  // namespace crateclashers
