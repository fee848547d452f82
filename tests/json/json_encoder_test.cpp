/*
 * Checks the JSON builder by filling it through the add functions, encoding it and comparing the
 * text byte for byte with a literal, often along with the running length. Each add appends one
 * fragment to a doubly linked list, and encoding joins the fragments with a comma and a space
 * between braces, leaving the list unchanged. The tests hold their builders in a guard that cleans
 * them at scope exit, yet some also clean or alter the list midway. The last test sends a built
 * text through the parser, tying both halves of the format together.
 */
#include "crateclashers/json/json_encoder.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "crateclashers/json/json_parser.hpp"
#include "support/heap_text.hpp"

namespace crateclashers {
namespace {

using testing::take;

// A builder that is set up on construction and cleaned on destruction.
struct Builder {
    Builder() { ini_encoder(&e); }
    // Runs even when the test has already cleaned e, so cleaning a builder twice has to be
    // harmless.
    ~Builder() { clean_json_encoder(&e); }
    std::string text() const { return take(json_encode(&e)); }
    JsonEncoder e;
};

// The text add_six_members must produce, 91 bytes: the fragments take 16, 11, 10, 12, 13 and 17,
// the five separators 10 and the braces 2. The line break in the last value is a raw byte.
const char kSixMembers[] =
    "{\"name\": \"walrus\", \"nb\": 25.69, \"int\": 846, \"aze\": \"rty\", \"bool\": false, "
    "\"test\": \"aze\nrty\"}";

void add_six_members(JsonEncoder *e) {
    add_string(e, "name", "walrus");
    add_number(e, "nb", 25.698, 2);
    add_integer(e, "int", 846);
    add_string(e, "aze", "rty");
    add_boolean(e, "bool", 0);
    // add_value takes the whole member ready-made, key, colon and quotes included.
    add_value(e, "\"test\": \"aze\nrty\"");
}

TEST(JsonEncoder, EmptyBuilderEncodesToBraces) {
    Builder b;
    // An unused builder counts 0 although its text has two bytes, so the braces enter the total
    // with the first member.
    EXPECT_EQ(b.e.length, 0);
    EXPECT_EQ(b.e.head, nullptr);
    EXPECT_EQ(b.e.tail, nullptr);
    EXPECT_EQ(b.text(), "{}");

    Builder outer;
    add_object(&outer.e, "key", b.e);
    EXPECT_EQ(outer.text(), "{\"key\": {}}");
    EXPECT_EQ(outer.e.length, static_cast<int>(strlen("{\"key\": {}}")));
}

TEST(JsonEncoder, EachAddWritesItsFragment) {
    // Each row applies its add to a fresh builder. Numbers are cut, not rounded, after passing
    // through single precision: 27.8 becomes about 27.799999, so two digits give 27.79. Any
    // nonzero flag is true, and add_array stores its text as a quoted string.
    struct Case {
        const char *name;
        void (*add)(JsonEncoder *);
        const char *text;
    } cases[] = {
        {"string", [](JsonEncoder *e) { add_string(e, "name", "walrus"); },
         "{\"name\": \"walrus\"}"},
        {"integer 0", [](JsonEncoder *e) { add_integer(e, "k", 0); }, "{\"k\": 0}"},
        {"integer min", [](JsonEncoder *e) { add_integer(e, "k", INT_MIN); },
         "{\"k\": -2147483648}"},
        {"integer max", [](JsonEncoder *e) { add_integer(e, "k", INT_MAX); },
         "{\"k\": 2147483647}"},
        {"boolean 2", [](JsonEncoder *e) { add_boolean(e, "k", 2); }, "{\"k\": true}"},
        {"boolean -1", [](JsonEncoder *e) { add_boolean(e, "k", -1); }, "{\"k\": true}"},
        {"boolean 0", [](JsonEncoder *e) { add_boolean(e, "k", 0); }, "{\"k\": false}"},
        {"array", [](JsonEncoder *e) { add_array(e, "tab", "[1, 2]"); }, "{\"tab\": \"[1, 2]\"}"},
        {"quote unescaped", [](JsonEncoder *e) { add_string(e, "k", "a\"b"); },
         "{\"k\": \"a\"b\"}"},
        {"value verbatim", [](JsonEncoder *e) { add_value(e, "anything, {at} all"); },
         "{anything, {at} all}"},
        {"empty key and value", [](JsonEncoder *e) { add_string(e, "", ""); }, "{\"\": \"\"}"},
        {"number cut", [](JsonEncoder *e) { add_number(e, "nb", 25.698, 2); }, "{\"nb\": 25.69}"},
        {"number single precision", [](JsonEncoder *e) { add_number(e, "nb", 27.8, 2); },
         "{\"nb\": 27.79}"},
        {"number no point", [](JsonEncoder *e) { add_number(e, "nb", 3.7, 0); }, "{\"nb\": 3}"},
        {"number negative", [](JsonEncoder *e) { add_number(e, "nb", -0.5, 1); }, "{\"nb\": -0.5}"},
        {"two members", [](JsonEncoder *e) { add_integer(e, "a", 1), add_integer(e, "b", 2); },
         "{\"a\": 1, \"b\": 2}"},
    };
    for (const auto &c : cases) {
        Builder b;
        c.add(&b.e);
        EXPECT_EQ(b.text(), c.text) << c.name;
        // The total covers separators and braces too: the row with two members gives 6 + 2 + 6 + 2
        // = 16.
        EXPECT_EQ(b.e.length, static_cast<int>(strlen(c.text))) << c.name;
    }
}

TEST(JsonEncoder, NumbersOutsideTheFloatRangeStillGiveNumberTexts) {
    // Two rows below store only a pointer to this buffer, so it must be filled before the loop
    // reads them.
    char saturated[32];
    // What the number formatting documents for an infinity.
    {
        Builder b;
        add_number(&b.e, "k", std::numeric_limits<double>::infinity(), 2);
        snprintf(saturated, sizeof saturated, "{\"k\": %d.00}", INT_MAX);
        EXPECT_EQ(b.text(), saturated);
    }
    struct Case {
        double value;
        const char *text;
    } cases[] = {
        {1e300, saturated},
        {std::numeric_limits<double>::max(), saturated},
        {std::nan(""), "{\"k\": 0.00}"},
    };
    for (const auto &c : cases) {
        Builder b;
        add_number(&b.e, "k", c.value, 2);
        EXPECT_EQ(b.text(), c.text) << c.value;
    }
    Builder negative;
    add_number(&negative.e, "k", -1e300, 2);
    // Seven bytes reach just past the minus sign; the digits after it are left open.
    EXPECT_EQ(negative.text().substr(0, 7), "{\"k\": -");
}

TEST(JsonEncoder, SampleObjectsAreByteExact) {
    Builder inner;
    add_six_members(&inner.e);
    EXPECT_EQ(inner.e.length, 91);
    EXPECT_EQ(inner.text(), kSixMembers);
    EXPECT_EQ(strlen(kSixMembers), 91u);

    Builder outer;
    add_integer(&outer.e, "vie", 42);
    add_object(&outer.e, "obj", inner.e);
    const std::string expected = std::string("{\"vie\": 42, \"obj\": ") + kSixMembers + "}";
    // 9 bytes for vie, 2 for the separator, 7 + 91 for obj and 2 for the braces.
    EXPECT_EQ(outer.e.length, 111);
    EXPECT_EQ(outer.text(), expected);
    EXPECT_EQ(expected.size(), 111u);

    // The inner builder is only read, and the outer one keeps its own text.
    EXPECT_EQ(inner.text(), kSixMembers);
    // Cleaning the inner builder first shows that outer holds its own copy of the text, not
    // pointers into the inner nodes.
    clean_json_encoder(&inner.e);
    EXPECT_EQ(outer.text(), expected);
    EXPECT_EQ(outer.text(), expected);  // encoding changes nothing
}

TEST(JsonEncoder, ListLinksBothWaysInOrder) {
    Builder b;
    add_integer(&b.e, "a", 1);
    add_integer(&b.e, "b", 2);
    add_integer(&b.e, "c", 3);
    ASSERT_NE(b.e.head, nullptr);
    EXPECT_EQ(b.e.head->prev, nullptr);
    EXPECT_STREQ(b.e.head->fragment, "\"a\": 1");
    EXPECT_STREQ(b.e.head->next->fragment, "\"b\": 2");
    EXPECT_EQ(b.e.head->next->next, b.e.tail);
    EXPECT_EQ(b.e.tail->prev, b.e.head->next);
    EXPECT_EQ(b.e.tail->next, nullptr);
}

TEST(JsonEncoder, AddsCopyTheirArguments) {
    Builder b;
    char key[] = "key";
    char value[] = "value";
    add_string(&b.e, key, value);
    // A fragment that kept pointers to these arrays would show the change in the text.
    key[0] = 'X';
    value[0] = 'X';
    EXPECT_EQ(b.text(), "{\"key\": \"value\"}");
}

TEST(JsonEncoder, CleanedBuilderIsEmptyAndReusable) {
    Builder b;
    clean_json_encoder(&b.e);
    EXPECT_EQ(b.e.head, nullptr);
    EXPECT_EQ(b.e.tail, nullptr);
    EXPECT_EQ(b.e.length, 0);

    add_six_members(&b.e);
    clean_json_encoder(&b.e);
    EXPECT_EQ(b.e.head, nullptr);
    EXPECT_EQ(b.e.length, 0);
    // No second ini_encoder call is needed: the clean leaves a list and a total that new adds can
    // start from.
    add_string(&b.e, "name", "walrus");
    EXPECT_EQ(b.e.length, 18);
    EXPECT_EQ(b.text(), "{\"name\": \"walrus\"}");
}

TEST(JsonEncoder, UncountedNodesStillEncodeWhole) {
    Builder b;
    add_integer(&b.e, "a", 1);
    // add_node links a fragment without raising length, which stays 8 while the list holds two
    // members. Encoding must therefore measure the fragments themselves; a buffer sized from
    // length would be too short.
    add_node(&b.e, "\"b\": \"a long member the total does not know of\"");
    EXPECT_EQ(b.e.length, static_cast<int>(strlen("{\"a\": 1}")));
    EXPECT_EQ(b.text(), "{\"a\": 1, \"b\": \"a long member the total does not know of\"}");

    Builder outer;
    add_object(&outer.e, "o", b.e);
    EXPECT_EQ(outer.text(),
              "{\"o\": {\"a\": 1, \"b\": \"a long member the total does not know of\"}}");

    // The fragment goes but the node stays linked, so the separator before it is still written.
    delete_node(b.e.tail);
    EXPECT_EQ(b.e.tail->fragment, nullptr);
    EXPECT_EQ(b.text(), "{\"a\": 1, }");
}

// The text written into a buffer is json_encode's, with its terminator, in
// a buffer of exactly its size; one byte less gives 0.
TEST(JsonEncoder, EncodeIntoABufferGivesTheSameTextOrNothing) {
    Builder empty, six, uncounted, deleted;
    add_six_members(&six.e);
    add_integer(&uncounted.e, "a", 1);
    add_node(&uncounted.e, "\"b\": \"a member the total does not know of\"");
    add_integer(&deleted.e, "a", 1);
    add_string(&deleted.e, "b", "gone");
    delete_node(deleted.e.tail);
    for (const Builder *b : {&empty, &six, &uncounted, &deleted}) {
        const std::string expected = b->text();
        SCOPED_TRACE(expected);
        std::string buffer(expected.size() + 1, 'x');
        // The returned size leaves out the terminator, so the buffer needs one byte more. 0 can
        // stand for failure because even an empty builder gives two bytes.
        EXPECT_EQ(json_encode_to(&b->e, buffer.data(), buffer.size()), expected.size());
        EXPECT_EQ(std::string(buffer.c_str()), expected);
        EXPECT_EQ(json_encode_to(&b->e, buffer.data(), buffer.size() - 1), 0U);
    }
    char none = 'x';
    EXPECT_EQ(json_encode_to(&six.e, &none, 0), 0U);
    EXPECT_EQ(none, 'x');
}

TEST(JsonEncoder, AddThatWouldOverflowTheTotalLeavesTheBuilderAsItWas) {
    Builder b;
    add_integer(&b.e, "a", 1);
    const int saved = b.e.length;
    // Set by hand to 4 below the limit: the new fragment alone takes 8 bytes, so the sum cannot
    // fit an int. The add has to find this out before it links a node, or head and tail would
    // differ.
    b.e.length = INT_MAX - 4;
    add_string(&b.e, "k", "v");
    EXPECT_EQ(b.e.length, INT_MAX - 4);
    EXPECT_EQ(b.e.head, b.e.tail);
    b.e.length = saved;
    EXPECT_EQ(b.text(), "{\"a\": 1}");
}

TEST(JsonEncoder, BuiltTextsParseBack) {
    Builder inner;
    add_six_members(&inner.e);
    Builder outer;
    add_integer(&outer.e, "vie", 42);
    add_object(&outer.e, "obj", inner.e);
    add_array(&outer.e, "tab", "[1, 2]");
    // -3.25 is exact in binary, so the cut at two digits loses nothing.
    add_number(&outer.e, "neg", -3.25, 2);
    add_boolean(&outer.e, "on", 1);

    const std::string text = outer.text();
    JsonParser p;
    ASSERT_EQ(json_parse(&p, text.c_str()), 0) << text;
    EXPECT_EQ(p.count, 5);
    EXPECT_EQ(get_integer(&p, "vie"), 42);
    EXPECT_EQ(get_type(&p, "tab"), JSON_STRING);
    EXPECT_EQ(take(get_value(&p, "tab")), "[1, 2]");
    EXPECT_DOUBLE_EQ(get_number(&p, "neg"), -3.25);
    EXPECT_EQ(get_boolean(&p, "on"), 1);
    JsonParser *obj = get_object(&p, "obj");
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->count, 6);
    EXPECT_EQ(take(get_value(obj, "test")), "aze\nrty");
    // get_object returns a heap record: its contents are cleaned first, then the record itself is
    // freed.
    clean_json_parser(obj);
    free(obj);
    clean_json_parser(&p);
}

}  // namespace
}  // namespace crateclashers
