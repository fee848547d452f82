// Typed reading of the parameters of a request by exact key. Each accessor
// gives its value only when the member of exactly that key exists and holds
// that kind: no prefix match, no -1 or 0 standing for "absent", no number
// wrapped or cut (an integer out of the 64-bit range or with a fraction is
// refused). The first member of a key wins, as in the library's reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crateclashers {

struct JsonParser;

// One item of an array member, with the same accessors as a member.
class Item {
  public:
    explicit Item(std::string text) : text_(std::move(text)) {}
    std::optional<std::int64_t> integer() const;
    std::optional<double> number() const;
    std::optional<bool> boolean() const;
    std::optional<std::string> string() const;
    // The item as written, spaces around it taken off.
    const std::string &raw() const { return text_; }

  private:
    std::string text_;
};

class Params {
  public:
    // No members.
    Params() = default;
    // A view of parser, which must outlive this record and every copy of it.
    explicit Params(const JsonParser *parser) : parser_(parser) {}
    // The object text read by the library's reader; nothing when it refuses it.
    static std::optional<Params> parse(std::string_view text);

    // The member's value when it is a number that is an integer within the
    // 64-bit range (27, -7, 1e3, 4.0; not 1.9, not 9223372036854775808).
    std::optional<std::int64_t> integer(std::string_view key) const;
    // The member's value when it is a finite number.
    std::optional<double> number(std::string_view key) const;
    // The member's value when it is exactly true or false.
    std::optional<bool> boolean(std::string_view key) const;
    // The member's value when it is a string.
    std::optional<std::string> string(std::string_view key) const;
    // The member's value when it is an object the reader takes (one level:
    // the reader ends an inner object at its first closing brace).
    std::optional<Params> object(std::string_view key) const;
    // The items of the member when it is an array of strings, numbers and
    // booleans (the reader ends an array at its first closing bracket, so an
    // array holding an array or an object is refused).
    std::optional<std::vector<Item>> items(std::string_view key) const;
    // The member's value as written (a string without its quotes).
    std::optional<std::string> raw(std::string_view key) const;

    // The whole text that was read; empty when there was none.
    std::string_view raw() const;
    // The keys, in text order.
    std::vector<std::string> keys() const;
    bool has(std::string_view key) const;

  private:
    // Index of the first entry of exactly key, or -1.
    int find(std::string_view key) const;
    int type(int index) const;
    std::string_view span(int index) const;

    const JsonParser *parser_ = nullptr;
    std::shared_ptr<JsonParser> owned_;  // when this record read the text itself
};

}  // namespace crateclashers
