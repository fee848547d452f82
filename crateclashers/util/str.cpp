#include "crateclashers/util/str.hpp"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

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
