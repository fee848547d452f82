/*
 * Pins down how the JSON parser reads texts, including many that are not strict JSON. A parse
 * copies the text, sizes its arrays from a count made ahead by key_counter, then walks the copy
 * and records each member as a key span, a value span and a type. Getters find a member by name or
 * index and convert its span on demand; the texts and nested records they return belong to the
 * caller. Failed, cleaned and null records must answer as if they had no members.
 */
#include "crateclashers/json/json_parser.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/heap_text.hpp"

namespace crateclashers {
namespace {

using testing::take;

// A parse whose record is cleaned on destruction when the parse succeeded.
struct Parsed {
    // This relies on parser being declared before result: its initializer runs first, and in the
    // other order it would wipe what json_parse had just stored.
    explicit Parsed(const std::string &text) : result(json_parse(&parser, text.c_str())) {}
    ~Parsed() {
        // A test that cleans the record itself sets result to -1 to keep this from running.
        if (result == 0)
            clean_json_parser(&parser);
    }
    JsonParser parser{};
    int result;
};

// One expected member. The value is the raw span: strings come without their quotes, arrays and
// objects with their brackets.
struct Entry {
    std::string key;
    int type;
    std::string value;
};

// Six members that cover all five types. The spaces before some colons and before the last brace
// must stay out of the spans, so nb reads as 27.8.
const char kSample[] =
    "{\"name\" : \"Kiwi\", \"age\": 27, \"test\": true, \"tab\": [1, 2, 3, 4, 5], "
    "\"obj\": {\"name\" : \"Kiwi\", \"age\": 27}, \"nb\": 27.8 }";
// Only two members at this level; the six inside obj appear once get_object parses that span.
const char kBuilt[] =
    "{\"vie\": 42, \"obj\": {\"name\": \"walrus\", \"nb\": 25.69, \"int\": 846, \"aze\": \"rty\", "
    "\"bool\": false, \"test\": \"aze\nrty\"}}";

constexpr int S = JSON_STRING, N = JSON_NUMBER, B = JSON_BOOLEAN, A = JSON_ARRAY, O = JSON_OBJECT;

// In {"a":1,"b":2} the two characters passed over after 1 are the comma and the quote that opens
// b, so the next quote starts a key that never closes and the parse fails. In the row with keys a
// to e, the count made ahead sees a and d and stops at the brace after 2. The walk passes over
// that brace with its comma, meets e as a third member and fails, since the arrays hold two.
TEST(JsonParse, TextsGiveTheirResultAndEntries) {
    struct Case {
        std::string text;
        int result;
        // Empty both for a text without members and for one that fails; result tells them apart.
        std::vector<Entry> entries;
    } cases[] = {
        {kSample,
         0,
         {{"name", S, "Kiwi"},
          {"age", N, "27"},
          {"test", B, "true"},
          {"tab", A, "[1, 2, 3, 4, 5]"},
          {"obj", O, "{\"name\" : \"Kiwi\", \"age\": 27}"},
          {"nb", N, "27.8"}}},
        {kBuilt,
         0,
         {{"vie", N, "42"},
          {"obj", O,
           "{\"name\": \"walrus\", \"nb\": 25.69, \"int\": 846, \"aze\": \"rty\", \"bool\": false, "
           "\"test\": \"aze\nrty\"}"}}},
        // No key at all is an empty object.
        {"{}", 0, {}},
        {"", 0, {}},
        {"abc", 0, {}},
        {"[1, 2]", 0, {}},
        {"}{\"a\": 1}", 0, {}},
        {"{\"a\": null}", -1, {}},
        // Two characters are passed over after a non-string value.
        {"{\"a\": 1, \"b\": 2}", 0, {{"a", N, "1"}, {"b", N, "2"}}},
        {"{\"a\":1,\"b\":2}", -1, {}},
        {"{\"a\":\"x\",\"b\":\"y\"}", 0, {{"a", S, "x"}, {"b", S, "y"}}},
        // Brackets end at the first closer of their kind.
        {"{\"a\": [1, [2, 3], 4], \"b\": 5}", 0, {{"a", A, "[1, [2, 3]"}, {"b", N, "5"}}},
        {"{\"a\": \"x:y\", \"b\": 1}", 0, {{"a", S, "x:y"}, {"b", N, "1"}}},
        {"  {\"a\": 1}  ", 0, {{"a", N, "1"}}},
        {"{\"a\" : 1 , \"b\": 2}", 0, {{"a", N, "1"}, {"b", N, "2"}}},
        {"{\"a\":\n1}", -1, {}},
        {"{\"a\":\t1}", -1, {}},
        // Only the first letter of true and false is looked at.
        {"{\"a\": test, \"b\": 1}", 0, {{"a", B, "test"}, {"b", N, "1"}}},
        {"{\"a\": false, \"b\": true}", 0, {{"a", B, "false"}, {"b", B, "true"}}},
        {"{\"a\": fxyzw}", 0, {{"a", B, "fxyzw"}}},
        // Spans cut short by the end of the text.
        {"{\"a\": [1, 2", 0, {{"a", A, "[1, 2"}}},
        {"{\"a\": {\"b\": 1", 0, {{"a", O, "{\"b\": 1"}}},
        {"{\"a\": tr", 0, {{"a", B, "tr"}}},
        {"{\"a\": t", 0, {{"a", B, "t"}}},
        {"{\"a\": fals", 0, {{"a", B, "fals"}}},
        {"{\"a\": true", 0, {{"a", B, "true"}}},
        {"{\"a\": true}", 0, {{"a", B, "true"}}},
        {"{\"a\": 12", -1, {}},
        {"{\"a\": \"x", -1, {}},
        {"{\"a", -1, {}},
        {"{\"a\": ", -1, {}},
        {"{\"a\":", -1, {}},
        // A second key before a colon replaces the first.
        {"{\"a\" \"b\": 1}", 0, {{"b", N, "1"}}},
        {"{\"a\"}", -1, {}},
        {"{\"a\": }", -1, {}},
        {"{\"a\"", -1, {}},
        // Colons with no key pending.
        {"{: 1}", -1, {}},
        {"{\"a\": \"x\": 2}", -1, {}},
        // Number spans are not validated; other whitespace is part of them.
        {"{\"a\": -}", 0, {{"a", N, "-"}}},
        {"{\"a\": 1\n2, \"b\": 3}", 0, {{"a", N, "1\n2"}, {"b", N, "3"}}},
        {"{\"a\": 1.5e3, \"b\": -7}", 0, {{"a", N, "1.5e3"}, {"b", N, "-7"}}},
        {"{\"a\": +1}", -1, {}},
        {"{\"a\": .5}", -1, {}},
        {"{\"a\": \x80}", -1, {}},
        {"{\"\": 1}", 0, {{"", N, "1"}}},
        // The walk ends at the first closing brace that it examines.
        {"{\"a\": \"x\"} \"b\": \"y\"", 0, {{"a", S, "x"}}},
        {"\"a\": \"x\"", 0, {{"a", S, "x"}}},
        {"\"a\": 1", -1, {}},
        // Pre-count too high: the members found are what count says.
        {"{\"a\": \"x, y\", \"b\": 1}", 0, {{"a", S, "x, y"}, {"b", N, "1"}}},
        {"{\"a, b\": 1}", 0, {{"a, b", N, "1"}}},
        // Pre-count too low: the walk would go past the arrays, so it fails.
        {"{\"a\": \"x}y\", \"b\": 1}", -1, {}},
        {"{\"a\": {\"b\": {\"c\": 1}, \"d\": 2}, \"e\": 3}", -1, {}},
        {"{\"a\": 12}, \"b\": 2}", -1, {}},
        {"{\"a\": \"[\", \"b\": 1}", -1, {}},
    };
    // Every row is checked, whatever an earlier one gave; a failure names its text.
    for (const auto &c : cases) {
        SCOPED_TRACE("text: " + c.text);
        Parsed p(c.text);
        EXPECT_EQ(p.result, c.result);
        // A failed record has no arrays to read, so members are compared only when success was
        // both expected and reached.
        if (p.result != 0 || c.result != 0)
            continue;
        EXPECT_EQ(p.parser.count, static_cast<int>(c.entries.size()));
        // With a wrong count the loop below could index past c.entries.
        if (p.parser.count != static_cast<int>(c.entries.size()))
            continue;
        for (int i = 0; i < p.parser.count; ++i) {
            const Entry &e = c.entries[static_cast<size_t>(i)];
            EXPECT_EQ(take(key_index(&p.parser, i)), e.key) << "entry " << i;
            EXPECT_EQ(p.parser.types[i], e.type) << "entry " << i;
            EXPECT_EQ(take(get_index(&p.parser, i)), e.value) << "entry " << i;
        }
    }
}

TEST(JsonParse, SpansPointIntoThePrivateCopy) {
    std::string text = "{\"a\": \"x\", \"b\": [1]}";
    Parsed p(text);
    ASSERT_EQ(p.result, 0);
    ASSERT_EQ(p.parser.count, 2);
    EXPECT_NE(p.parser.text, text.c_str());
    EXPECT_STREQ(p.parser.text, text.c_str());
    // Counting from the opening brace at 0, key a is at 2, past its quote, and x is at 7. The
    // array starts at 16, on its bracket, and its three characters are [1].
    EXPECT_EQ(p.parser.keys[0], p.parser.text + 2);
    EXPECT_EQ(p.parser.key_lengths[0], 1);
    EXPECT_EQ(p.parser.values[0], p.parser.text + 7);
    EXPECT_EQ(p.parser.value_lengths[0], 1);
    EXPECT_EQ(p.parser.values[1], p.parser.text + 16);
    EXPECT_EQ(p.parser.value_lengths[1], 3);
    // Overwrites the caller's text; the lookup after it must still read from the copy.
    text.assign(text.size(), 'z');
    EXPECT_EQ(take(get_value(&p.parser, "b")), "[1]");
}

TEST(JsonParse, FailedParseOwnsNothingAndRecordCanBeRefilled) {
    JsonParser parser;
    // Fills the record with junk, so the nulls checked below must come from json_parse and not
    // from memory that was zero already.
    memset(&parser, 0xAB, sizeof parser);
    ASSERT_EQ(json_parse(&parser, "{\"a\": 1, \"b\"}"), -1);
    EXPECT_EQ(parser.text, nullptr);
    EXPECT_EQ(parser.keys, nullptr);
    EXPECT_EQ(parser.values, nullptr);
    EXPECT_EQ(parser.key_lengths, nullptr);
    EXPECT_EQ(parser.value_lengths, nullptr);
    EXPECT_EQ(parser.types, nullptr);

    // No clean is needed before this, as the failed parse left nothing to release.
    ASSERT_EQ(json_parse(&parser, "{\"a\": 1}"), 0);
    // json_parse accepts a record full of junk, so it cannot release old contents: a filled record
    // has to be cleaned before it is used again, or its memory leaks.
    clean_json_parser(&parser);
    EXPECT_EQ(parser.count, 0);  // a cleaned record holds no members
    ASSERT_EQ(json_parse(&parser, "{\"b\": \"two\", \"c\": 3}"), 0);
    EXPECT_EQ(parser.count, 2);
    EXPECT_EQ(take(get_value(&parser, "b")), "two");
    clean_json_parser(&parser);
}

// Every getter, by name and by index, gives its absent result on parser.
void expect_no_members(JsonParser *parser, const std::string &label) {
    EXPECT_EQ(parser->count, 0) << label;
    EXPECT_EQ(parser->keys, nullptr) << label;
    EXPECT_EQ(parser->types, nullptr) << label;
    // The empty name matches the first key of any record that has one, so it would expose a
    // leftover member.
    for (const char *name : {"a", "b", ""}) {
        EXPECT_EQ(get_pos(parser, name), -1) << label << " name: " << name;
        EXPECT_EQ(search_index(parser, name), -1) << label << " name: " << name;
        EXPECT_EQ(get_type(parser, name), -1) << label << " name: " << name;
        EXPECT_EQ(get_value(parser, name), nullptr) << label << " name: " << name;
        // The absent results are also ordinary values: a member that holds -1, or false for
        // get_boolean, reads the same as a missing one. Only get_pos or get_type tells them apart.
        EXPECT_EQ(get_number(parser, name), -1) << label << " name: " << name;
        EXPECT_EQ(get_integer(parser, name), -1) << label << " name: " << name;
        EXPECT_EQ(get_boolean(parser, name), 0) << label << " name: " << name;
        EXPECT_EQ(get_array(parser, name), nullptr) << label << " name: " << name;
        EXPECT_EQ(get_object(parser, name), nullptr) << label << " name: " << name;
    }
    EXPECT_EQ(key_index(parser, 0), nullptr) << label;
    EXPECT_EQ(get_index(parser, 0), nullptr) << label;
}

TEST(JsonParse, FailedOrCleanedRecordHoldsNoMembers) {
    // Each text fails after the pre-count has sized the arrays for at least
    // one member, at a different step of the walk.
    const char *const failing[] = {
        "{\"a\": x}",                  // rejected value
        "{\"a\": null}",               // rejected value
        "{\"a\": 1, \"b\": +2}",       // rejected value after a member
        "{\"a\": 1, \"b\"}",           // key pending at the closing brace
        "{\"a\": \"x",                 // string without its closing quote
        "{\"a\": 12",                  // number that runs into the end
        "{\"a",                        // key without its closing quote
        "{\"a\": \"x}y\", \"b\": 1}",  // pre-count too low
    };
    for (const char *text : failing) {
        JsonParser parser;
        // With junk in count as well, the parse itself must set it to 0, even in the rows where a
        // member was read before the failure.
        memset(&parser, 0xAB, sizeof parser);
        ASSERT_EQ(json_parse(&parser, text), -1) << "text: " << text;
        expect_no_members(&parser, std::string("failed: ") + text);
        clean_json_parser(&parser);  // owns nothing: a clean is harmless
        expect_no_members(&parser, std::string("failed, cleaned: ") + text);
    }

    const char *const parsed[] = {"{\"a\": 1, \"b\": [2]}", kSample, "{}"};
    for (const char *text : parsed) {
        JsonParser parser;
        ASSERT_EQ(json_parse(&parser, text), 0) << "text: " << text;
        clean_json_parser(&parser);
        expect_no_members(&parser, std::string("cleaned: ") + text);
    }
}

// This count sizes the arrays before the walk: too high leaves slots unused, too low makes the
// parse fail. The first quote counts, and then the first one after a comma. In {"a": "x, y", "b":
// 1} the quote that closes the string follows a comma too, which gives 3 for two members. Nested
// brackets are jumped over up to their first closer, and a closing brace ends the count even
// inside a string, so "x}y" hides b.
TEST(KeyCounter, CountsQuotesThatFollowCommas) {
    struct Case {
        const char *text;
        int count;
    } cases[] = {
        {kSample, 6},
        {kBuilt, 2},
        {"", 0},
        {"}", 0},
        {"}\"a\"", 0},
        {"{}", 0},
        {"{\"a\": 1}", 1},
        {"\"a\"", 1},
        {"{\"a\": \"x, y\", \"b\": 1}", 3},
        {"{\"a\": \"x}y\", \"b\": 1}", 1},
        {"{\"a\": {\"b\": {\"c\": 1}, \"d\": 2}, \"e\": 3}", 2},
        {"{\"a\": [1, \"b\", 2], \"c\": 3}", 2},
        {"{\"a\": [1, 2", 1},
        {"{\"a\": {\"b\"", 1},
        {"{, , \"a\"", 1},
        {"{[\"a\"], \"b\": 1}", 2},
    };
    for (const auto &c : cases)
        EXPECT_EQ(key_counter(c.text), c.count) << "text: " << c.text;
}

// The result is the offset of the first closer: in [1, [2], 3] that is the bracket after 2, at 6.
// Without a closer it is the length of the text, so "[" and "[]" both give 1. A closed span is one
// longer than its offset: [1] measures 2 and is stored with length 3.
TEST(SkipBrackets, MeasureToTheFirstCloserOrTheEnd) {
    EXPECT_EQ(skip_array("["), 1);
    EXPECT_EQ(skip_array("[]"), 1);
    EXPECT_EQ(skip_array("[1, [2], 3]"), 6);
    EXPECT_EQ(skip_array("[1, 2"), 5);
    EXPECT_EQ(skip_object("{"), 1);
    EXPECT_EQ(skip_object("{\"a\": {\"b\": 1}}"), 13);
    EXPECT_EQ(skip_object("{\"a\""), 4);
}

TEST(JsonGetters, SampleReadsAsTyped) {
    Parsed p(kSample);
    ASSERT_EQ(p.result, 0);
    // Integer reading stops at the point, so 27.8 gives 27 and not 28.
    EXPECT_EQ(get_integer(&p.parser, "nb"), 27);
    EXPECT_EQ(get_integer(&p.parser, "age"), 27);
    EXPECT_DOUBLE_EQ(get_number(&p.parser, "age"), 27.0);
    EXPECT_DOUBLE_EQ(get_number(&p.parser, "nb"), 27.8);
    EXPECT_EQ(get_boolean(&p.parser, "test"), 1);
    EXPECT_EQ(get_boolean(&p.parser, "tab"), 0);
    EXPECT_EQ(take(get_array(&p.parser, "tab")), "[1, 2, 3, 4, 5]");
    // A string is not an array, so the getter returns null, which take shows as <null>.
    EXPECT_EQ(take(get_array(&p.parser, "name")), "<null>");
    EXPECT_EQ(get_type(&p.parser, "obj"), JSON_OBJECT);
    EXPECT_EQ(get_type(&p.parser, "missing"), -1);
    EXPECT_EQ(get_number(&p.parser, "missing"), -1);
    // A member of another type gives the same -1 as a missing name; nothing is converted.
    EXPECT_EQ(get_integer(&p.parser, "name"), -1);
    EXPECT_EQ(get_object(&p.parser, "tab"), nullptr);

    JsonParser *obj = get_object(&p.parser, "obj");
    ASSERT_NE(obj, nullptr);
    // Releasing the outer record first proves that obj has its own copy of the text.
    clean_json_parser(&p.parser);
    p.result = -1;  // the outer record is released: the nested one stands alone
    EXPECT_EQ(obj->count, 2);
    EXPECT_EQ(get_pos(obj, "name"), 0);
    EXPECT_EQ(take(get_value(obj, "name")), "Kiwi");
    EXPECT_EQ(get_integer(obj, "age"), 27);
    clean_json_parser(obj);
    free(obj);
}

TEST(JsonGetters, NestedBuiltObjectReadsBack) {
    Parsed p(kBuilt);
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(get_integer(&p.parser, "vie"), 42);
    JsonParser *obj = get_object(&p.parser, "obj");
    ASSERT_NE(obj, nullptr);
    ASSERT_EQ(obj->count, 6);
    EXPECT_EQ(take(get_value(obj, "name")), "walrus");
    EXPECT_DOUBLE_EQ(get_number(obj, "nb"), 25.69);
    EXPECT_EQ(get_integer(obj, "int"), 846);
    EXPECT_EQ(take(get_value(obj, "aze")), "rty");
    // Checked beside the value because get_boolean gives 0 for a missing member too.
    EXPECT_EQ(get_type(obj, "bool"), JSON_BOOLEAN);
    EXPECT_EQ(get_boolean(obj, "bool"), 0);
    EXPECT_EQ(take(get_value(obj, "test")), "aze\nrty");
    // The clean releases what the record holds but not the record, which is a separate allocation
    // and needs the free.
    clean_json_parser(obj);
    free(obj);
}

TEST(JsonGetters, FirstPrefixMatchDecidesAlone) {
    // A name is compared over its own length only, in member order, so it also matches a longer
    // key that begins with it. Here user meets username at 0 and the search stops, although the
    // exact key stands at 1. The name users differs from both keys in its fifth character.
    Parsed p("{\"username\": \"kiwi\", \"user\": \"walrus\", \"ab\": \"x\", \"a\": 5}");
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(take(get_value(&p.parser, "user")), "kiwi");
    EXPECT_EQ(get_pos(&p.parser, "user"), 0);
    EXPECT_EQ(search_index(&p.parser, "user"), 0);
    EXPECT_EQ(get_pos(&p.parser, ""), 0);
    EXPECT_EQ(get_pos(&p.parser, "users"), -1);
    // The comparison runs on into the text after the key.
    EXPECT_EQ(get_pos(&p.parser, "user\": \"w"), 1);
    // "a" first matches "ab", a string: the number under "a" is not reached.
    EXPECT_EQ(get_integer(&p.parser, "a"), -1);
    EXPECT_EQ(get_number(&p.parser, "a"), -1);
    EXPECT_EQ(get_type(&p.parser, "a"), JSON_STRING);
}

TEST(JsonGetters, TypedReadsOfNumbersAndStrings) {
    // The quotes decide the type: the digits stay a string for typed reads, and only get_value
    // returns them.
    Parsed quoted("{\"age\": \"27\"}");
    ASSERT_EQ(quoted.result, 0);
    EXPECT_EQ(get_integer(&quoted.parser, "age"), -1);
    EXPECT_EQ(take(get_value(&quoted.parser, "age")), "27");

    // Each span is read as far as it makes sense: 1.5e3 is 1500 as a number but 1 as an integer,
    // and a lone minus sign is 0. 4294967297 is 2^32 + 1, so narrowing keeps 1. A single t is
    // enough for true.
    Parsed p("{\"a\": 1.5e3, \"b\": -7, \"c\": -, \"d\": 4294967297, \"e\": false, \"f\": t}");
    ASSERT_EQ(p.result, 0);
    EXPECT_DOUBLE_EQ(get_number(&p.parser, "a"), 1500.0);
    EXPECT_EQ(get_integer(&p.parser, "a"), 1);
    EXPECT_EQ(get_integer(&p.parser, "b"), -7);
    EXPECT_EQ(get_integer(&p.parser, "c"), 0);
    EXPECT_EQ(get_integer(&p.parser, "d"), 1);  // narrowed to int
    EXPECT_EQ(get_boolean(&p.parser, "e"), 0);
    EXPECT_EQ(get_boolean(&p.parser, "f"), 1);
    EXPECT_EQ(get_boolean(&p.parser, "a"), 0);
}

// Among the edges covered, 9007199254740993 is 2^53 + 1 and has no exact double, 1e400 overflows
// to infinity, and 0x10 is 16 as a double but 0 as a base-10 integer. 9999999999999999999 is
// beyond a signed 64-bit value, so strtoll stops at its maximum, which narrows to -1.
TEST(JsonGetters, NumberReadsAgreeWithTheLibraryConversions) {
    const char *spans[] = {
        "0",
        "-0",
        "27.8",
        "0.1",
        "-4.25",
        "123456789012345",
        "1234567890123456",
        "0.3",
        "9007199254740993",
        "1.5e3",
        "1e400",
        "0x10",
        "-",
        "5.",
        "-.5",
        "1\n2",
        "12\"x",
        "007",
        "00.000000000000001",
        "999999999999999999",
        "9999999999999999999",
        "-2147483649",
        "3.14159265358979",
        "1.7976931348623157e308",
    };
    for (const char *span : spans) {
        // The closing brace is needed to end the span: a number that runs into the end of the text
        // is rejected.
        const std::string text = std::string("{\"n\": ") + span + "}";
        Parsed p(text);
        EXPECT_EQ(p.result, 0) << "span: " << span;
        if (p.result != 0)
            continue;
        EXPECT_EQ(take(get_value(&p.parser, "n")), span);
        const double number = get_number(&p.parser, "n");
        const double expected = strtod(span, nullptr);
        // Compares bytes rather than values, because 0 == -0 would hide a lost sign.
        EXPECT_EQ(memcmp(&number, &expected, sizeof number), 0)
            << "span: " << span << " got " << number << " want " << expected;
        // A 64-bit read narrowed, on every system (Windows' long has 32 bits).
        EXPECT_EQ(get_integer(&p.parser, "n"), static_cast<int>(strtoll(span, nullptr, 10)))
            << "span: " << span;
    }
}

TEST(JsonGetters, LongNumberSpanIsReadWhole) {
    const std::string digits(100, '1');
    // The span of n has 103 characters and that of m has 82. In m the 80 zeros come first, so a
    // read cut off within them would give 0 instead of 42.
    Parsed p("{\"n\": 0." + digits + "5, \"m\": " + std::string(80, '0') + "42}");
    ASSERT_EQ(p.result, 0);
    EXPECT_NEAR(get_number(&p.parser, "n"), 0.1111111111, 1e-9);
    EXPECT_EQ(get_integer(&p.parser, "m"), 42);
}

TEST(JsonGetters, IndexOutOfRangeAndEmptyRecordGiveAbsentResults) {
    Parsed p("{\"a\": 1, \"b\": 2}");
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(key_index(&p.parser, -1), nullptr);
    EXPECT_EQ(get_index(&p.parser, -1), nullptr);
    // 2 equals the count, one past the last valid index.
    EXPECT_EQ(key_index(&p.parser, 2), nullptr);
    EXPECT_EQ(get_index(&p.parser, 2), nullptr);
    EXPECT_EQ(take(key_index(&p.parser, 1)), "b");

    Parsed empty("{}");
    ASSERT_EQ(empty.result, 0);
    // On a filled record the empty name gives 0; here there is no key to compare it with.
    EXPECT_EQ(get_pos(&empty.parser, ""), -1);
    EXPECT_EQ(get_value(&empty.parser, ""), nullptr);
    EXPECT_EQ(get_type(&empty.parser, "a"), -1);

    // A request without parameters hands its handler a null record.
    EXPECT_EQ(get_pos(nullptr, "a"), -1);
    EXPECT_EQ(get_value(nullptr, "a"), nullptr);
    EXPECT_EQ(get_integer(nullptr, "a"), -1);
    EXPECT_EQ(get_boolean(nullptr, "a"), 0);
    EXPECT_EQ(get_object(nullptr, "a"), nullptr);
    EXPECT_EQ(key_index(nullptr, 0), nullptr);
}

TEST(JsonGetters, NestedObjectThatFailsToParseGivesNull) {
    // The outer walk takes {"a"} as a span up to its brace without looking inside, so the outer
    // parse succeeds. Only get_object parses that span, and it finds a key with no value.
    Parsed p("{\"o\": {\"a\"}, \"b\": {\"c\": 3}}");
    ASSERT_EQ(p.result, 0);
    ASSERT_EQ(p.parser.count, 2);
    EXPECT_EQ(get_type(&p.parser, "o"), JSON_OBJECT);
    // Null also stands for a missing name or another type; the type check above is what shows that
    // the nested parse failed.
    EXPECT_EQ(get_object(&p.parser, "o"), nullptr);
    // The member that cannot be parsed leaves its neighbour readable.
    JsonParser *b = get_object(&p.parser, "b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(get_integer(b, "c"), 3);
    clean_json_parser(b);
    free(b);
}

}  // namespace
}  // namespace crateclashers
