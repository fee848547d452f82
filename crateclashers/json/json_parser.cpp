#include "crateclashers/json/json_parser.hpp"
#include "crateclashers/util/owned.hpp"

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace crateclashers {

namespace {

char *copy_span(const char *start, int length) {
    char *copy = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
    if (copy == nullptr)
        return nullptr;
    memcpy(copy, start, static_cast<size_t>(length));
    copy[length] = '\0';
    return copy;
}

// The five arrays of count entries in one block, which keys points at
// (released with it by clean_json_parser).
bool allocate_entries(JsonParser *parser, int count) {
    if (count <= 0)
        return true;
    const auto n = static_cast<size_t>(count);
    char *block = static_cast<char *>(malloc(n * (2 * sizeof(char *) + 3 * sizeof(int))));
    if (block == nullptr)
        return false;
    parser->keys = reinterpret_cast<char **>(block);
    parser->values = parser->keys + n;
    parser->key_lengths = reinterpret_cast<int *>(parser->values + n);
    parser->value_lengths = parser->key_lengths + n;
    parser->types = parser->value_lengths + n;
    return true;
}

// The first entry whose text from the key's first character begins with
// name; strncmp stops at the text's terminator, so no read goes past it.
int find(const JsonParser *parser, const char *name) {
    if (parser == nullptr || name == nullptr || parser->count <= 0)
        return -1;
    const size_t length = strlen(name);
    if (length == 0)
        return 0;
    for (int i = 0; i < parser->count; ++i) {
        const char *key = parser->keys[i];
        if (key[0] == name[0] && strncmp(key, name, length) == 0)
            return i;
    }
    return -1;
}

// Index of the first match when it has the given type, or -1.
int find_typed(const JsonParser *parser, const char *name, int type) {
    const int i = find(parser, name);
    return i >= 0 && parser->types[i] == type ? i : -1;
}

// Holds a terminated copy of a value span: on the stack when it is shorter
// than 64 bytes, as number spans nearly always are.
class SpanCopy {
  public:
    SpanCopy(const char *start, int length) {
        if (length < static_cast<int>(sizeof small_)) {
            memcpy(small_, start, static_cast<size_t>(length));
            small_[length] = '\0';
            text_ = small_;
        } else {
            large_.reset(copy_span(start, length));
            text_ = large_.get();
        }
    }
    const char *get() const { return text_; }

  private:
    char small_[64];
    std::unique_ptr<char, FreeDeleter> large_;
    const char *text_ = nullptr;
};

// Offset of the first closer after text's first character, or of the end.
int find_closer(const char *text, char closer) {
    int i = 1;
    while (text[i] != closer && text[i] != '\0')
        ++i;
    return i;
}

// Marks the terminator and the given characters: the scanning loops pass
// every other byte by without looking at it twice.
constexpr std::array<bool, 256> stops(const char *set) {
    std::array<bool, 256> table{};
    table[0] = true;
    for (; *set != '\0'; ++set)
        table[static_cast<unsigned char>(*set)] = true;
    return table;
}
// What the pre-count acts on, and the closing brace that ends it.
constexpr std::array<bool, 256> kCounterStops = stops("\",[{}");
// What the walk acts on, and the closing brace that ends it.
constexpr std::array<bool, 256> kWalkStops = stops("\":}");

// The terminators of a number span.
constexpr std::array<bool, 256> kNumberEnds = stops(" ,}");

// Position of the first character from i on that the table marks.
size_t next_stop(const char *text, size_t i, const std::array<bool, 256> &table) {
    while (!table[static_cast<unsigned char>(text[i])])
        ++i;
    return i;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// strtod's result for a span of the form -?D+(.D+)? with at most 15 digits:
// the digits make an exact integer below 2^53 and one division by an exact
// power of ten rounds once, as strtod's correctly rounded conversion does.
// False for any other span, which goes to strtod itself.
bool read_short_decimal(const char *span, int length, double *result) {
    static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    int i = span[0] == '-' ? 1 : 0;
    long long mantissa = 0;
    int digits = 0;
    int fraction = -1;
    for (; i < length; ++i) {
        if (is_digit(span[i])) {
            mantissa = mantissa * 10 + (span[i] - '0');
            if (++digits > 15)
                return false;
            if (fraction >= 0)
                ++fraction;
        } else if (span[i] == '.' && fraction < 0 && digits > 0) {
            fraction = 0;
        } else {
            return false;
        }
    }
    if (digits == 0 || fraction == 0)
        return false;
    const double value = static_cast<double>(mantissa) / kPowers[fraction < 0 ? 0 : fraction];
    *result = span[0] == '-' ? -value : value;
    return true;
}

}  // namespace

int skip_array(const char *text) {
    return find_closer(text, ']');
}

int skip_object(const char *text) {
    return find_closer(text, '}');
}

int key_counter(const char *text) {
    if (text[0] == '\0' || text[0] == '}')
        return 0;
    bool expect_key = true;
    int count = 0;
    size_t i = 0;
    for (;;) {
        const char c = text[i];
        if (c == '"') {
            if (expect_key) {
                ++count;
                expect_key = false;
            }
        } else if (c == ',') {
            expect_key = true;
        } else if (c == '[' && !expect_key) {
            i += static_cast<size_t>(skip_array(text + i));
            if (text[i] == '\0')
                break;
        } else if (c == '{' && !expect_key) {
            i += static_cast<size_t>(skip_object(text + i));
            if (text[i] == '\0')
                break;
        }
        i = next_stop(text, i + 1, kCounterStops);
        if (text[i] == '\0' || text[i] == '}')
            break;
    }
    return count;
}

int parse_key(JsonParser *parser, int index, const char *text) {
    if (index < 0 || index >= parser->count)
        return -1;
    const int i = find_closer(text, '"');
    if (text[i] == '\0')
        return -1;
    parser->keys[index] = const_cast<char *>(text + 1);
    parser->key_lengths[index] = i - 1;
    return i;
}

int parse_val(JsonParser *parser, int index, const char *text) {
    if (index < 0 || index >= parser->count)
        return -1;
    int start = 0;
    int length = 0;
    int type = 0;
    int result = 0;
    const char c = text[0];
    if (c == '"') {
        const int i = find_closer(text, '"');
        if (text[i] == '\0')
            return -1;
        start = 1;
        length = i - 1;
        type = JSON_STRING;
        result = i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
        // The span is not validated; it only has to be terminated before the
        // end of the text.
        const size_t i = next_stop(text, 1, kNumberEnds);
        if (text[i] == '\0')
            return -1;
        length = static_cast<int>(i);
        type = JSON_NUMBER;
    } else if (c == 't' || c == 'f') {
        // Fixed widths; the letters after the first are not examined.
        const int width = c == 't' ? 4 : 5;
        while (length < width && text[length] != '\0')
            ++length;
        type = JSON_BOOLEAN;
    } else if (c == '[' || c == '{') {
        const int end = c == '[' ? skip_array(text) : skip_object(text);
        length = text[end] == '\0' ? end : end + 1;
        type = c == '[' ? JSON_ARRAY : JSON_OBJECT;
    } else {
        return -1;
    }
    if (type != JSON_STRING)
        result = length + 1;
    parser->values[index] = const_cast<char *>(text + start);
    parser->value_lengths[index] = length;
    parser->types[index] = type;
    return result;
}

int parse_error(JsonParser *parser) {
    clean_json_parser(parser);
    return -1;
}

namespace {

// json_parse of the size bytes at text, which hold no terminator of theirs:
// the private copy is made first and everything else reads the copy.
int parse_span(JsonParser *parser, const char *text, size_t size) {
    parser->text = nullptr;
    parser->keys = nullptr;
    parser->values = nullptr;
    parser->key_lengths = nullptr;
    parser->value_lengths = nullptr;
    parser->types = nullptr;
    parser->count = 0;

    // Spans and offsets are ints.
    if (size >= static_cast<size_t>(INT_MAX))
        return -1;

    parser->text = static_cast<char *>(malloc(size + 1));
    if (parser->text == nullptr)
        return -1;
    memcpy(parser->text, text, size);
    parser->text[size] = '\0';
    const int count = key_counter(parser->text);
    parser->count = count;
    if (!allocate_entries(parser, count))
        return parse_error(parser);

    char *t = parser->text;
    if (t[0] == '\0' || t[0] == '}')
        return 0;

    bool key_pending = false;
    int index = 0;
    size_t i = 0;
    for (;;) {
        if (t[i] == '"') {
            // A second key before a colon replaces the pending one.
            const int closing = parse_key(parser, index, t + i);
            if (closing < 0)
                return parse_error(parser);
            key_pending = true;
            i += static_cast<size_t>(closing);
        } else if (t[i] == ':') {
            if (!key_pending)
                return parse_error(parser);
            size_t v = i + 1;
            while (t[v] == ' ')  // spaces only: tabs and newlines are rejected
                ++v;
            const int step = parse_val(parser, index, t + v);
            if (step < 0)
                return parse_error(parser);
            key_pending = false;
            if (parser->types[index++] == JSON_STRING) {
                i = v + static_cast<size_t>(step);
            } else {
                // The two characters after the value are passed over
                // unexamined; an end of text among them ends the walk.
                const size_t after = v + static_cast<size_t>(parser->value_lengths[index - 1]);
                if (t[after] == '\0' || t[after + 1] == '\0')
                    break;
                i = after + 1;
            }
        }
        i = next_stop(t, i + 1, kWalkStops);
        if (t[i] == '\0' || t[i] == '}')
            break;
    }
    if (key_pending)
        return parse_error(parser);
    // The pre-count can be too high (a comma inside a string); the entries
    // found are what the record holds.
    parser->count = index;
    return 0;
}

}  // namespace

int json_parse(JsonParser *parser, const char *text) {
    return parse_span(parser, text, strlen(text));
}

void clean_json_parser(JsonParser *parser) {
    // One block holds the five arrays, from keys on.
    free(parser->keys);
    parser->keys = nullptr;
    parser->key_lengths = nullptr;
    parser->values = nullptr;
    parser->value_lengths = nullptr;
    parser->types = nullptr;
    free(parser->text);
    parser->text = nullptr;
    // A record that owns no arrays holds no members, so that every getter on
    // it gives its absent result.
    parser->count = 0;
}

char *key_index(JsonParser *parser, int index) {
    if (parser == nullptr || index < 0 || index >= parser->count)
        return nullptr;
    return copy_span(parser->keys[index], parser->key_lengths[index]);
}

char *get_index(JsonParser *parser, int index) {
    if (parser == nullptr || index < 0 || index >= parser->count)
        return nullptr;
    return copy_span(parser->values[index], parser->value_lengths[index]);
}

int get_pos(JsonParser *parser, const char *name) {
    return find(parser, name);
}

int search_index(JsonParser *parser, const char *name) {
    return find(parser, name);
}

int get_type(JsonParser *parser, const char *name) {
    const int i = find(parser, name);
    return i < 0 ? -1 : parser->types[i];
}

char *get_value(JsonParser *parser, const char *name) {
    const int i = find(parser, name);
    return i < 0 ? nullptr : copy_span(parser->values[i], parser->value_lengths[i]);
}

double get_number(JsonParser *parser, const char *name) {
    const int i = find_typed(parser, name, JSON_NUMBER);
    if (i < 0)
        return -1;
    double number = 0;
    if (read_short_decimal(parser->values[i], parser->value_lengths[i], &number))
        return number;
    const SpanCopy span(parser->values[i], parser->value_lengths[i]);
    return span.get() == nullptr ? -1 : strtod(span.get(), nullptr);
}

int get_integer(JsonParser *parser, const char *name) {
    const int i = find_typed(parser, name, JSON_NUMBER);
    if (i < 0)
        return -1;
    // strtoll reads the sign and the digits up to the first other character;
    // up to 18 digits cannot overflow it, so they are read here directly (in
    // 64 bits on every system: long has 32 on Windows).
    const char *span = parser->values[i];
    const int length = parser->value_lengths[i];
    int k = span[0] == '-' ? 1 : 0;
    long long value = 0;
    for (int digits = 0; k < length && is_digit(span[k]); ++k) {
        if (++digits > 18) {
            const SpanCopy copy(span, length);
            if (copy.get() == nullptr)
                return -1;
            // Narrowing keeps the low 32 bits of the saturated 64-bit value.
            return static_cast<int>(strtoll(copy.get(), nullptr, 10));
        }
        value = value * 10 + (span[k] - '0');
    }
    return static_cast<int>(span[0] == '-' ? -value : value);
}

int get_boolean(JsonParser *parser, const char *name) {
    const int i = find_typed(parser, name, JSON_BOOLEAN);
    return i >= 0 && parser->values[i][0] == 't' ? 1 : 0;
}

char *get_array(JsonParser *parser, const char *name) {
    const int i = find_typed(parser, name, JSON_ARRAY);
    return i < 0 ? nullptr : copy_span(parser->values[i], parser->value_lengths[i]);
}

JsonParser *get_object(JsonParser *parser, const char *name) {
    const int i = find_typed(parser, name, JSON_OBJECT);
    if (i < 0)
        return nullptr;
    // The nested record makes its own copy of the span straight away.
    std::unique_ptr<JsonParser, FreeDeleter> object(
        static_cast<JsonParser *>(malloc(sizeof(JsonParser))));
    if (object == nullptr || parse_span(object.get(), parser->values[i],
                                        static_cast<size_t>(parser->value_lengths[i])) != 0)
        return nullptr;
    return object.release();
}

}  // namespace crateclashers
