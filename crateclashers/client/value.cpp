/*
 * Reads one JSON text into a tree of Value by recursive descent. parse_value creates a Reader,
 * whose document() calls value(), which picks a method by the first character; object() and
 * array() call value() again for what they hold. They share the cursor at_, and a method that
 * succeeds leaves it just past what it read. The first failure records its reason and offset, and
 * false then travels up through the callers. Value::find looks members up in the finished tree.
 */
#include "crateclashers/client/value.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace crateclashers::client {

namespace {

// Deep enough for any reply; bounds the recursion on hostile input.
constexpr int kMaxDepth = 64;

// Holds only a view of the text, which must outlive the reader. It serves for one document, since
// neither the cursor nor the reason is reset.
class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    // The whole text has to be a single value: "1 2" fails with "text after the value at offset
    // 2".
    bool document(Value &out) {
        skip_space();
        if (!value(out, 0))
            return false;
        skip_space();
        if (at_ < text_.size())
            return fail("text after the value");
        return true;
    }

    const std::string &reason() const { return reason_; }

  private:
    // Keeps the first reason and takes the offset from the cursor as it stands, so the position
    // reported is where reading stopped, which can be just past the offending character.
    bool fail(const char *what) {
        if (reason_.empty())
            reason_ = std::string(what) + " at offset " + std::to_string(at_);
        return false;
    }

    bool more() const { return at_ < text_.size(); }
    // Needs more() to be true; there is no bounds check here.
    char peek() const { return text_[at_]; }

    void skip_space() {
        while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++at_;
    }

    // Matches only the word's own length. In "truex" the word is accepted and the caller then
    // refuses the "x" as trailing text or a missing comma.
    bool literal(std::string_view word) {
        if (text_.substr(at_, word.size()) != word)
            return fail("unknown word");
        at_ += word.size();
        return true;
    }

    // Expects whitespace to be skipped already. The outermost value has depth 0, so with the limit
    // of 64 a value at depth 64 is read and one at depth 65 is refused.
    bool value(Value &out, int depth) {
        if (depth > kMaxDepth)
            return fail("nesting too deep");
        if (!more())
            return fail("missing value");
        // Clears whatever a reused out held; string() and the container methods append to it
        // without clearing.
        out = Value{};
        switch (peek()) {
            case '{':
                return object(out, depth);
            case '[':
                return array(out, depth);
            case '"':
                out.kind = ValueKind::kString;
                return string(out.text);
            case 't':
                out.kind = ValueKind::kBoolean;
                out.boolean = true;
                return literal("true");
            case 'f':
                out.kind = ValueKind::kBoolean;
                return literal("false");
            case 'n':
                out.kind = ValueKind::kNull;
                return literal("null");
            default:
                // Whatever starts no other kind lands here, so a stray letter is reported by
                // number() as "unexpected character".
                return number(out);
        }
    }

    bool object(Value &out, int depth) {
        out.kind = ValueKind::kObject;
        ++at_;
        skip_space();
        if (more() && peek() == '}') {
            ++at_;
            return true;
        }
        // After a comma the loop demands another key, so {"a":1,} fails with "missing key"; the
        // empty object has already been handled above.
        for (;;) {
            skip_space();
            if (!more() || peek() != '"')
                return fail("missing key");
            Member member;
            if (!string(member.key))
                return false;
            skip_space();
            if (!more() || peek() != ':')
                return fail("missing colon");
            ++at_;
            skip_space();
            if (!value(member.value, depth + 1))
                return false;
            // Duplicate keys are all kept, in text order; find() then gives the first.
            out.members.push_back(std::move(member));
            skip_space();
            if (!more())
                return fail("unterminated object");
            if (peek() == '}') {
                ++at_;
                return true;
            }
            if (peek() != ',')
                return fail("missing comma");
            ++at_;
        }
    }

    bool array(Value &out, int depth) {
        out.kind = ValueKind::kArray;
        ++at_;
        skip_space();
        if (more() && peek() == ']') {
            ++at_;
            return true;
        }
        // A closing bracket straight after a comma reaches value() and fails there, so [1,] is
        // refused.
        for (;;) {
            skip_space();
            Value item;
            if (!value(item, depth + 1))
                return false;
            out.items.push_back(std::move(item));
            skip_space();
            if (!more())
                return fail("unterminated array");
            if (peek() == ']') {
                ++at_;
                return true;
            }
            if (peek() != ',')
                return fail("missing comma");
            ++at_;
        }
    }

