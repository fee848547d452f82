// Objects built for posting, read back by the server's own parser: what is
// added comes back exactly, and what the dialect cannot carry is refused.
#include "crateclashers/client/object.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "crateclashers/json/json_parser.hpp"
#include "crateclashers/util/owned.hpp"

namespace crateclashers {
namespace {

using client::Array;
using client::Object;

// One member as the server's parser reads it.
struct ReadMember {
    std::string key;
    // One of the JSON_ type codes, taken from the parser's types array at the member's position.
    int type;
    // A string's value without its quotes; for a number or boolean its text, and for an array or
    // object its whole text, brackets included.
    std::string value;
};

// The members of text as json_parse reads them, or nothing when it fails.
bool server_reads(const std::string &text, std::vector<ReadMember> &members) {
    JsonParser parser{};
    // A failed parse returns before members is touched, so the caller's vector then still holds
    // what it held before the call.
    if (json_parse(&parser, text.c_str()) != 0)
        return false;
    members.clear();
    for (int i = 0; i < parser.count; ++i) {
        // Members are fetched by position, not by key, so a key that a lookup would confuse with
        // an earlier one still shows up here as its own entry. HeapText owns each returned string,
        // and push_back copies it before the iteration ends.
        HeapText key(key_index(&parser, i));
        HeapText value(get_index(&parser, i));
        members.push_back({key.get(), parser.types[i], value.get()});
    }
    // Cleaned only after the loop, which still reads count and types from the parser.
    clean_json_parser(&parser);
    return true;
}

// Builds one object with every kind of member and reads it back twice: by position through
// server_reads, comparing text, then by key through the typed getters, comparing values.
TEST(ClientObject, EveryKindReadsBackExactlyInTheServersParser) {
    Array items;
    ASSERT_TRUE(items.add_integer(-3));
    // The string holds the array's own separator and a colon, so reading it exactly shows that
    // punctuation inside quotes does not split an element.
    ASSERT_TRUE(items.add_string("a, b: c"));
    ASSERT_TRUE(items.add_number(0.5));
    ASSERT_TRUE(items.add_boolean(false));
    Object inner;
    ASSERT_TRUE(inner.add_string("name", "walrus"));
    ASSERT_TRUE(inner.add_integer("hp", 7));
    // An inner object may hold an array; it is an object inside the inner object that add_object
    // refuses, as a later test shows.
    ASSERT_TRUE(inner.add_array("tab", items));
    // These bytes go into the text raw, with no escape sequences, and must come back byte for
    // byte: tab, comma, colon, backslash, single quotes, two-byte UTF-8 letters and a newline.
    const std::string tricky = "tab\there, back\\slash: 'quote' \xc3\xa9t\xc3\xa9\nline";
    Object object;
    ASSERT_TRUE(object.add_string("text", tricky));
    ASSERT_TRUE(object.add_string("empty", ""));
    ASSERT_TRUE(object.add_integer("min", std::numeric_limits<int>::min()));
    ASSERT_TRUE(object.add_integer("max", std::numeric_limits<int>::max()));
    ASSERT_TRUE(object.add_number("pi", 3.141592653589793));
    ASSERT_TRUE(object.add_number("tiny", -1e-300));
    ASSERT_TRUE(object.add_boolean("yes", true));
    ASSERT_TRUE(object.add_boolean("no", false));
    ASSERT_TRUE(object.add_array("items", items));
    ASSERT_TRUE(object.add_object("inner", inner));
    // The error text is empty until something is refused and then stays, so one check here covers
    // the adds above.
    ASSERT_TRUE(object.error().empty());
    EXPECT_EQ(items.text(), "[-3, \"a, b: c\", 0.5, false]");

    std::vector<ReadMember> read;
    ASSERT_TRUE(server_reads(object.text(), read)) << object.text();
    // Numbers are compared as text, which also pins the form the builder writes: -1e-300 keeps its
    // exponent and pi its 16 digits. Arrays and objects must return the very text they were built
    // with.
    const std::vector<ReadMember> expected = {
        {"text", JSON_STRING, tricky},
        {"empty", JSON_STRING, ""},
        {"min", JSON_NUMBER, "-2147483648"},
        {"max", JSON_NUMBER, "2147483647"},
        {"pi", JSON_NUMBER, "3.141592653589793"},
        {"tiny", JSON_NUMBER, "-1e-300"},
        {"yes", JSON_BOOLEAN, "true"},
        {"no", JSON_BOOLEAN, "false"},
        {"items", JSON_ARRAY, items.text()},
        {"inner", JSON_OBJECT, inner.text()},
    };
    // Fatal on a mismatch, because the loop below indexes read with the positions of expected.
    ASSERT_EQ(read.size(), expected.size()) << object.text();
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(read[i].key, expected[i].key) << i;
        EXPECT_EQ(read[i].type, expected[i].type) << expected[i].key;
        EXPECT_EQ(read[i].value, expected[i].value) << expected[i].key;
    }

