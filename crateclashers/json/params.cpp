/*
 * Turns the spans that json_parse records into checked C++ values, giving nothing where the text
 * and the requested kind disagree. A typed lookup takes one path: find turns a key into an entry
 * index or -1, type turns that into a type code or 0, and span views the value only once the code
 * has matched. Arrays are split here into Item texts that go through the same readers, while inner
 * objects go back through parse. Copies of a parsed Params share one JsonParser, freed with the
 * last of them.
 */
#include "crateclashers/json/params.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "crateclashers/json/json_parser.hpp"

namespace crateclashers {

namespace {

// Integers a double carries exactly; past them a text like 1e300 would be
// an integer only by the double's rounding.
constexpr double kExactDoubleLimit = 9007199254740992.0;  // 2^53

// The scan must reach the end, so 12abc is refused although it begins with a number.
std::optional<double> read_number(std::string_view text) {
    double value = 0;
    const char *end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    // from_chars takes inf and nan, which JSON does not write.
    if (result.ec != std::errc() || result.ptr != end || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// An integer text is read without a double, so 9007199254740993 keeps its last digit. In 1e3 the
// first scan stops at e, short of the end, and the second gives 1000.
std::optional<std::int64_t> read_integer(std::string_view text) {
    std::int64_t value = 0;
    const char *end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    if (result.ec == std::errc() && result.ptr == end)
        return value;
    // Out of range as an integer text: refused, never wrapped.
    if (result.ec == std::errc::result_out_of_range)
        return std::nullopt;
    // 4.0 or 1e3 name an integer; 1.9 does not.
    const std::optional<double> number = read_number(text);
    if (!number || std::trunc(*number) != *number || std::fabs(*number) > kExactDoubleLimit)
        return std::nullopt;
    return static_cast<std::int64_t>(*number);
}

std::optional<bool> read_boolean(std::string_view text) {
    if (text == "true")
        return true;
    if (text == "false")
        return false;
    return std::nullopt;
}

bool starts_number(std::string_view text) {
    return !text.empty() && (text[0] == '-' || (text[0] >= '0' && text[0] <= '9'));
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

struct ParserDeleter {
    void operator()(JsonParser *parser) const {
        clean_json_parser(parser);
        delete parser;
    }
};

}  // namespace

std::optional<std::int64_t> Item::integer() const {
    return starts_number(text_) ? read_integer(text_) : std::nullopt;
}

std::optional<double> Item::number() const {
    return starts_number(text_) ? read_number(text_) : std::nullopt;
}

std::optional<bool> Item::boolean() const {
    return read_boolean(text_);
}

std::optional<std::string> Item::string() const {
    // Without the size test a lone quote would pass as both ends, and size minus 2 would wrap
    // around.
    if (text_.size() < 2 || text_.front() != '"' || text_.back() != '"')
        return std::nullopt;
    return text_.substr(1, text_.size() - 2);
}

std::optional<Params> Params::parse(std::string_view text) {
    // The reader takes a NUL-terminated text.
    const std::string copy(text);
    auto *parser = new JsonParser{};
    // A failed json_parse leaves the record owning nothing, so deleting it is enough. A successful
    // one holds its own copy of the text, so the local string may go at return.
    if (json_parse(parser, copy.c_str()) != 0) {
        delete parser;
        return std::nullopt;
    }
    Params params;
    params.owned_ = std::shared_ptr<JsonParser>(parser, ParserDeleter{});
    params.parser_ = parser;
    return params;
}

int Params::find(std::string_view key) const {
    if (parser_ == nullptr)
        return -1;
    for (int i = 0; i < parser_->count; ++i) {
        // Keys carry no terminating NUL, so lengths are compared first: lev against level is 3
        // against 5, and memcmp does not run.
        if (static_cast<size_t>(parser_->key_lengths[i]) == key.size() &&
            memcmp(parser_->keys[i], key.data(), key.size()) == 0)
            return i;
    }
    return -1;
}

// Type codes start at 1, so the 0 for a missing key equals none of them and callers need no index
// test before span.
int Params::type(int index) const {
    return index < 0 ? 0 : parser_->types[index];
}

std::string_view Params::span(int index) const {
    return std::string_view(parser_->values[index],
                            static_cast<size_t>(parser_->value_lengths[index]));
}

std::optional<std::int64_t> Params::integer(std::string_view key) const {
    const int index = find(key);
    return type(index) == JSON_NUMBER ? read_integer(span(index)) : std::nullopt;
}

std::optional<double> Params::number(std::string_view key) const {
    const int index = find(key);
    return type(index) == JSON_NUMBER ? read_number(span(index)) : std::nullopt;
}

std::optional<bool> Params::boolean(std::string_view key) const {
    const int index = find(key);
    return type(index) == JSON_BOOLEAN ? read_boolean(span(index)) : std::nullopt;
}

std::optional<std::string> Params::string(std::string_view key) const {
    const int index = find(key);
    if (type(index) != JSON_STRING)
        return std::nullopt;
    return std::string(span(index));
}

std::optional<Params> Params::object(std::string_view key) const {
    const int index = find(key);
    if (type(index) != JSON_OBJECT)
        return std::nullopt;
    const std::string_view text = span(index);
    // Cut short by the end of the text: no closing brace.
    if (text.empty() || text.back() != '}')
        return std::nullopt;
    // The inner record copies its text, so it stays usable after this one is gone.
    return parse(text);
}

std::optional<std::vector<Item>> Params::items(std::string_view key) const {
    const int index = find(key);
    if (type(index) != JSON_ARRAY)
        return std::nullopt;
    std::string_view text = span(index);
    if (text.size() < 2 || text.back() != ']')
        return std::nullopt;
    text = trimmed(text.substr(1, text.size() - 2));
    std::vector<Item> items;
    if (text.empty())
        return items;
    // Commas inside a string do not split it; strings hold no quotes.
    size_t start = 0;
    bool in_string = false;
    // The round at i == text.size() stands in for a closing comma and emits the last item. For 1,
    // "a, b" the comma at 1 ends the first item and start becomes 2, the comma at 5 is inside
    // quotes, and the last round takes "a, b" with its leading space trimmed.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] == '"')
            in_string = !in_string;
        if (i < text.size() && (in_string || text[i] != ','))
            continue;
        const std::string_view item = trimmed(text.substr(start, i - start));
        // An empty item fails all three readings too, so a trailing comma refuses the whole array,
        // as does null.
        const Item parsed{std::string(item)};
        // The first closing bracket ended the array early, or the item is
        // none of the kinds an array may hold.
        if (!parsed.string() && !parsed.number() && !parsed.boolean())
            return std::nullopt;
        items.push_back(parsed);
        start = i + 1;
    }
    // An odd number of quotes can still get here: "a"b" begins and ends with one and passes as a
    // string item.
    if (in_string)
        return std::nullopt;
    return items;
}

std::optional<std::string> Params::raw(std::string_view key) const {
    const int index = find(key);
    if (index < 0)
        return std::nullopt;
    return std::string(span(index));
}

std::string_view Params::raw() const {
    return parser_ != nullptr && parser_->text != nullptr ? std::string_view(parser_->text)
                                                          : std::string_view();
}

// A key written twice is listed twice, though find reaches only the first entry.
std::vector<std::string> Params::keys() const {
    std::vector<std::string> keys;
    if (parser_ == nullptr)
        return keys;
    for (int i = 0; i < parser_->count; ++i)
        keys.emplace_back(parser_->keys[i], static_cast<size_t>(parser_->key_lengths[i]));
    return keys;
}

bool Params::has(std::string_view key) const {
    return find(key) >= 0;
}

}  // namespace crateclashers