    // Writes one to four bytes by the size of code: 0x20AC gives E2 82 AC. Surrogates are not
    // checked here, so the caller has to replace them first.
    static void append_utf8(std::string &out, uint32_t code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // U+FFFD, which stands for what cannot be read as a character.
    static void append_replacement(std::string &out) { out += "\xEF\xBF\xBD"; }

    // Length of the valid UTF-8 sequence at at_, or 0 when none starts there.
    // Otherwise sets bad to the length of the longest start of one that is
    // still valid (at least 1): that run stands for one U+FFFD.
    size_t utf8_sequence(size_t &bad) const {
        // Past the end this gives 0, which lies below the range of a continuation byte, so a
        // sequence cut off by the end of the text is found invalid without reading outside it.
        const auto byte = [&](size_t i) {
            return at_ + i < text_.size() ? static_cast<unsigned char>(text_[at_ + i]) : 0;
        };
        const unsigned char lead = byte(0);
        size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;  // no overlong form
            else if (lead == 0xED)
                high = 0x9F;  // no surrogate
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;  // no overlong form
            else if (lead == 0xF4)
                high = 0x8F;  // nothing beyond U+10FFFF
        } else {
            // Left over are continuation bytes 80 to BF, the leads C0 and C1, which could only
            // begin overlong forms, and F5 to FF, which would lie beyond U+10FFFF.
            bad = 1;
            return 0;
        }
        // Only the second byte has a narrowed range. E2 82 followed by a quote stops at i = 2, so
        // two bytes become one U+FFFD and the quote still ends the string. ED A0 80, an encoded
        // surrogate, stops at i = 1, and its three bytes become three U+FFFD.
        for (size_t i = 1; i < length; ++i) {
            const unsigned char next = byte(i);
            if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) {
                bad = i;
                return 0;
            }
        }
        return length;
    }

    bool hex4(uint32_t &code) {
        if (text_.size() - at_ < 4)
            return fail("short \\u escape");
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            code <<= 4;
            if (c >= '0' && c <= '9')
                code |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                code |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                code |= static_cast<uint32_t>(c - 'A' + 10);
            else
                return fail("bad \\u escape");
        }
        return true;
    }

    // Starts on the opening quote and ends just past the closing one. Decoded text is appended, so
    // out must come in empty.
    bool string(std::string &out) {
        ++at_;
        for (;;) {
            if (!more())
                return fail("unterminated string");
            const char c = text_[at_++];
            if (c == '"')
                return true;
            // The cast matters where char is signed: a byte from 0x80 up would be negative there
            // and be taken for a control character.
            if (static_cast<unsigned char>(c) < 0x20)
                return fail("control character in a string");
            if (static_cast<unsigned char>(c) >= 0x80) {
                // Bytes that are not valid UTF-8 are read as U+FFFD, one for
                // each longest run that could have begun a character.
                --at_;
                size_t bad = 0;
                const size_t length = utf8_sequence(bad);
                if (length > 0) {
                    out.append(text_.substr(at_, length));
                    at_ += length;
                } else {
                    append_replacement(out);
                    at_ += bad;
                }
                continue;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (!more())
                return fail("unterminated escape");
            const char e = text_[at_++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    uint32_t code = 0;
                    if (!hex4(code))
                        return false;
                    // A high surrogate joins the low one of the next escape.
                    if (code >= 0xD800 && code < 0xDC00 && text_.substr(at_, 2) == "\\u") {
                        const size_t mark = at_;
                        at_ += 2;
                        uint32_t low = 0;
                        if (!hex4(low))
                            return false;
                        if (low >= 0xDC00 && low < 0xE000)
                            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                        else
                            at_ = mark;
                    }
                    // A surrogate left alone has no UTF-8 form.
                    if (code >= 0xD800 && code < 0xE000)
                        append_replacement(out);
                    else
                        append_utf8(out, code);
                    break;
                }
                default:
                    return fail("unknown escape");
            }
        }
    }

    // The JSON number grammar, checked before the conversion.
    bool number(Value &out) {
        const size_t start = at_;
        if (more() && peek() == '-')
            ++at_;
        // Takes a run of digits, possibly none, and tells whether there was at least one.
        const auto digits = [&] {
            const size_t from = at_;
            while (more() && peek() >= '0' && peek() <= '9')
                ++at_;
            return at_ > from;
        };
        if (!more())
            return fail("missing value");
        // A leading zero stands alone: in "012" only the "0" is taken, and the caller refuses the
        // "12" that follows.
        if (peek() == '0')
            ++at_;
        else if (!digits())
            return fail("unexpected character");
        if (more() && peek() == '.') {
            ++at_;
            if (!digits())
                return fail("missing fraction digits");
        }
        if (more() && (peek() == 'e' || peek() == 'E')) {
            ++at_;
            if (more() && (peek() == '+' || peek() == '-'))
                ++at_;
            if (!digits())
                return fail("missing exponent digits");
        }
        out.kind = ValueKind::kNumber;
        // Keeps the digits as written, so an integer too long for a double can still be read
        // exactly from text. The grammar check above also keeps out forms that from_chars would
        // accept but JSON does not, such as "inf" or "1.".
        out.text = std::string(text_.substr(start, at_ - start));
        // from_chars reads the same whatever the locale's decimal point.
        const auto [end, ec] =
            std::from_chars(out.text.data(), out.text.data() + out.text.size(), out.number);
        if (ec == std::errc::result_out_of_range) {
            // Too small rounds to zero, too large to infinity, keeping the sign.
            const bool tiny = out.text.find("e-") != std::string::npos ||
                              out.text.find("E-") != std::string::npos;
            out.number = std::copysign(tiny ? 0.0 : HUGE_VAL, out.text[0] == '-' ? -1.0 : 1.0);
        }
        else if (ec != std::errc() || end != out.text.data() + out.text.size())
            return fail("bad number");
        return true;
    }

    std::string_view text_;
    size_t at_ = 0;
    std::string reason_;
};

}  // namespace

// Scans the members in order and compares whole keys, so a longer key that merely begins with key
// does not match.
const Value *Value::find(std::string_view key) const {
    if (kind != ValueKind::kObject)
        return nullptr;
    for (const auto &member : members) {
        if (member.key == key)
            return &member.value;
    }
    return nullptr;
}

// reason is written only on failure; after a success it keeps what it held before.
bool parse_value(std::string_view text, Value &out, std::string *reason) {
    Reader reader(text);
    if (reader.document(out))
        return true;
    if (reason != nullptr)
        *reason = reader.reason();
    return false;
}

}  // namespace crateclashers::client
