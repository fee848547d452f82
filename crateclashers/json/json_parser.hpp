// Reader of one flat JSON object text into typed key and value spans. The
// dialect is small and fixed: no escapes, types chosen by a value's first
// character, arrays and objects ending at the first closing bracket of their
// kind, and two characters passed over after every value that is not a
// string (members are separated by a comma and a space, as the builder
// writes them). Nothing is converted until a getter is called.
#pragma once

namespace crateclashers {

// Type codes of a value; null has none.
constexpr int JSON_STRING = 1;
constexpr int JSON_NUMBER = 2;
constexpr int JSON_BOOLEAN = 3;
constexpr int JSON_ARRAY = 4;
constexpr int JSON_OBJECT = 5;

// A parsed object: spans into a private copy of its text. Keys and values are
// not NUL-terminated inside text. The record owns text and the five arrays.
struct JsonParser {
    char *text;          // heap copy of the whole parsed text
    int count;           // number of entries
    char **keys;         // first character of each key (after its opening quote)
    char **values;       // first character of each value span
    int *key_lengths;    // key lengths, quotes excluded
    int *value_lengths;  // value span lengths
    int *types;          // JSON_STRING .. JSON_OBJECT
};

// Fills parser from text: 0 on success (parser then owns text and the arrays
// until clean_json_parser), -1 on a malformed text or when memory runs out
// (parser then owns nothing and holds no members: count 0, every array null,
// so getters give their absent results and a clean does nothing). When
// the walk finds more members than the pre-count sized the arrays for, the
// parse fails; when it finds fewer, count is set to the members found.
int json_parse(JsonParser *parser, const char *text);

// Releases keys, key_lengths, values, value_lengths, types and text, in that
// order, sets them to null and count to 0: the record holds no members and
// may be filled again.
void clean_json_parser(JsonParser *parser);

// New heap copy of the key of entry index (caller frees), or null when index
// is out of range or memory runs out.
char *key_index(JsonParser *parser, int index);

// New heap copy of the value span of entry index (caller frees), or null.
char *get_index(JsonParser *parser, int index);

// Index of the first entry whose text from its key's first character starts
// with name (a key matches every prefix of itself), or -1.
int get_pos(JsonParser *parser, const char *name);

// Same as get_pos.
int search_index(JsonParser *parser, const char *name);

// Type code of the first match, or -1.
int get_type(JsonParser *parser, const char *name);

// New heap copy of the first match's value span, whatever its type (caller
// frees), or null.
char *get_value(JsonParser *parser, const char *name);

// The first match's span read by strtod when it is a JSON_NUMBER; -1 otherwise.
double get_number(JsonParser *parser, const char *name);

// The first match's span read by strtol in base 10, narrowed to int, when it
// is a JSON_NUMBER; -1 otherwise.
int get_integer(JsonParser *parser, const char *name);

// 1 when the first match is a JSON_BOOLEAN whose span begins with t; 0 otherwise.
int get_boolean(JsonParser *parser, const char *name);

// New heap copy of the first match's span, brackets included, when it is a
// JSON_ARRAY (caller frees); null otherwise.
char *get_array(JsonParser *parser, const char *name);

// New heap record parsed from the first match's span when it is a JSON_OBJECT
// and that parse succeeds; the caller cleans it with clean_json_parser, then
// frees it. Null otherwise. It holds its own text copy.
JsonParser *get_object(JsonParser *parser, const char *name);

// Steps of json_parse, public so that their measures can be checked alone.

// Number of entries that json_parse sizes its arrays for: the first double
// quote of text and the first one after each comma, bracketed spans jumped
// over while no comma came since the last count, up to the first closing
// brace not jumped over.
int key_counter(const char *text);

// At a key's opening quote: records the key at entry index and returns its
// length + 1 (the offset of the closing quote); -1 when text ends first or
// index is not below parser->count.
int parse_key(JsonParser *parser, int index, const char *text);

// At a value's first character: records span, length and type at entry index
// and returns the offset of the closing quote for a string, the span length
// + 1 for any other type; -1 when the value is rejected or index is not below
// parser->count.
int parse_val(JsonParser *parser, int index, const char *text);

// Offset from an opening bracket of the first closing bracket after it, or of
// the end of text; at least 1.
int skip_array(const char *text);

// Offset from an opening brace of the first closing brace after it, or of the
// end of text; at least 1.
int skip_object(const char *text);

// Releases what parser owns, as clean_json_parser does; returns -1.
int parse_error(JsonParser *parser);

}  // namespace crateclashers
