// Objects to post, written so that the server's reader reads back exactly
// what was added. That reader knows no escapes, no null and no nesting
// beyond one object level, ends an array or object at its first closing
// bracket, and finds a key by prefix; what it could not read back is
// refused here, with a reason, instead of being sent broken.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace crateclashers::client {

// Why text cannot be carried as a key or string of the server's dialect
// (a double quote, a NUL byte or one of the brackets { } [ ]), or the empty
// text when it can.
std::string dialect_problem(std::string_view text);

// The elements of an array member: strings, integers, numbers and booleans,
// without nesting.
class Array {
  public:
    // Each add appends one element and gives true, or refuses it: false, the
    // array unchanged, and error() says why (the first refusal stays).
    bool add_string(std::string_view value);
    bool add_integer(int value);
    bool add_number(double value);
    bool add_boolean(bool value);

    // "[e1, e2, ...]", the elements separated by a comma and a space.
    std::string text() const;
    const std::string &error() const { return error_; }
    size_t size() const { return items_.size(); }

  private:
    bool refuse(std::string reason);
    std::vector<std::string> items_;
    std::string error_;
};

// The members of one object, in the order of the adds.
class Object {
  public:
    // Each add appends one member and gives true, or refuses it: false, the
    // object unchanged, and error() says why (the first refusal stays). A key
    // is refused when it holds what dialect_problem names, or when the server
    // would find an earlier member under it (an earlier key that it begins).
    bool add_string(std::string_view key, std::string_view value);
    bool add_integer(std::string_view key, int value);
    // Finite values only, written so that they read back as the same double.
    bool add_number(std::string_view key, double value);
    bool add_boolean(std::string_view key, bool value);
    // An array with a refusal of its own is refused.
    bool add_array(std::string_view key, const Array &items);
    // One level only: an inner object that holds an object is refused, and
    // so is one with a refusal of its own.
    bool add_object(std::string_view key, const Object &inner);

    // "{"k": v, ...}" with ", " between members and ": " after each key:
    // the only separators the server's reader takes after every kind of value.
    std::string text() const;
    const std::string &error() const { return error_; }
    size_t size() const { return members_.size(); }

  private:
    bool refuse(std::string reason);
    bool add_member(std::string_view key, const std::string &value);
    std::vector<std::string> keys_;
    std::vector<std::string> members_;
    bool holds_object_ = false;
    std::string error_;
};

// The shortest text that reads back as value (the form of add_number).
std::string number_text(double value);

}  // namespace crateclashers::client
