/*
 * Turns values into the text of an object to post, checking each piece before it is stored. Array
 * and Object keep finished fragments of text, and text() only joins them between brackets.
 * Object's typed adds check and format their value, then pass it to add_member, which checks the
 * key and stores both. A refusal returns false and leaves its first reason in error_, which later
 * makes add_array or add_object refuse the whole container.
 */
#include "crateclashers/client/object.hpp"

#include <cmath>

#include "crateclashers/json/json_text.hpp"

namespace crateclashers::client {

namespace {

// Escapes nothing, so text must already have passed dialect_problem; a quote inside would end the
// string early.
std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    out += text;
    out += '"';
    return out;
}

std::string joined(const std::vector<std::string> &parts, char open, char close) {
    std::string out(1, open);
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += parts[i];
    }
    out += close;
    return out;
}

}  // namespace

// Reports the first offending character only: "a]b{" gives "holds the bracket ]".
std::string dialect_problem(std::string_view text) {
    for (const char c : text) {
        switch (c) {
            // A quote ends the string: there are no escapes.
            case '"':
                return "holds a double quote";
            // The request text ends at the first NUL.
            case '\0':
                return "holds a NUL byte";
            // The server's pre-count of members jumps between brackets and
            // stops at a closing brace, also inside a string, and an array or
            // object member ends at its first closing bracket.
            case '{':
            case '}':
            case '[':
            case ']':
                return std::string("holds the bracket ") + c;
            default:
                break;
        }
    }
    return {};
}

std::string number_text(double value) {
    return json_text::number_text(value);
}

// Gives false so that an add can return the call directly. Later successful adds do not clear the
// reason, so one refused element marks the array for good.
bool Array::refuse(std::string reason) {
    if (error_.empty())
        error_ = std::move(reason);
    return false;
}

bool Array::add_string(std::string_view value) {
    if (const std::string problem = dialect_problem(value); !problem.empty())
        return refuse("array string " + problem);
    items_.push_back(quoted(value));
    return true;
}

bool Array::add_integer(int value) {
    items_.push_back(std::to_string(value));
    return true;
}

bool Array::add_number(double value) {
    if (!std::isfinite(value))
        return refuse("array number is not finite");
    items_.push_back(number_text(value));
    return true;
}

bool Array::add_boolean(bool value) {
    items_.emplace_back(value ? "true" : "false");
    return true;
}

std::string Array::text() const {
    return joined(items_, '[', ']');
}

bool Object::refuse(std::string reason) {
    if (error_.empty())
        error_ = std::move(reason);
    return false;
}

bool Object::add_member(std::string_view key, const std::string &value) {
    if (const std::string problem = dialect_problem(key); !problem.empty())
        return refuse("key '" + std::string(key) + "' " + problem);
    // The server takes the first member whose key begins with the name looked up.
    for (const auto &earlier : keys_) {
        // The test is one-directional: after "port_max" the key "port" is refused, because a
        // lookup of "port" would stop at "port_max", while "port" followed by "port_max" is
        // accepted. Equal keys are refused too, and so is an empty key once a member exists.
        if (std::string_view(earlier).substr(0, key.size()) == key)
            return refuse("key '" + std::string(key) + "' would be read as the earlier key '" +
                          earlier + "'");
    }
    // Both lists grow together and only after the checks, so a refused member leaves the object
    // unchanged.
    keys_.emplace_back(key);
    members_.push_back(quoted(key) + ": " + value);
    return true;
}

bool Object::add_string(std::string_view key, std::string_view value) {
    // The value is checked before the key, so when both are bad the value's reason is the one
    // recorded.
    if (const std::string problem = dialect_problem(value); !problem.empty())
        return refuse("value of '" + std::string(key) + "' " + problem);
    return add_member(key, quoted(value));
}

bool Object::add_integer(std::string_view key, int value) {
    return add_member(key, std::to_string(value));
}

bool Object::add_number(std::string_view key, double value) {
    if (!std::isfinite(value))
        return refuse("value of '" + std::string(key) + "' is not finite");
    return add_member(key, number_text(value));
}

bool Object::add_boolean(std::string_view key, bool value) {
    return add_member(key, value ? "true" : "false");
}

bool Object::add_array(std::string_view key, const Array &items) {
    if (!items.error().empty())
        return refuse("array of '" + std::string(key) + "': " + items.error());
    // The finished text goes in as it is: its brackets are structure and must not pass through
    // dialect_problem, which would refuse them.
    return add_member(key, items.text());
}

bool Object::add_object(std::string_view key, const Object &inner) {
    if (!inner.error().empty())
        return refuse("object of '" + std::string(key) + "': " + inner.error());
    // The inner object ends at its first closing brace.
    if (inner.holds_object_)
        return refuse("object of '" + std::string(key) + "' holds an object");
    if (!add_member(key, inner.text()))
        return false;
    // Set only once the member is stored; a refused inner object does not stop this one from being
    // nested elsewhere.
    holds_object_ = true;
    return true;
}

std::string Object::text() const {
    return joined(members_, '{', '}');
}

}  // namespace crateclashers::client
