// JSON values to send: replies and notifications of a GameServer. A Value
// always writes valid JSON that any reader takes back as it was given:
// strings escaped (ill-formed UTF-8 replaced by U+FFFD), 64-bit integers
// exact, doubles in the shortest text that reads back as the same double,
// arrays and objects nested to any depth. Objects are written with ", "
// between members and ": " after each key, the shape the server's own reader
// takes, so a flat object of plain texts and numbers reads back there too.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace crateclashers {

class Value {
  public:
    enum class Kind { kNull, kBoolean, kInteger, kUnsigned, kNumber, kString, kArray, kObject };
    using Array = std::vector<Value>;
    using Object = std::vector<std::pair<std::string, Value>>;

    Value() = default;  // null
    Value(std::nullptr_t) {}
    Value(bool flag) : kind_(Kind::kBoolean), boolean_(flag) {}
    // Every integer type, exactly: signed ones as int64, unsigned ones as
    // uint64. char is a character, not a number, and has no constructor.
    template <
        typename T,
        typename std::enable_if_t<
            std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>, int> = 0>
    Value(T number) {
        if constexpr (std::is_signed_v<T>) {
            kind_ = Kind::kInteger;
            integer_ = static_cast<std::int64_t>(number);
        } else {
            kind_ = Kind::kUnsigned;
            unsigned_ = static_cast<std::uint64_t>(number);
        }
    }
    // A double; an infinity or a NaN, which JSON cannot carry, is null.
    Value(double number);
    Value(float number) : Value(static_cast<double>(number)) {}
    Value(const char *text) : kind_(Kind::kString), text_(text != nullptr ? text : "") {}
    Value(std::string text) : kind_(Kind::kString), text_(std::move(text)) {}
    Value(std::string_view text) : kind_(Kind::kString), text_(text) {}
    Value(Array items) : kind_(Kind::kArray), items_(std::move(items)) {}
    Value(Object members) : kind_(Kind::kObject), members_(std::move(members)) {}
    // An object from its members in order: Value{{"etat", "ok"}, {"n", 2}}.
    Value(std::initializer_list<std::pair<std::string, Value>> members)
        : kind_(Kind::kObject), members_(members) {}

    // An array of the given items, in order (braces alone make an object).
    static Value array(std::initializer_list<Value> items = {}) { return Value(Array(items)); }
    // An empty object.
    static Value object() { return Value(Object{}); }

    Kind kind() const { return kind_; }
    bool is_object() const { return kind_ == Kind::kObject; }
    const Array &items() const { return items_; }
    const Object &members() const { return members_; }

    // Appends item to an array (a null value becomes an empty array first);
    // nothing for a value of another kind. Returns this value.
    Value &push(Value item);
    // Sets key in an object to value: the member of that exact key is
    // replaced, else one is appended (a null value becomes an empty object
    // first); nothing for a value of another kind. Returns this value.
    Value &set(std::string_view key, Value value);
    // The value of the member of exactly key, or null when there is none or
    // this is no object. The pointer lives as long as this value is unchanged.
    const Value *find(std::string_view key) const;

    // The JSON text of this value.
    std::string text() const;
    // Appends the JSON text of this value to out.
    void write(std::string &out) const;
    // Appends the text of one object member, "\"key\": value", to out.
    static void write_member(std::string &out, std::string_view key, const Value &value);

  private:
    Kind kind_ = Kind::kNull;
    bool boolean_ = false;
    std::int64_t integer_ = 0;
    std::uint64_t unsigned_ = 0;
    double number_ = 0;
    std::string text_;
    Array items_;
    Object members_;
};

}  // namespace crateclashers
