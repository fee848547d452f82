/*
 * Checks the text that Value writes by giving it to three readers: the client's parse_value,
 * Python's json and the server's Params. One table of values feeds the first two, and same walks
 * the value sent and the value read side by side, comparing keys and scalars through their written
 * text. The server's reader gets an object of its own, with one level of nesting and no null. A
 * few exact texts are checked as well, picked from the table by position.
 */
#include "crateclashers/json/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "crateclashers/client/value.hpp"
#include "crateclashers/json/params.hpp"
#include "support/capture.hpp"
#include "support/tools_process.hpp"

namespace crateclashers {
namespace {

using ReadBack = client::Value;
using client::ValueKind;

// True when what a standard reader made of the text is the value given.
::testing::AssertionResult same(const Value &sent, const ReadBack &read) {
    // Built from the part being compared at this depth, so a mismatch deep in a nested value
    // reports the innermost part and not the whole text.
    const auto fail = [&](const std::string &why) {
        return ::testing::AssertionFailure() << why << " in " << sent.text();
    };
    switch (sent.kind()) {
        case Value::Kind::kNull:
            return read.kind == ValueKind::kNull ? ::testing::AssertionSuccess() : fail("not null");
        case Value::Kind::kBoolean:
        case Value::Kind::kInteger:
        case Value::Kind::kUnsigned:
        case Value::Kind::kNumber:
        case Value::Kind::kString:
            // Scalars: the reader's text of a number is the one written, so
            // the same text must come out again from the value read.
            if (read.kind == ValueKind::kString) {
                // The string read is written again instead of being compared byte by byte.
                // Ill-formed input bytes have become U+FFFD by now, and writing both sides brings
                // them to the same form.
                Value again(read.text);
                return again.text() == sent.text() ? ::testing::AssertionSuccess()
                                                   : fail("string " + read.text);
            }
            // Doubles are compared by value and not by spelling: Python writes
            // 1.7976931348623157e+308 with a plus sign, and any spelling that reads as the same
            // double gives the same text again.
            if (read.kind == ValueKind::kNumber && sent.kind() == Value::Kind::kNumber) {
                Value again(read.number);
                return again.text() == sent.text() ? ::testing::AssertionSuccess()
                                                   : fail("number " + read.text);
            }
            // Integers are compared by their digits. Going through a double would turn UINT64_MAX,
            // 18446744073709551615, into 18446744073709551616 and hide lost precision.
            if (read.kind == ValueKind::kNumber)
                return read.text == sent.text() ? ::testing::AssertionSuccess() : fail(read.text);
            if (read.kind == ValueKind::kBoolean)
                return Value(read.boolean).text() == sent.text() ? ::testing::AssertionSuccess()
                                                                 : fail("boolean");
            return fail("other kind");
        case Value::Kind::kArray:
            // The sizes must agree before the loop, which indexes the sent items by the positions
            // of the read ones.
            if (read.kind != ValueKind::kArray || read.items.size() != sent.items().size())
                return fail("array");
            for (size_t i = 0; i < read.items.size(); ++i) {
                if (auto r = same(sent.items()[i], read.items[i]); !r)
                    return r;
            }
            return ::testing::AssertionSuccess();
        case Value::Kind::kObject:
            if (read.kind != ValueKind::kObject || read.members.size() != sent.members().size())
                return fail("object");
            for (size_t i = 0; i < read.members.size(); ++i) {
                // Members are compared by position, so their order has to survive as well. Keys
                // are written again for the same reason as strings.
                if (Value(read.members[i].key).text() != Value(sent.members()[i].first).text())
                    return fail("key " + read.members[i].key);
                if (auto r = same(sent.members()[i].second, read.members[i].value); !r)
                    return r;
            }
            return ::testing::AssertionSuccess();
    }
    // Each case above returns, so this is reached only for a kind that the switch does not list.
    return fail("kind");
}

// Values of every kind, with what JSON writers get wrong: quotes,
// backslashes, control characters, non-ASCII and ill-formed UTF-8, the
// limits of 64-bit integers and doubles, and nesting.
std::vector<Value> value_cases() {
    // Positions matter: the first test below picks entries 0, 3 and 6 by index, so a value
    // inserted before them shifts what it checks. The explicit length in "nul" keeps the zero byte
    // inside the string, where a plain literal would end.
    return {
        {{"say", "\"hi\"\\ now"}},
        {{"ctl", "a\x01\b\f\n\r\t\x1fz"}, {"nul", std::string("a\0b", 3)}},
        {{"utf8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xae"}},
        {{"bad utf8", "\xff\xc3("}},
        {{"big", INT64_MAX}, {"small", INT64_MIN}, {"u", UINT64_MAX}, {"n", 123456789}},
        {{"pi", 3.141592653589793},
         {"tiny", 5e-324},
         {"huge", 1.7976931348623157e308},
         {"third", 1.0 / 3},
         {"neg", -0.1},
         {"whole", 2.0}},
        {{"inf", std::numeric_limits<double>::infinity()}, {"nan", std::nan("")}},
        {{"list", Value::array({1, "two", 3.5, true, nullptr, Value::array({Value::array()})})}},
        {{"nested", {{"a", {{"b", {{"c", Value::array({1})}}}}}}}, {"empty", Value::object()}},
        {{"{[\"]}", "}]"}},
        Value::object(),
    };
}

TEST(ValueText, EveryValueReadsBackExactlyWithAStandardReader) {
    const std::vector<Value> cases = value_cases();
    for (const Value &value : cases) {
        const std::string text = value.text();
        SCOPED_TRACE(text);
        ReadBack read;
        std::string reason;
        ASSERT_TRUE(client::parse_value(text, read, &reason)) << reason;
        EXPECT_TRUE(same(value, read));
    }
    // Values JSON cannot carry are written as null; bad UTF-8 becomes U+FFFD.
    EXPECT_EQ(cases[6].text(), R"({"inf": null, "nan": null})");
    // Two replacements are expected: 0xff cannot start a character, and 0xc3 needs a continuation
    // byte that "(" is not. The "(" itself is kept.
    EXPECT_EQ(cases[3].text(), "{\"bad utf8\": \"\xef\xbf\xbd\xef\xbf\xbd(\"}");
    EXPECT_EQ(cases[0].text(), R"({"say": "\"hi\"\\ now"})");
    EXPECT_EQ(Value(123456789).text(), "123456789");
    // The short form is expected, not 0.10000000000000001, which reads back as the same double.
    EXPECT_EQ(Value(0.1).text(), "0.1");
}

// Python's json reads every text; what it writes again of what it read is
// read back by the client's reader as the value that was given.
TEST(ValueText, PythonsJsonReadsEveryValueAsItWasGiven) {
    if (std::string(CRATECLASHERS_PYTHON).empty())
        GTEST_SKIP() << "no Python interpreter was found by the build";
    const std::vector<Value> cases = value_cases();
    testing::TempDir files;
    const std::string path = files.path() + "/values";
    {
        std::ofstream out(path, std::ios::binary);
        // One value fills exactly one line, because a newline inside a string is written as an
        // escape. The script and the reading loop below both rely on this.
        for (const Value &value : cases)
            out << value.text() << "\n";
    }
    const char *script =
        "import json, sys\n"
        "for line in open(sys.argv[1], encoding='utf-8'):\n"
        "    print(json.dumps(json.loads(line)))\n";
    const auto result = testing::run_program(CRATECLASHERS_PYTHON, {"-c", script, path});
    ASSERT_EQ(result.status, 0) << result.err;
    std::istringstream lines(result.out);
    std::string line;
    for (const Value &value : cases) {
        ASSERT_TRUE(std::getline(lines, line)) << value.text();
        ReadBack read;
        ASSERT_TRUE(client::parse_value(line, read)) << line;
        EXPECT_TRUE(same(value, read)) << line;
    }
}

TEST(ValueText, FlatObjectsOfPlainTextsReadBackWithTheServersReader) {
    Value value{{"name", "walrus"}, {"big", INT64_MAX}, {"neg", -7},
                {"frac", 25.698},   {"flag", false},    {"list", Value::array({1, 2, "a"})}};
    // Setting "neg" again must replace -7 in place. The first member of a key wins in Params, so
    // an appended second "neg" would still read as -7, and there would be eight keys instead of
    // the seven checked below.
    value.set("inner", Value{{"x", 1}, {"y", "z"}}).set("neg", -8);
    const std::optional<Params> params = Params::parse(value.text());
    ASSERT_TRUE(params) << value.text();
    EXPECT_EQ(params->string("name"), "walrus");
    EXPECT_EQ(params->integer("big"), INT64_MAX);
    EXPECT_EQ(params->integer("neg"), -8);
    EXPECT_EQ(params->number("frac"), 25.698);
    EXPECT_EQ(params->boolean("flag"), false);
    ASSERT_TRUE(params->items("list"));
    EXPECT_EQ(params->items("list")->at(2).string(), "a");
    ASSERT_TRUE(params->object("inner"));
    EXPECT_EQ(params->object("inner")->string("y"), "z");
    EXPECT_EQ(params->keys().size(), 7u);
}

}  // namespace
}  // namespace crateclashers
