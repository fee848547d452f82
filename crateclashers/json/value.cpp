/*
 * Builds a tree of JSON values and writes it out as text. kind_ says which field holds the value,
 * and push and set settle it on first use while it is still null. write walks the tree depth
 * first, appending each piece to one shared string, with write_member calling back into it for the
 * value of each object member.
 */
#include "crateclashers/json/value.hpp"

#include <cmath>

#include "crateclashers/json/json_text.hpp"

namespace crateclashers {

namespace {

void write_string(std::string &out, std::string_view text) {
    out += '"';
    out += json_text::json_escape(text);
    out += '"';
}

}  // namespace

// A non-finite number leaves kind_ at null, because number_text gives an empty text for one and
// write would then emit nothing.
Value::Value(double number) {
    if (std::isfinite(number)) {
        kind_ = Kind::kNumber;
        number_ = number;
    }
}

Value &Value::push(Value item) {
    if (kind_ == Kind::kNull)
        kind_ = Kind::kArray;
    if (kind_ == Kind::kArray)
        items_.push_back(std::move(item));
    return *this;
}

// Replacing keeps the member's place: setting a to 3 in {"a": 1, "b": 2} writes {"a": 3, "b": 2}.
Value &Value::set(std::string_view key, Value value) {
    if (kind_ == Kind::kNull)
        kind_ = Kind::kObject;
    if (kind_ != Kind::kObject)
        return *this;
    for (auto &member : members_) {
        if (member.first == key) {
            member.second = std::move(value);
            return *this;
        }
    }
    members_.emplace_back(std::string(key), std::move(value));
    return *this;
}

// The pointer leads into members_, so a later set that appends may move the storage and leave it
// dangling.
const Value *Value::find(std::string_view key) const {
    if (kind_ != Kind::kObject)
        return nullptr;
    for (const auto &member : members_) {
        if (member.first == key)
            return &member.second;
    }
    return nullptr;
}

void Value::write_member(std::string &out, std::string_view key, const Value &value) {
    write_string(out, key);
    out += ": ";
    value.write(out);
}

std::string Value::text() const {
    std::string out;
    write(out);
    return out;
}

void Value::write(std::string &out) const {
    switch (kind_) {
        case Kind::kNull:
            out += "null";
            return;
        case Kind::kBoolean:
            out += boolean_ ? "true" : "false";
            return;
        case Kind::kInteger:
            out += std::to_string(integer_);
            return;
        // Kept apart from kInteger because values above 9223372036854775807 do not fit in an
        // int64.
        case Kind::kUnsigned:
            out += std::to_string(unsigned_);
            return;
        case Kind::kNumber:
            out += json_text::number_text(number_);
            return;
        case Kind::kString:
            write_string(out, text_);
            return;
        case Kind::kArray:
            out += '[';
            for (size_t i = 0; i < items_.size(); ++i) {
                if (i > 0)
                    out += ", ";
                items_[i].write(out);
            }
            out += ']';
            return;
        case Kind::kObject:
            out += '{';
            for (size_t i = 0; i < members_.size(); ++i) {
                if (i > 0)
                    out += ", ";
                write_member(out, members_[i].first, members_[i].second);
            }
            out += '}';
            return;
    }
}

}  // namespace crateclashers
