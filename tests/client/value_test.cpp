// The reader of replies and notifications: standard JSON, escapes decoded.
#include "crateclashers/client/value.hpp"

#include <gtest/gtest.h>

#include <string>

namespace crateclashers {
namespace {

using client::parse_value;
using client::Value;
using client::ValueKind;

// Feeds JSON texts to parse_value and checks the tree of Value nodes it fills, or its refusal.
// Object entries are reached through find or members, array elements through items, and scalars
// through number, text or boolean. The string tests pair each JSON literal with the exact bytes
// its text must hold. The last test expects false and a filled reason for input that breaks the
// grammar.
TEST(ClientValue, ReadsWhatServersWrite) {
    Value value;
    ASSERT_TRUE(parse_value("{\"count\": 3, \"maps\": [\"islands\", \"canyon\"], \"ok\": true, "
                            "\"obj\": {\"x\": -1.5e2, \"none\": null}}",
                            value));
    ASSERT_EQ(value.kind, ValueKind::kObject);
    ASSERT_EQ(value.members.size(), 4u);
    EXPECT_EQ(value.find("count")->number, 3);
    EXPECT_EQ(value.find("count")->text, "3");
    const Value *maps = value.find("maps");
    // ASSERT rather than EXPECT: the test must end here on a null result, since the next lines
    // dereference maps.
    ASSERT_NE(maps, nullptr);
    ASSERT_EQ(maps->items.size(), 2u);
    EXPECT_EQ(maps->items[1].text, "canyon");
    EXPECT_TRUE(value.find("ok")->boolean);
    // -1.5e2 is -1.5 times 100, and -150 is exact in floating point, so plain equality holds.
    EXPECT_EQ(value.find("obj")->find("x")->number, -150);
    EXPECT_EQ(value.find("obj")->find("none")->kind, ValueKind::kNull);
    // Keys match exactly, not by prefix.
    EXPECT_EQ(value.find("coun"), nullptr);
    // Looking up a key in a number gives null, as a missing key does.
    EXPECT_EQ(value.find("count")->find("x"), nullptr);
}

TEST(ClientValue, StringEscapesAreDecoded) {
    struct Case {
        std::string json;
        std::string text;
    };
    // Raw literals keep the backslashes for the parser to decode. The pair d83d, de00 gives
    // 0x10000 + (0x3d << 10) + 0x200 = U+1F600, the four bytes f0 9f 98 80.
    const Case cases[] = {
        {R"("a\"b")", "a\"b"},
        {R"("back\\slash\/")", "back\\slash/"},
        {R"("\n\t\r\b\f")", "\n\t\r\b\f"},
        {R"("\u00e9\u20ac")", "\xc3\xa9\xe2\x82\xac"},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {"\"\xc3\xa9 raw\"", "\xc3\xa9 raw"},
    };
    for (const auto &c : cases) {
        Value value;
        ASSERT_TRUE(parse_value(c.json, value)) << c.json;
        EXPECT_EQ(value.kind, ValueKind::kString) << c.json;
        EXPECT_EQ(value.text, c.text) << c.json;
    }
}

// What cannot be read as a character reads as U+FFFD: the strings that come
// out are always valid UTF-8.
TEST(ClientValue, StringsAreAlwaysValidUtf8) {
    const std::string R = "\xef\xbf\xbd";  // U+FFFD
    struct Case {
        std::string json;
        std::string text;
    };
    // An unpaired high surrogate must not consume the escape after it: d800, d83d, de00 gives one
    // replacement, then the character of the last two. The literal after "a\x80" is split because
    // a hex escape would otherwise take the b as another digit.
    const Case cases[] = {
        // Lone surrogates in escapes.
        {R"("\ud800")", R},
        {R"("\udfff")", R},
        {R"("\ud83dx")", R + "x"},
        {R"("\ud800\u0041")", R + "A"},
        {R"("\ud800\ud83d\ude00")", R + "\xf0\x9f\x98\x80"},
        {R"("\ude00\ud83d")", R + R},
        {R"("\ud7ff\ue000")", "\xed\x9f\xbf\xee\x80\x80"},
        // Raw bytes: one U+FFFD for each longest start of a character.
        {"\"\xff\"", R},
        {std::string("\"a\x80") + "b\"", "a" + R + "b"},
        {"\"\xc3\"", R},
        {"\"\xe2\x82\"", R},
        {"\"\xe2\x82x\"", R + "x"},
        {"\"\xf0\x9f\x98\"", R},
        {"\"\xc0\xaf\"", R + R},                  // overlong
        {"\"\xe0\x80\xaf\"", R + R + R},          // overlong
        {"\"\xed\xa0\x80\"", R + R + R},          // an encoded surrogate
        {"\"\xf4\x90\x80\x80\"", R + R + R + R},  // beyond U+10FFFF
        {"\"\xf5\xc3\xa9\"", R + "\xc3\xa9"},
        // Valid text, up to the last code point, passes unchanged.
        {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\x7f\"",
         "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\x7f"},
    };
    for (const auto &c : cases) {
        Value value;
        ASSERT_TRUE(parse_value(c.json, value)) << c.json;
        EXPECT_EQ(value.kind, ValueKind::kString) << c.json;
        EXPECT_EQ(value.text, c.text) << c.json;

        Value object;
        // c.json carries its own quotes, so it serves as a key unchanged, and keys must decode
        // just as values do.
        ASSERT_TRUE(parse_value("{" + c.json + ": 1}", object)) << c.json;
        ASSERT_EQ(object.members.size(), 1u) << c.json;
        EXPECT_EQ(object.members[0].key, c.text) << "key " << c.json;
    }
}

TEST(ClientValue, MalformedTextsAreRefusedWithAReason) {
    const std::string cases[] = {
        "",           "{",          "{\"a\" 1}",     "{\"a\": }",   "{\"a\": 1,}", "[1 2]",
        "\"open",     "\"a\nb\"",   "\"\\x\"",       "\"\\u12\"",   "01",          "1.",
        "-",          "1e",         "tru",           "nul",         "{} {}",       "{\"a\":1}x",
        std::string(100, '['),
    };
    for (const auto &text : cases) {
        Value value;
        // Fresh for each case, so a reason left by an earlier one cannot satisfy the check below.
        std::string reason;
        EXPECT_FALSE(parse_value(text, value, &reason)) << text;
        EXPECT_FALSE(reason.empty()) << text;
    }
}

}  // namespace
}  // namespace crateclashers
