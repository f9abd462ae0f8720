/*
 * Reads JSON text into a JsonValue tree and writes a tree back out as text. parseJson runs a
 * JsonParser over the whole text. The parser descends recursively, builds each value in a local
 * and moves it into its target only once complete, then rejects anything but whitespace after the
 * value. JsonValue's move operations empty the moved-from strings and vectors, and its assignment
 * first takes the source out, so a child can be assigned over its own parent. writeJson walks the
 * tree recursively, either on one line or indented, and uses escapeJsonString for every string and
 * key.
 */
#include "sarvel/json.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace sarvel
{
// Tags the value as an array and takes the elements over without copying them.
JsonValue::JsonValue(std::vector<JsonValue>&& elements) : type(Array), items(std::move(elements)) {}

JsonValue::JsonValue(std::vector<Member>&& objectMembers) : type(Object), members(std::move(objectMembers)) {}

// The scalars are copied and the containers moved, so the source keeps its type: a moved-from
// array still reports Array, now with no items.
JsonValue::JsonValue(JsonValue&& other) noexcept
    : type(other.type), boolean(other.boolean), number(other.number), str(std::move(other.str)),
      items(std::move(other.items)), members(std::move(other.members))
{
    // A moved-from std::string is only "valid but unspecified"; callers rely on it being empty.
    other.str.clear();
    other.items.clear();
    other.members.clear();
}

// The swaps hand this value's old contents to `taken`, which frees them on return, only after
// every field here has been set.
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept
{
    if (this == &other)
        return *this;
    // `other` may live inside this value's own subtree (parent = std::move(parent.items[0])):
    // take it out first, so that replacing our vectors cannot destroy it mid-move.
    JsonValue taken(std::move(other));
    type = taken.type;
    boolean = taken.boolean;
    number = taken.number;
    str.swap(taken.str);
    items.swap(taken.items);
    members.swap(taken.members);
    return *this;
}

// A linear scan in member order, so with duplicate keys the first one wins; any non-object answers
// null.
const JsonValue* JsonValue::find(const std::string& key) const
{
    if (type != Object)
        return nullptr;
    for (const auto& member : members)
        if (member.first == key)
            return &member.second;
    return nullptr;
}

JsonValue* JsonValue::find(const std::string& key)
{
    // The const version does the search; the cast only removes the const this call added to a
    // non-const object.
    return const_cast<JsonValue*>(static_cast<const JsonValue&>(*this).find(key));
}

// A non-object first becomes an empty object. An existing key is overwritten where it stands, and
// a new key is appended, so members keep their insertion order.
void JsonValue::set(const std::string& key, JsonValue value)
{
    if (type != Object)
    {
        type = Object;
        members.clear();
    }
    if (JsonValue* existing = find(key))
        *existing = std::move(value);
    else
        members.emplace_back(key, std::move(value));
}

namespace
{
// Only these four bytes count as whitespace; a form feed or vertical tab between tokens makes
// parsing fail.
bool isJsonWhitespace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The scan only collects a run of these bytes; strtod then decides what number, if any, the run
// holds.
bool isNumberByte(char c)
{
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void appendUtf8CodeUnit(unsigned unit, std::string& out)
{
    // Each \u escape is encoded on its own: surrogate halves are not paired.
    if (unit < 0x80)
    {
        out.push_back(static_cast<char>(unit));
    }
    else if (unit < 0x800)
    {
        out.push_back(static_cast<char>(0xC0 | (unit >> 6)));
        out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    }
    else
    {
        out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
        out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    }
}

// Recursive-descent reader over one text. Values are built in locals and moved into their target
// only when complete, so a failure leaves the target as it was.
class JsonParser
{
  public:
    JsonParser(const std::string& text, std::string& error)
        : cursor(text.data()), end(text.data() + text.size()), error(error)
    {
    }

    bool parseValue(JsonValue& target);
    bool parseString(std::string& target);

    void skipWhitespace()
    {
        while (cursor != end && isJsonWhitespace(*cursor))
            ++cursor;
    }

    bool atEnd() const { return cursor == end; }

  private:
    // Answers false so callers can write `return fail(...)`; the error text holds only the latest
    // message.
    bool fail(const char* message)
    {
        error = message;
        return false;
    }

    bool parseLiteral(JsonValue& target);
    bool parseNumber(JsonValue& target);
    bool parseArray(JsonValue& target);
    bool parseObject(JsonValue& target);
    bool enterContainer();

    const char* cursor;
    const char* end;
    std::string& error;
    // Open arrays and objects; capped at kJsonMaxDepth so deeply nested input cannot recurse
    // without bound.
    int depth = 0;
};

// Any first byte that does not start a string, container or literal goes to parseNumber, which
// answers "expected value" when no number byte follows.
bool JsonParser::parseValue(JsonValue& target)
{
    skipWhitespace();
    if (cursor == end)
        return fail("unexpected end of input");
    switch (*cursor)
    {
    case '"':
    {
        std::string text;
        if (!parseString(text))
            return false;
        JsonValue value;
        value.type = JsonValue::String;
        value.str = std::move(text);
        target = std::move(value);
        return true;
    }
    case '[':
        return parseArray(target);
    case '{':
        return parseObject(target);
    case 't':
    case 'f':
    case 'n':
        return parseLiteral(target);
    default:
        return parseNumber(target);
    }
}

// The first byte selects the candidate, and the whole word must then fit before the end and match:
// "tru" at the end of the text fails as a bad literal.
bool JsonParser::parseLiteral(JsonValue& target)
{
    static const struct
    {
        const char* text;
        std::size_t length;
        JsonValue::Type type;
        bool boolean;
    } literals[] = {{"true", 4, JsonValue::Bool, true},
                    {"false", 5, JsonValue::Bool, false},
                    {"null", 4, JsonValue::Null, false}};
    for (const auto& literal : literals)
    {
        if (*cursor != literal.text[0])
            continue;
        if (static_cast<std::size_t>(end - cursor) < literal.length ||
            std::string(cursor, literal.length) != literal.text)
            return fail("bad literal");
        cursor += literal.length;
        JsonValue value;
        value.type = literal.type;
        value.boolean = literal.boolean;
        target = std::move(value);
        return true;
    }
    return fail("bad literal");
}

bool JsonParser::parseNumber(JsonValue& target)
{
    const char* start = cursor;
    if (*cursor == '-')
        ++cursor;
    while (cursor != end && isNumberByte(*cursor))
        ++cursor;
    if (cursor == start)
        return fail("expected value");

    // strtod needs a terminated string, and must see only the token: the text after it may hold
    // bytes that would extend the number (hex digits, "inf").
    const std::string token(start, cursor);
    char* parsedEnd = nullptr;
    // errno is cleared first so that an ERANGE left by an earlier call is not taken for this one;
    // an out-of-range token such as "1e999" is refused.
    errno = 0;
    const double x = std::strtod(token.c_str(), &parsedEnd);
    if (parsedEnd == token.c_str() || errno == ERANGE)
        return fail("bad number");

    JsonValue value;
    value.type = JsonValue::Number;
    value.number = x;
    target = std::move(value);
    return true;
}

// Called with the cursor on the opening quote. Bytes other than the quote and backslash, control
// bytes included, are copied unchanged, and the target is written only when the closing quote is
// found.
bool JsonParser::parseString(std::string& target)
{
    std::string text;
    ++cursor; // the opening quotation mark
    while (true)
    {
        if (cursor == end)
            return fail("unterminated string");
        const char c = *cursor++;
        if (c == '"')
            break;
        if (c != '\\')
        {
            text.push_back(c);
            continue;
        }
        if (cursor == end)
            return fail("unterminated string");
        const char escape = *cursor++;
        switch (escape)
        {
        case '"':
            text.push_back('"');
            break;
        case '\\':
            text.push_back('\\');
            break;
        case '/':
            text.push_back('/');
            break;
        case 'b':
            text.push_back('\b');
            break;
        case 'f':
            text.push_back('\f');
            break;
        case 'n':
            text.push_back('\n');
            break;
        case 'r':
            text.push_back('\r');
            break;
        case 't':
            text.push_back('\t');
            break;
        case 'u':
        {
            // Exactly four hex digits of either case must follow, or the whole parse fails.
            if (end - cursor < 4)
                return fail("bad \\u escape");
            unsigned unit = 0;
            for (int i = 0; i < 4; ++i)
            {
                const int digit = hexDigitValue(cursor[i]);
                if (digit < 0)
                    return fail("bad \\u escape");
                unit = unit * 16 + static_cast<unsigned>(digit);
            }
            cursor += 4;
            appendUtf8CodeUnit(unit, text);
            break;
        }
        default:
            return fail("bad escape");
        }
    }
    target = std::move(text);
    return true;
}

// Every array and object passes here before reading its contents, so the depth check covers both
// kinds of nesting.
bool JsonParser::enterContainer()
{
    if (depth >= kJsonMaxDepth)
        return fail("nesting too deep");
    ++depth;
    return true;
}

bool JsonParser::parseArray(JsonValue& target)
{
    if (!enterContainer())
        return false;
    ++cursor; // the left square bracket
    std::vector<JsonValue> elements;
    skipWhitespace();
    // The empty case is taken before the loop, so "[]" never tries to read an element; a trailing
    // comma, as in "[1,]", reaches parseValue on ']' and fails.
    if (cursor != end && *cursor == ']')
    {
        ++cursor;
    }
    else
    {
        while (true)
        {
            JsonValue element;
            if (!parseValue(element))
                return false;
            elements.push_back(std::move(element));
            skipWhitespace();
            if (cursor != end && *cursor == ',')
            {
                ++cursor;
                continue;
            }
            if (cursor != end && *cursor == ']')
            {
                ++cursor;
                break;
            }
            return fail("expected ',' or ']' in array");
        }
    }
    // The depth is only restored on success; a failure ends the whole parse anyway.
    --depth;
    target = JsonValue(std::move(elements));
    return true;
}

bool JsonParser::parseObject(JsonValue& target)
{
    if (!enterContainer())
        return false;
    ++cursor; // the left brace
    std::vector<JsonValue::Member> members;
    skipWhitespace();
    if (cursor != end && *cursor == '}')
    {
        ++cursor;
    }
    else
    {
        while (true)
        {
            skipWhitespace();
            // Keys must be strings; an unquoted key fails here.
            if (cursor == end || *cursor != '"')
                return fail("expected object key");
            std::string key;
            if (!parseString(key))
                return false;
            skipWhitespace();
            if (cursor == end || *cursor != ':')
                return fail("expected ':' in object");
            ++cursor;
            JsonValue value;
            if (!parseValue(value))
                return false;
            members.emplace_back(std::move(key), std::move(value));
            skipWhitespace();
            if (cursor != end && *cursor == ',')
            {
                ++cursor;
                continue;
            }
            if (cursor != end && *cursor == '}')
            {
                ++cursor;
                break;
            }
            return fail("expected ',' or '}' in object");
        }
    }
    --depth;
    target = JsonValue(std::move(members));
    return true;
}
} // namespace

// A failure inside the value leaves `out` as it was. Trailing text is only found after `out` has
// been written, so in that case `out` holds the value even though the answer is false. `error` is
// written only on failure.
bool parseJson(const std::string& text, JsonValue& out, std::string& error)
{
    JsonParser parser(text, error);
    if (!parser.parseValue(out))
        return false;
    parser.skipWhitespace();
    if (!parser.atEnd())
    {
        error = "trailing characters after JSON value";
        return false;
    }
    return true;
}

namespace
{
// Whole numbers below 1e15 in magnitude are written without decimals (3.0 gives "3"); everything
// else gets six, so 0.5 gives "0.500000" and 1e-7 gives "0.000000".
void appendNumber(double x, std::string& out)
{
    // The reader has no text for infinities or NaN; null keeps the output readable.
    if (!std::isfinite(x))
    {
        out += "null";
        return;
    }
    // "%.6f" of the largest double needs 309 digits, a sign, a point and six decimals; a buffer
    // that holds all of them never cuts a number short.
    char buffer[400];
    const char* format = (std::fabs(x) < 1e15 && x == std::floor(x)) ? "%.0f" : "%.6f";
    const int length = std::snprintf(buffer, sizeof buffer, format, x);
    if (length > 0)
        out.append(buffer, static_cast<std::size_t>(length) < sizeof buffer ? length : sizeof buffer - 1);
}

// A line feed, then indent × depth spaces: indent 2 at depth 3 gives six spaces.
void appendNewline(int indent, int depth, std::string& out)
{
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth), ' ');
}

// An indent below 0 writes everything on one line without spaces. An indent of 0 or more puts each
// element on its own line, so indent 0 still breaks lines. Empty containers are always written as
// "[]" or "{}".
void writeJsonValue(const JsonValue& value, std::string& out, int indent, int depth)
{
    switch (value.type)
    {
    case JsonValue::Null:
        out += "null";
        return;
    case JsonValue::Bool:
        out += value.boolean ? "true" : "false";
        return;
    case JsonValue::Number:
        appendNumber(value.number, out);
        return;
    case JsonValue::String:
        escapeJsonString(value.str, out);
        return;
    case JsonValue::Array:
        if (value.items.empty())
        {
            out += "[]";
            return;
        }
        out.push_back('[');
        for (std::size_t i = 0; i < value.items.size(); ++i)
        {
            if (i > 0)
                out.push_back(',');
            if (indent >= 0)
                appendNewline(indent, depth + 1, out);
            writeJsonValue(value.items[i], out, indent, depth + 1);
        }
        if (indent >= 0)
            appendNewline(indent, depth, out);
        out.push_back(']');
        return;
    case JsonValue::Object:
        if (value.members.empty())
        {
            out += "{}";
            return;
        }
        out.push_back('{');
        for (std::size_t i = 0; i < value.members.size(); ++i)
        {
            if (i > 0)
                out.push_back(',');
            if (indent >= 0)
                appendNewline(indent, depth + 1, out);
            escapeJsonString(value.members[i].first, out);
            // Only the indented form puts a space after the colon.
            out += indent < 0 ? ":" : ": ";
            writeJsonValue(value.members[i].second, out, indent, depth + 1);
        }
        if (indent >= 0)
            appendNewline(indent, depth, out);
        out.push_back('}');
        return;
    }
    // A type outside the enumeration can only come from a corrupted value; write something the
    // reader accepts rather than nothing.
    out += "null";
}
} // namespace

std::string writeJson(const JsonValue& value, int indent)
{
    std::string out;
    writeJsonValue(value, out, indent, 0);
    return out;
}

void escapeJsonString(const std::string& text, std::string& out)
{
    out.push_back('"');
    for (const char c : text)
    {
        // Where char is signed, bytes above 0x7F would compare as negative and pass the below-0x20
        // test; the unsigned copy keeps UTF-8 text unescaped.
        const auto byte = static_cast<unsigned char>(c);
        switch (c)
        {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (byte < 0x20)
            {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", byte);
                out += buffer;
            }
            else
            {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
}
} // namespace sarvel
