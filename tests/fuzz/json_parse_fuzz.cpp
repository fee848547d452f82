// Parses arbitrary bytes, runs every getter on every entry and every key,
// checks the record's invariants (a failed parse holds no members) and, where
// the dialect allows it, that the entries survive a rebuild with the builder
// and a second parse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crateclashers/json/json_encoder.hpp"
#include "crateclashers/json/json_parser.hpp"
#include "crateclashers/util/owned.hpp"

namespace {

using namespace crateclashers;

void require(bool condition) {
    if (!condition)
        abort();
}

std::string span(const char *start, int length) {
    return std::string(start, static_cast<size_t>(length));
}

// Releases a record filled by a successful parse.
struct Cleaner {
    JsonParser *parser;
    ~Cleaner() { clean_json_parser(parser); }
};

struct Entry {
    std::string key;
    int type;
    std::string value;
};

// Whether rebuilding the entries as "key": value members joined by ", " and
// parsing them again must give the same entries. The pre-count cannot see
// strings: a '[' or '{' in a key or in a string, number or boolean span makes
// it jump over a bracketed run, and a '}' makes it stop early, so it sizes
// the arrays too small and the second parse fails by design. An array,
// object or boolean span cut short by the end of the text would grow once a
// member follows it. Those texts are skipped; everything else must match.
bool rebuildable(const JsonParser *p, const std::vector<Entry> &entries) {
    const size_t size = strlen(p->text);
    for (int i = 0; i < p->count; ++i) {
        const Entry &e = entries[static_cast<size_t>(i)];
        if (e.key.find_first_of("[{}") != std::string::npos)
            return false;
        const bool bracketed = e.type == JSON_ARRAY || e.type == JSON_OBJECT;
        if (!bracketed && e.value.find_first_of("[{}") != std::string::npos)
            return false;
        const char *end = p->values[i] + p->value_lengths[i];
        if (bracketed && (end == p->text + size || end[-1] != (e.type == JSON_ARRAY ? ']' : '}')))
            return false;
        if (e.type == JSON_BOOLEAN && e.value.size() != (e.value[0] == 't' ? 4u : 5u))
            return false;
    }
    return true;
}

void check_rebuild(const JsonParser *p, const std::vector<Entry> &entries) {
    JsonEncoder encoder;
    ini_encoder(&encoder);
    for (const Entry &e : entries) {
        if (e.type == JSON_STRING) {
            add_string(&encoder, e.key.c_str(), e.value.c_str());
        } else if (e.type == JSON_BOOLEAN && (e.value == "true" || e.value == "false")) {
            add_boolean(&encoder, e.key.c_str(), e.value == "true");
        } else {
            add_value(&encoder, ("\"" + e.key + "\": " + e.value).c_str());
        }
    }
    HeapText text(json_encode(&encoder));
    require(text != nullptr);
    if (encoder.head != nullptr)
        require(strlen(text.get()) == static_cast<size_t>(encoder.length));
    clean_json_encoder(&encoder);

    if (!rebuildable(p, entries))
        return;
    JsonParser again;
    require(json_parse(&again, text.get()) == 0);
    Cleaner cleaner{&again};
    require(again.count == static_cast<int>(entries.size()));
    for (int i = 0; i < again.count; ++i) {
        const Entry &e = entries[static_cast<size_t>(i)];
        require(span(again.keys[i], again.key_lengths[i]) == e.key);
        require(again.types[i] == e.type);
        require(span(again.values[i], again.value_lengths[i]) == e.value);
    }
}

void check(JsonParser *p, int depth);

void check_getters(JsonParser *p, int i, const Entry &e, int depth) {
    HeapText key(key_index(p, i));
    HeapText value(get_index(p, i));
    require(key != nullptr && value != nullptr);
    require(key.get() == e.key && value.get() == e.value);

    // The first match is at or before the entry whose key is the name.
    const char *name = key.get();
    const int pos = get_pos(p, name);
    require(pos >= 0 && pos <= i && search_index(p, name) == pos);
    require(get_type(p, name) == p->types[pos]);
    HeapText first(get_value(p, name));
    require(first != nullptr && first.get() == span(p->values[pos], p->value_lengths[pos]));

    const double number = get_number(p, name);
    const int integer = get_integer(p, name);
    const int flag = get_boolean(p, name);
    if (p->types[pos] != JSON_NUMBER) {
        require(number == -1 && integer == -1);
    } else {
        // The getters' own digit reading must agree with the library's.
        const double expected = strtod(first.get(), nullptr);
        require(memcmp(&number, &expected, sizeof number) == 0 ||
                (number != number && expected != expected));
        require(integer == static_cast<int>(strtol(first.get(), nullptr, 10)));
    }
    require(flag == (p->types[pos] == JSON_BOOLEAN && p->values[pos][0] == 't'));
    HeapText array(get_array(p, name));
    require((array != nullptr) == (p->types[pos] == JSON_ARRAY));

    JsonParser *object = get_object(p, name);
    if (object != nullptr) {
        require(p->types[pos] == JSON_OBJECT);
        if (depth < 4)
            check(object, depth + 1);
        clean_json_parser(object);
        free(object);
    }
}

// Invariants of a record filled by a successful parse, then the getters.
void check(JsonParser *p, int depth) {
    const size_t size = strlen(p->text);
    require(p->count >= 0 && p->count <= key_counter(p->text));
    std::vector<Entry> entries;
    for (int i = 0; i < p->count; ++i) {
        require(p->key_lengths[i] >= 0 && p->value_lengths[i] >= 0);
        require(p->keys[i] > p->text && p->keys[i] + p->key_lengths[i] < p->text + size);
        require(p->keys[i][-1] == '"' && p->keys[i][p->key_lengths[i]] == '"');
        require(p->values[i] >= p->text && p->values[i] + p->value_lengths[i] <= p->text + size);
        require(p->types[i] >= JSON_STRING && p->types[i] <= JSON_OBJECT);
        require(i == 0 || p->keys[i] > p->values[i - 1]);
        entries.push_back({span(p->keys[i], p->key_lengths[i]), p->types[i],
                           span(p->values[i], p->value_lengths[i])});
    }
    require(key_index(p, -1) == nullptr && key_index(p, p->count) == nullptr);
    require(get_index(p, -1) == nullptr && get_index(p, p->count) == nullptr);
    for (int i = 0; i < p->count; ++i)
        check_getters(p, i, entries[static_cast<size_t>(i)], depth);
    check_rebuild(p, entries);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact-size terminated copy, so that any read past the text is caught.
    HeapText text(static_cast<char *>(malloc(size + 1)));
    if (text == nullptr)
        return 0;
    memcpy(text.get(), data, size);
    text.get()[size] = '\0';

    JsonParser parser;
    if (json_parse(&parser, text.get()) != 0) {
        // A failed parse holds no members: every getter finds nothing.
        require(parser.count == 0 && parser.keys == nullptr && parser.text == nullptr);
        require(get_pos(&parser, "") == -1 && get_value(&parser, "") == nullptr);
        require(key_index(&parser, 0) == nullptr);
        return 0;
    }
    Cleaner cleaner{&parser};
    require(strcmp(parser.text, text.get()) == 0);
    check(&parser, 0);
    return 0;
}
