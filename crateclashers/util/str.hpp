// Number texts and trimming. intToStr, ftoa and reverse write into a buffer
// that the caller owns; the trimming routines return a new heap text that the
// caller releases with free (null only when memory runs out).
#pragma once

#include <cstddef>

namespace crateclashers {

// Writes value as decimal digits, zero-padded on the left to at least width
// digits, then a NUL; returns the number of characters before the NUL.
// 0 with width 0 gives the empty text. A negative value gives '-' followed by
// the padded digits of its magnitude (-42, width 5: "-00042"); INT_MIN works.
// Room needed: max(digits, width) + 2 bytes.
int intToStr(int value, char *buffer, int width);

// Writes value with exactly precision digits after the point, cut and never
// rounded, computed from the single-precision value; precision 0 writes no
// point. Precision is clamped to 0..9. A negative value gives '-' and then
// the text of its magnitude. NaN gives "0" (with the point and zeros of the
// precision, e.g. "0.00"); values whose integer part does not fit an int,
// infinities included, saturate to INT_MAX or -INT_MAX with a zero fraction,
// so the result is always a valid JSON number. 22 bytes always suffice.
void ftoa(char *buffer, int precision, float value);

// Reverses the first length characters of text in place.
void reverse(char *text, int length);

// New copy of text without its leading run of c.
char *ltrim(const char *text, char c);
// New copy of text without its trailing run of c.
char *rtrim(const char *text, char c);
// New copy of text without its trailing and then its leading run of c.
char *mtrim(const char *text, char c);
// mtrim with the space character.
char *trim(const char *text);

// The UTF-8 sequence that starts at text[i] (i < length): its length, with
// *valid set when it is well-formed; otherwise the length of its maximal
// ill-formed part (the bytes that begin a well-formed sequence but do not
// complete it, or the one byte that cannot begin any). Overlong forms,
// surrogates and code points above U+10FFFF are ill-formed.
size_t utf8_span(const char *text, size_t length, size_t i, bool *valid);

// New heap text (released with free; null when memory runs out) showing the
// length bytes of text with nothing a terminal would act on: control
// characters (C0, DEL, and U+0080 to U+009F of well-formed UTF-8) and every
// byte that is not well-formed UTF-8 as "\xNN" of their bytes (lower-case
// hexadecimal: ESC gives "\x1b", U+0085 "\xc2\x85"); every other character,
// accented letters included, unchanged. For what a peer sent, before it
// reaches an operator's terminal or log.
char *escape_controls(const char *text, size_t length);

// escape_controls into out, which holds at least length * 4 + 1 bytes;
// returns the length written before the terminator.
size_t escape_controls_into(const char *text, size_t length, char *out);

}  // namespace crateclashers
