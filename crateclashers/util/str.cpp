#include "crateclashers/util/str.hpp"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "crateclashers/json/json_text.hpp"

namespace crateclashers {

namespace {

// Digits of magnitude, least significant first, padded with '0' up to width,
// then reversed; returns the number of characters written (no NUL).
int write_digits(unsigned int magnitude, char *buffer, int width) {
    int n = 0;
    while (magnitude != 0) {
        buffer[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    }
    while (n < width)
        buffer[n++] = '0';
    reverse(buffer, n);
    return n;
}

char *copy_span(const char *start, size_t length) {
    char *copy = static_cast<char *>(calloc(length + 1, 1));
    if (copy != nullptr)
        memcpy(copy, start, length);
    return copy;
}

}  // namespace

int intToStr(int value, char *buffer, int width) {
    int n = 0;
    unsigned int magnitude = static_cast<unsigned int>(value);
    if (value < 0) {
        buffer[n++] = '-';
        magnitude = 0u - magnitude;  // well defined for INT_MIN as well
    }
    n += write_digits(magnitude, buffer + n, width);
    buffer[n] = '\0';
    return n;
}

void ftoa(char *buffer, int precision, float value) {
    if (precision < 0)
        precision = 0;
    if (precision > 9)
        precision = 9;

    if (std::isnan(value))
        value = 0.0f;
    if (std::signbit(value) && value != 0.0f) {
        *buffer++ = '-';
        value = -value;
    }

    // Integer parts beyond the int range (infinity included) saturate; such
    // floats carry no fraction digits anyway.
    int integer = INT_MAX;
    float fraction = 0.0f;
    if (value < 2147483648.0f) {
        integer = static_cast<int>(value);
        fraction = value - static_cast<float>(integer);
    }

    int n = intToStr(integer, buffer, 1);
    if (precision == 0)
        return;
    buffer[n] = '.';

    // The product is rounded to single precision before the cut: clients see
    // exactly these digits, so the widths of each step matter.
    const double scale = std::pow(10.0, precision);
    const float scaled = static_cast<float>(scale * static_cast<double>(fraction));
    // A fraction below 1 scaled by a power of ten never rounds up to that
    // power in single precision, so exactly precision digits follow.
    intToStr(static_cast<int>(scaled), buffer + n + 1, precision);
}

void reverse(char *text, int length) {
    for (int i = 0, j = length - 1; i < j; ++i, --j) {
        const char c = text[i];
        text[i] = text[j];
        text[j] = c;
    }
}

char *ltrim(const char *text, char c) {
    size_t start = 0;
    if (c != '\0') {
        while (text[start] == c)
            ++start;
    }
    return copy_span(text + start, strlen(text + start));
}

char *rtrim(const char *text, char c) {
    size_t length = strlen(text);
    if (c != '\0') {
        while (length > 0 && text[length - 1] == c)
            --length;
    }
    return copy_span(text, length);
}

char *mtrim(const char *text, char c) {
    char *right = rtrim(text, c);
    if (right == nullptr)
        return nullptr;
    char *both = ltrim(right, c);
    free(right);
    return both;
}

char *trim(const char *text) {
    return mtrim(text, ' ');
}

}  // namespace crateclashers

namespace crateclashers {

size_t utf8_span(const char *text, size_t length, size_t i, bool *valid) {
    bool well_formed = false;
    const size_t size =
        json_text::detail::utf8_sequence(std::string_view(text, length), i, well_formed);
    *valid = well_formed;
    return size;
}

char *escape_controls(const char *text, size_t length) {
    // At worst every byte becomes four.
    char *out = static_cast<char *>(malloc(length * 4 + 1));
    if (out != nullptr)
        escape_controls_into(text, length, out);
    return out;
}

size_t escape_controls_into(const char *text, size_t length, char *out) {
    static constexpr char kHex[] = "0123456789abcdef";
    size_t n = 0;
    const auto escape = [&](size_t from, size_t count) {
        for (size_t k = from; k < from + count; ++k) {
            const auto byte = static_cast<unsigned char>(text[k]);
            out[n++] = '\\';
            out[n++] = 'x';
            out[n++] = kHex[byte >> 4];
            out[n++] = kHex[byte & 0xF];
        }
    };
    for (size_t i = 0; i < length;) {
        bool valid;
        const size_t size = utf8_span(text, length, i, &valid);
        const auto lead = static_cast<unsigned char>(text[i]);
        // C1 controls are the two-byte sequences C2 80 to C2 9F.
        const bool control = !valid || lead < 0x20 || lead == 0x7F ||
                             (lead == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0);
        if (control) {
            escape(i, size);
        } else {
            memcpy(out + n, text + i, size);
            n += size;
        }
        i += size;
    }
    out[n] = '\0';
    return n;
}

}  // namespace crateclashers
