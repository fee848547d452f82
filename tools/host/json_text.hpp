// JSON string texts for the host's replies. The library's builder writes its
// values unchanged, so the host escapes file contents itself (with the
// library's shared escaping) and skips names that a client could not read
// back as they are.
#pragma once

#include <string>
#include <string_view>

#include "crateclashers/json/json_text.hpp"

namespace crateclashers {

using json_text::json_escape;
using json_text::utf8_valid;

// True when text, put between quotes unchanged, is a valid JSON string: no
// quote, no backslash, no control character and well-formed UTF-8.
bool json_plain(std::string_view text);

// The member text "\"key\": \"<escaped value>\"" for the builder's add_value.
std::string json_string_member(std::string_view key, std::string_view value);

}  // namespace crateclashers
