/*
 * Checks the text helpers: integers and floats to text, reversal in place, trimming, and the
 * escaping of control bytes. The number converters and reverse write into the caller's buffer, so
 * int_text and float_text prepare one and turn it into a string. The trimming and escaping calls
 * return new text, which is compared through take. Most tests walk a table of inputs and exact
 * expected texts, where the edge cases are rows.
 */
#include "crateclashers/util/str.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "support/heap_text.hpp"

namespace crateclashers {
namespace {

using testing::take;

// Converts value through a buffer of its own and gives the text; the length that intToStr returned
// goes to written when that is not null.
std::string int_text(int value, int width, int *written = nullptr) {
    char buffer[64];
    // With the filler in place, a terminator that was never written shows as 'Z' at buffer[n]
    // instead of passing by luck.
    memset(buffer, 'Z', sizeof buffer);
    const int n = intToStr(value, buffer, width);
    if (written != nullptr)
        *written = n;
    EXPECT_EQ(buffer[n], '\0') << "value " << value;
    return buffer;
}

TEST(IntToStr, WidthIsAMinimumNeverALimit) {
    // The width counts digits only, so -42 at width 5 gives six characters, "-00042". Zero has no
    // digits of its own: width 0 leaves it empty and width 1 gives "0". INT_MIN is listed because
    // its magnitude, 2147483648, does not fit an int.
    struct Case {
        int value, width;
        const char *text;
    } cases[] = {
        {123, 2, "123"},
        {42, 5, "00042"},
        {0, 0, ""},
        {0, 3, "000"},
        {7, 3, "007"},
        {0, 1, "0"},
        {10, 0, "10"},
        {INT_MAX, 1, "2147483647"},
        {-42, 5, "-00042"},
        {-7, 0, "-7"},
        {INT_MIN, 1, "-2147483648"},
    };
    for (const auto &c : cases) {
        int n = -1;
        EXPECT_EQ(int_text(c.value, c.width, &n), c.text) << c.value << " width " << c.width;
        EXPECT_EQ(n, static_cast<int>(strlen(c.text))) << c.value << " width " << c.width;
    }
}

std::string float_text(float value, int precision) {
    char buffer[32];
    memset(buffer, 'Z', sizeof buffer);
    ftoa(buffer, precision, value);
    // The search is bounded by the buffer, so it can report a missing terminator without reading
    // past the end.
    EXPECT_NE(memchr(buffer, '\0', sizeof buffer), nullptr);
    return buffer;
}

TEST(Ftoa, CutsSinglePrecisionDigitsNeverRounds) {
    // The scaling is expected in single precision. 0.29f is slightly below 0.29, yet times 100 it
    // rounds to 29 and gives "0.29". The fraction of 27.8f, about 0.7999992, scales to 79.99992,
    // which a float can hold, and is cut to 79. In the last row the nearest float to the scaled
    // value is 999999936.
    struct Case {
        float value;
        int precision;
        const char *text;
    } cases[] = {
        {25.698f, 2, "25.69"},
        {3.0f, 2, "3.00"},
        {0.5f, 2, "0.50"},
        {0.29f, 2, "0.29"},
        {0.57f, 2, "0.57"},
        {12.34f, 2, "12.34"},
        {27.8f, 2, "27.79"},
        {1.005f, 2, "1.00"},
        {0.05f, 2, "0.05"},
        {0.0f, 2, "0.00"},
        {3.7f, 0, "3"},
        {0.7f, 0, "0"},
        {1.0625f, 3, "1.062"},
        {27.8f, 1, "27.7"},
        {123456.0f, 3, "123456.000"},
        {0.999999940f, 9, "0.999999936"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(float_text(c.value, c.precision), c.text)
            << c.value << " precision " << c.precision;
    }
}

TEST(Ftoa, NegativeValuesGiveMinusThenMagnitude) {
    EXPECT_EQ(float_text(-2.5f, 2), "-2.50");
    // The whole part is 0 and cannot carry a sign, so the minus has to be written separately.
    // Negative zero, below, gets none.
    EXPECT_EQ(float_text(-0.5f, 2), "-0.50");
    EXPECT_EQ(float_text(-25.698f, 2), "-25.69");
    EXPECT_EQ(float_text(-0.0f, 2), "0.00");
    EXPECT_EQ(float_text(-3.7f, 0), "-3");
}

TEST(Ftoa, PrecisionIsClampedToZeroThroughNine) {
    // -3 acts as 0, which leaves out the point as well, and 12 acts as 9, so nine decimals follow.
    EXPECT_EQ(float_text(1.5f, -3), "1");
    EXPECT_EQ(float_text(0.25f, 12), "0.250000000");
}

TEST(Ftoa, UnrepresentableValuesStillGiveANumberText) {
    // NaN reads as zero, and values too large for an int stop at 2147483647. The limit applies to
    // the magnitude, so the negative end is -2147483647 and not INT_MIN.
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(float_text(std::nanf(""), 2), "0.00");
    EXPECT_EQ(float_text(inf, 2), "2147483647.00");
    EXPECT_EQ(float_text(-inf, 0), "-2147483647");
    EXPECT_EQ(float_text(1e20f, 1), "2147483647.0");
    EXPECT_EQ(float_text(std::numeric_limits<float>::max(), 9), "2147483647.000000000");
    EXPECT_EQ(float_text(-1e20f, 9), "-2147483647.000000000");
}

TEST(Reverse, SwapsOnlyTheGivenLength) {
    char text[] = "abcd";
    reverse(text, 0);
    EXPECT_STREQ(text, "abcd");
    reverse(text, 1);
    EXPECT_STREQ(text, "abcd");
    reverse(text, 4);
    EXPECT_STREQ(text, "dcba");
    // Works on the "dcba" left by the previous call: the first three characters turn into "bcd"
    // and the final 'a' stays.
    reverse(text, 3);
    EXPECT_STREQ(text, "bcda");
}

TEST(Trim, RemovesRunsAtTheEndsOnly) {
    // A text made only of the trimmed character becomes empty from either side. Trimming '\0'
    // removes nothing, as the terminator is not part of the text.
    struct Case {
        const char *text;
        char c;
        const char *left, *right, *both;
    } cases[] = {
        {"xxaxx", 'x', "axx", "xxa", "a"},  {"x", 'x', "", "", ""},
        {"xxxx", 'x', "", "", ""},          {"", 'x', "", "", ""},
        {"axa", 'x', "axa", "axa", "axa"},  {"xaxbx", 'x', "axbx", "xaxb", "axb"},
        {"abc", '\0', "abc", "abc", "abc"}, {"", '\0', "", "", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(take(ltrim(c.text, c.c)), c.left) << '"' << c.text << '"';
        EXPECT_EQ(take(rtrim(c.text, c.c)), c.right) << '"' << c.text << '"';
        EXPECT_EQ(take(mtrim(c.text, c.c)), c.both) << '"' << c.text << '"';
    }
}

TEST(Trim, TrimTakesSpacesFromBothEnds) {
    EXPECT_EQ(take(trim("  a b  ")), "a b");
    EXPECT_EQ(take(trim("    ")), "");
    EXPECT_EQ(take(trim("")), "");
    // Only the space character is trimmed; other white space such as a tab stays.
    EXPECT_EQ(take(trim("ab\t")), "ab\t");
}

TEST(Trim, InputIsNeverModified) {
    const char text[] = "  keep  ";
    // A writable copy, so that a trim working in place would show as a difference from text.
    char copy[sizeof text];
    memcpy(copy, text, sizeof text);
    take(trim(copy));
    take(ltrim(copy, ' '));
    take(rtrim(copy, ' '));
    EXPECT_STREQ(copy, text);
}

// Every terminal control, C0, DEL and the C1 range of UTF-8, and every byte
// that is no well-formed UTF-8 shows as \xNN of its bytes; the rest, accented
// letters and other scripts included, stays as it was.
TEST(EscapeControls, ControlsAndIllFormedBytesShowAsTheirHexadecimal) {
    // The input is a std::string because one row contains a zero byte; its length of 8 is 3 + 1 +
    // 4. The rows with \xc2 mark the edge of the C1 range: \xc2\x9f is still escaped, \xc2\xa0
    // passes unchanged.
    struct Case {
        std::string text;
        const char *shown;
    } cases[] = {
        {"", ""},
        {"plain text 123", "plain text 123"},
        {"\x1b]0;owned\x07\x1b[2J\rclient 7 left", "\\x1b]0;owned\\x07\\x1b[2J\\x0dclient 7 left"},
        {"a\nb\tc", "a\\x0ab\\x09c"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"del\x7f", "del\\x7f"},
        {"\x1f\x20\x7e", "\\x1f ~"},
        // C1 controls in UTF-8, and the first characters after them.
        {"\xc2\x80\xc2\x9b[2J\xc2\x9f", "\\xc2\\x80\\xc2\\x9b[2J\\xc2\\x9f"},
        {"\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9"},
        {"d\xc3\xa9j\xc3\xa0 \xc3\xa7" "a", "d\xc3\xa9j\xc3\xa0 \xc3\xa7" "a"},
        {"\xe2\x82\xac \xf0\x9f\x8e\xae", "\xe2\x82\xac \xf0\x9f\x8e\xae"},
        // Ill-formed: a lone continuation, a cut sequence, an overlong form,
        // a surrogate, above U+10FFFF, bytes that begin nothing.
        {"\x80", "\\x80"},
        {"a\xc3", "a\\xc3"},
        {"\xe2\x82x", "\\xe2\\x82x"},
        {"\xc0\xaf", "\\xc0\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"\xff\xfe", "\\xff\\xfe"},
        // An escape a peer wrote as text is text.
        {"\\x1b", "\\x1b"},
    };
    for (const auto &c : cases) {
        // The length is passed along, so a zero byte is escaped like other controls instead of
        // ending the text.
        const auto shown = take(escape_controls(c.text.data(), c.text.size()));
        // PrintToString shows the raw input in readable form, so a failing case does not send its
        // control bytes to the terminal.
        EXPECT_EQ(shown, c.shown) << "text: " << ::testing::PrintToString(c.text);
    }
}

}  // namespace
}  // namespace crateclashers