    // The typed getters, which find members by key, give the values added.
    JsonParser parser{};
    ASSERT_EQ(json_parse(&parser, object.text().c_str()), 0);
    EXPECT_EQ(get_integer(&parser, "min"), std::numeric_limits<int>::min());
    EXPECT_EQ(get_integer(&parser, "max"), std::numeric_limits<int>::max());
    EXPECT_EQ(get_number(&parser, "pi"), 3.141592653589793);
    EXPECT_EQ(get_number(&parser, "tiny"), -1e-300);
    EXPECT_EQ(get_boolean(&parser, "yes"), 1);
    EXPECT_EQ(get_boolean(&parser, "no"), 0);
    // get_object gives a heap record released with free.
    std::unique_ptr<JsonParser, FreeDeleter> nested(get_object(&parser, "inner"));
    ASSERT_NE(nested, nullptr);
    HeapText name(get_value(nested.get(), "name"));
    EXPECT_STREQ(name.get(), "walrus");
    EXPECT_EQ(get_integer(nested.get(), "hp"), 7);
    HeapText tab(get_array(nested.get(), "tab"));
    EXPECT_EQ(std::string(tab.get()), items.text());
    // This releases what the nested record holds, so it must run before the unique_ptr frees the
    // record itself. The nested record and parser are cleaned separately.
    clean_json_parser(nested.get());
    clean_json_parser(&parser);
}

TEST(ClientObject, NumbersReadBackAsTheSameDouble) {
    // Edge values of a double: 5e-324 is the smallest subnormal and 1.7976931348623157e308 the
    // largest finite value, while 0.1 and 2.0 / 3 have no exact binary form and need enough digits
    // to return to the same double.
    const double cases[] = {0.1, -0.0, 1e16, 123456789.125, 5e-324, 1.7976931348623157e308, 2.0 / 3};
    for (const double value : cases) {
        Object object;
        ASSERT_TRUE(object.add_number("n", value));
        // A member after the number shows that its text ended where the parser expected, for
        // instance after an exponent.
        ASSERT_TRUE(object.add_integer("after", 1));
        JsonParser parser{};
        ASSERT_EQ(json_parse(&parser, object.text().c_str()), 0) << object.text();
        const double back = get_number(&parser, "n");
        EXPECT_EQ(back, value) << object.text();
        // -0.0 == 0.0 holds, so the comparison above would miss a lost minus sign; signbit catches
        // it.
        EXPECT_EQ(std::signbit(back), std::signbit(value)) << object.text();
        EXPECT_EQ(get_integer(&parser, "after"), 1) << object.text();
        clean_json_parser(&parser);
    }
}

// Each character the builder refuses really breaks the server's reading of a
// string written with it, and each tricky one it lets through does not.
TEST(ClientObject, RefusesExactlyTheCharactersTheServerMisreads) {
    struct Case {
        std::string inside;
        // Whether a value with this text inside survives the trip. It is the expected result for
        // both the builder's check and the server's reading, which ties the two together.
        bool carried;
    };
    const Case cases[] = {
        {"\"", false}, {"{", false}, {"}", false}, {"[", false}, {"x{y", false},
        {",", true},   {":", true},  {"\\", true}, {"\t", true}, {"\n", true},
        {" ", true},   {"'", true},  {"\r", true}, {"\xff", true}, {"x, \"", false},
    };
    for (const auto &c : cases) {
        // Letters on both sides keep the tested character in the middle of the string: "{" becomes
        // "x{y".
        const std::string value = "x" + c.inside + "y";
        const bool refused = !client::dialect_problem(value).empty();
        EXPECT_EQ(refused, !c.carried) << "value: " << value;
        // Written without the builder's check, as a naive client would.
        const std::string naive = "{\"a\": \"" + value + "\", \"b\": 1}";
        std::vector<ReadMember> read;
        // A failed parse, a wrong member count and a changed key or value all count as a misread.
        // The order matters: the size is checked before read is indexed.
        const bool exact = server_reads(naive, read) && read.size() == 2 && read[0].value == value &&
                           read[1].key == "b" && read[1].value == "1";
        EXPECT_EQ(exact, c.carried) << "value: " << value;
    }
    // "]" alone reads back in a string, but ends an array early.
    std::vector<ReadMember> read;
    // The parse succeeds here, so the damage is a silently wrong value, not an error.
    ASSERT_TRUE(server_reads("{\"t\": [\"a]b\", 2], \"b\": 1}", read));
    EXPECT_NE(read[0].value, "[\"a]b\", 2]");
    EXPECT_FALSE(client::dialect_problem("a]b").empty());
    // The explicit length 3 keeps the NUL in the string; built from the literal alone it would be
    // just "a". The parser takes a C string, so text with a NUL would end there.
    EXPECT_FALSE(client::dialect_problem(std::string("a\0b", 3)).empty());
}

TEST(ClientObject, RefusalsLeaveTheObjectUnchangedAndSayWhy) {
    Object nested;
    // An object holding an object is valid by itself; it becomes a refusal only when it is added
    // to another object, one level deeper.
    ASSERT_TRUE(nested.add_object("deeper", Object()));
    Array bad_items;
    EXPECT_FALSE(bad_items.add_string("a\"b"));
    EXPECT_FALSE(bad_items.add_number(NAN));
    EXPECT_EQ(bad_items.size(), 0u);
    // The quote was refused before NAN, and the first reason is the one kept. Array elements have
    // no key, so the message names none.
    EXPECT_EQ(bad_items.error(), "array string holds a double quote");
    Object bad_inner;
    // The refused member is not in bad_inner, but its error is, and that is enough for add_object
    // to refuse the whole object below.
    EXPECT_FALSE(bad_inner.add_string("k", "}"));

    struct Case {
        const char *label;
        // Makes one call that must be refused, on an object that already holds "username".
        std::function<bool(Object &)> add;
        std::string error;
    };
    // A key is refused when it is a prefix of an earlier one: "user" is the first four letters of
    // "username", an equal key is its own prefix, and the empty key is a prefix of any key.
    const std::vector<Case> cases = {
        {"quote in a value", [](Object &o) { return o.add_string("v", "say \"hi\""); },
         "value of 'v' holds a double quote"},
        {"bracket in a key", [](Object &o) { return o.add_integer("a[0]", 1); },
         "key 'a[0]' holds the bracket ["},
        {"quote in a key", [](Object &o) { return o.add_boolean("a\"", true); },
         "key 'a\"' holds a double quote"},
        {"prefix of an earlier key", [](Object &o) { return o.add_integer("user", 2); },
         "key 'user' would be read as the earlier key 'username'"},
        {"same key again", [](Object &o) { return o.add_integer("username", 2); },
         "key 'username' would be read as the earlier key 'username'"},
        {"empty key after others", [](Object &o) { return o.add_integer("", 2); },
         "key '' would be read as the earlier key 'username'"},
        {"infinity", [](Object &o) { return o.add_number("n", INFINITY); },
         "value of 'n' is not finite"},
        {"not a number", [](Object &o) { return o.add_number("n", NAN); },
         "value of 'n' is not finite"},
        {"object in the inner object", [&](Object &o) { return o.add_object("o", nested); },
         "object of 'o' holds an object"},
        {"inner object with a refusal", [&](Object &o) { return o.add_object("o", bad_inner); },
         "object of 'o': value of 'k' holds the bracket }"},
        {"array with a refusal", [&](Object &o) { return o.add_array("t", bad_items); },
         "array of 't': array string holds a double quote"},
    };
    // Each case gets a fresh object, since an error from an earlier case would stay and hide the
    // new one.
    for (const auto &c : cases) {
        Object object;
        ASSERT_TRUE(object.add_string("username", "kiwi"));
        const std::string before = object.text();
        EXPECT_FALSE(c.add(object)) << c.label;
        EXPECT_EQ(object.text(), before) << c.label;
        EXPECT_EQ(object.error(), c.error) << c.label;
        // The first refusal stays, and later valid members still go in.
        EXPECT_TRUE(object.add_integer("zz", 1)) << c.label;
        // A successful add does not clear the error, so a caller can chain adds and check error()
        // once at the end.
        EXPECT_EQ(object.error(), c.error) << c.label;
    }
    // A longer key after a shorter one is found under its own name.
    Object order;
    // The reverse of the refused order above: "username" is not a prefix of "user", so both go in.
    EXPECT_TRUE(order.add_string("user", "a"));
    EXPECT_TRUE(order.add_string("username", "b"));
    EXPECT_EQ(order.text(), "{\"user\": \"a\", \"username\": \"b\"}");
    EXPECT_EQ(Object().text(), "{}");
}

}  // namespace
}  // namespace crateclashers
