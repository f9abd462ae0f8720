#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sarvel
{
// One node of a JSON tree. Every value carries all six fields; only the one that belongs to its
// `type` has meaning. A value owns its whole subtree by value. Not thread safe: one tree is used by
// one thread at a time.
struct JsonValue
{
    enum Type : std::int32_t
    {
        Null = 0,
        Bool = 1,
        Number = 2,
        String = 3,
        Array = 4,
        Object = 5
    };

    using Member = std::pair<std::string, JsonValue>;

    Type type = Null;
    bool boolean = false;
    double number = 0.0;
    std::string str;
    std::vector<JsonValue> items;
    std::vector<Member> members;

    // A Null.
    JsonValue() = default;
    // An Array holding the given elements.
    explicit JsonValue(std::vector<JsonValue>&& elements);
    // An Object holding the given members in their order.
    explicit JsonValue(std::vector<Member>&& objectMembers);

    JsonValue(const JsonValue&) = default;
    JsonValue& operator=(const JsonValue&) = default;
    // Takes over kind, scalars, string and both vectors; the source's string and vectors are left
    // empty. Moving a value out of its own subtree into itself is safe.
    JsonValue(JsonValue&& other) noexcept;
    JsonValue& operator=(JsonValue&& other) noexcept;
    ~JsonValue() = default;

    // The value of the first member whose key is byte-equal to `key`; null when there is none or
    // when this value is not an Object.
    const JsonValue* find(const std::string& key) const;
    JsonValue* find(const std::string& key);

    // Makes this value an Object (emptying its member list if it was not one), then replaces the
    // value of the first member with this key in place, or appends a new member at the end.
    void set(const std::string& key, JsonValue value);
};

// The reader refuses arrays and objects nested deeper than this, so a hostile text cannot exhaust
// the stack. The system's own texts nest four levels deep.
constexpr int kJsonMaxDepth = 512;

// Reads exactly one JSON value from the whole of `text`. True: `out` holds the value and `error` is
// not touched. False: `error` holds one fixed message (no position) and `out` is unchanged, except
// for "trailing characters after JSON value", where `out` holds the value that was read.
bool parseJson(const std::string& text, JsonValue& out, std::string& error);

// The text of `value` with no final newline: compact when `indent` is below 0, otherwise one
// element or member per line with `indent` spaces per level. Integral numbers below 1e15 in
// magnitude are written without a fraction, other finite numbers with six decimals, non-finite
// numbers as null. The reader always accepts the result.
std::string writeJson(const JsonValue& value, int indent);

// Appends `text` to `out` as a quoted JSON string; bytes below 0x20 are escaped, all others
// (UTF-8 included) pass through unchanged.
void escapeJsonString(const std::string& text, std::string& out);
} // namespace sarvel
