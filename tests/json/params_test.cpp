/*
 * Checks what a parsed parameter text gives back through its typed accessors. A table of one-key
 * questions runs integer, number, boolean and string over the same value, so each row also shows
 * which accessors refuse it. Nested objects and arrays are then opened and their parts asked in
 * the same way, and the last test covers texts for which parse itself gives nothing.
 */
#include "crateclashers/json/params.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace crateclashers {
namespace {

// What each accessor gives for one key of one text; nullopt where the
// accessor refuses.
struct AccessorCase {
    const char *text;
    const char *key;
    // A whole value counts as an integer however it is spelled: 4.0 gives 4 and 1.5e3 gives 1500.
    // 9223372036854775808 is one past INT64_MAX, so it is refused here while number still takes
    // it.
    std::optional<std::int64_t> integer;
    std::optional<double> number;
    std::optional<bool> boolean;
    std::optional<std::string> string;
};

TEST(Params, AccessorsTakeExactKeysAndRefuseWhatTheyCannotCarry) {
    // Typed empties for the table: a column holding one expects a refusal, which is not the same
    // as an expected 0, false or empty string.
    const std::optional<std::int64_t> no_int;
    const std::optional<double> no_number;
    const std::optional<bool> no_flag;
    const std::optional<std::string> no_text;
    const AccessorCase cases[] = {
        // Prefixes and missing keys find nothing.
        {R"({"username": "kiwi", "user": "ana"})", "user", no_int, no_number, no_flag, "ana"},
        {R"({"username": "kiwi"})", "user", no_int, no_number, no_flag, no_text},
        {R"({"username": "kiwi"})", "", no_int, no_number, no_flag, no_text},
        {R"({"a": 1})", "ab", no_int, no_number, no_flag, no_text},
        // Integers: exact over the 64-bit range, a real -1, overflow refused.
        {R"({"x": -1})", "x", -1, -1.0, no_flag, no_text},
        {R"({"x": 3000000000})", "x", 3000000000LL, 3e9, no_flag, no_text},
        {R"({"x": 9223372036854775807})", "x", INT64_MAX, 9223372036854775807.0, no_flag, no_text},
        {R"({"x": -9223372036854775808})", "x", INT64_MIN, -9223372036854775808.0, no_flag,
         no_text},
        {R"({"x": 9223372036854775808})", "x", no_int, 9223372036854775808.0, no_flag, no_text},
        // Fractions: refused as integers, exact as doubles.
        {R"({"x": 1.9})", "x", no_int, 1.9, no_flag, no_text},
        {R"({"x": -0.5})", "x", no_int, -0.5, no_flag, no_text},
        {R"({"x": 4.0})", "x", 4, 4.0, no_flag, no_text},
        {R"({"x": 1.5e3})", "x", 1500, 1500.0, no_flag, no_text},
        {R"({"x": 1e300})", "x", no_int, 1e300, no_flag, no_text},
        {R"({"x": 1e999})", "x", no_int, no_number, no_flag, no_text},
        {R"({"x": -})", "x", no_int, no_number, no_flag, no_text},
        // Other kinds are absent for the wrong accessor.
        {R"({"x": "27"})", "x", no_int, no_number, no_flag, "27"},
        {R"({"x": true})", "x", no_int, no_number, true, no_text},
        {R"({"x": false})", "x", no_int, no_number, false, no_text},
        {R"({"x": test})", "x", no_int, no_number, no_flag, no_text},
        {R"({"x": [1, 2]})", "x", no_int, no_number, no_flag, no_text},
        {R"({"x": ""})", "x", no_int, no_number, no_flag, ""},
        // The first member of a key wins.
        {R"({"x": "a", "x": 2})", "x", no_int, no_number, no_flag, "a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " key " + c.key);
        const std::optional<Params> params = Params::parse(c.text);
        // The lines below dereference the optional, so a refused text has to stop the test here.
        ASSERT_TRUE(params);
        EXPECT_EQ(params->integer(c.key), c.integer);
        EXPECT_EQ(params->number(c.key), c.number);
        EXPECT_EQ(params->boolean(c.key), c.boolean);
        EXPECT_EQ(params->string(c.key), c.string);
        // has must agree with raw in every row, also for values that no typed accessor takes, such
        // as [1, 2] or a lone minus.
        EXPECT_EQ(params->has(c.key), params->raw(c.key).has_value());
    }
}

TEST(Params, NestedObjectsAndArrayItems) {
    // The text stops inside the object of "bad", and the array of "cut" has no closing bracket.
    // parse still accepts it; the damage shows when those two keys are asked for.
    const std::optional<Params> params =
        Params::parse(R"({"pos": {"x": -3, "y": 7}, "tab": [1, -2.5, "a, b", true], "none": [], )"
                      R"("deep": [1, [2, 3], 4], "cut": [1, 2, "bad": {"a": 1)");
    ASSERT_TRUE(params);
    const std::optional<Params> pos = params->object("pos");
    ASSERT_TRUE(pos);
    EXPECT_EQ(pos->integer("x"), -3);
    EXPECT_EQ(pos->integer("y"), 7);
    EXPECT_EQ(pos->raw(), R"({"x": -3, "y": 7})");
    EXPECT_FALSE(params->object("tab"));
    EXPECT_FALSE(params->object("po"));

    const auto tab = params->items("tab");
    ASSERT_TRUE(tab);
    // The comma inside "a, b" does not split the string, so there are four items and not five.
    ASSERT_EQ(tab->size(), 4u);
    EXPECT_EQ((*tab)[0].integer(), 1);
    EXPECT_EQ((*tab)[1].integer(), std::nullopt);
    EXPECT_EQ((*tab)[1].number(), -2.5);
    EXPECT_EQ((*tab)[2].string(), "a, b");
    EXPECT_EQ((*tab)[2].integer(), std::nullopt);
    EXPECT_EQ((*tab)[3].boolean(), true);
    // An empty array is present with no items, unlike the empty optional of a refused one.
    ASSERT_TRUE(params->items("none"));
    EXPECT_TRUE(params->items("none")->empty());
    // The reader ends an array at its first closing bracket: refused, not cut.
    EXPECT_FALSE(params->items("deep"));
    EXPECT_FALSE(params->items("cut"));
    EXPECT_FALSE(params->items("pos"));
    EXPECT_FALSE(params->object("bad"));
    EXPECT_EQ(params->keys().front(), "pos");
}

TEST(Params, TextsTheReaderRefusesGiveNothing) {
    // Refused are a null value, members written without spaces after the colon and comma, and a
    // string with no closing quote.
    for (const char *text : {R"({"a": null})", R"({"a":1,"b":2})", R"({"a": "x)"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Params::parse(text));
    }
    const Params empty;
    EXPECT_EQ(empty.integer("a"), std::nullopt);
    EXPECT_TRUE(empty.raw().empty());
}

}  // namespace
}  // namespace crateclashers
