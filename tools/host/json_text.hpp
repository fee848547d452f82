// JSON string texts for the host's replies. The library's builder writes its
// values unchanged, so the host escapes file contents itself and skips names
// that a client could not read back as they are.
#pragma once

#include <string>
#include <string_view>

namespace crateclashers {

// The body of a JSON string holding text (no surrounding quotes): quote,
// backslash and every control character are escaped; other bytes, UTF-8
// sequences included, are copied unchanged.
std::string json_escape(std::string_view text);

// True when text, put between quotes unchanged, is a valid JSON string: no
// quote, no backslash, no control character and well-formed UTF-8.
bool json_plain(std::string_view text);

// The member text "\"key\": \"<escaped value>\"" for the builder's add_value.
std::string json_string_member(std::string_view key, std::string_view value);

}  // namespace crateclashers
