/*
 * Turns a JSON value into text by walking it recursively, either compact or indented. Both walkers
 * append to a string owned by the entry point, handle objects and arrays themselves and leave
 * every other value to one scalar writer, so numbers and strings read the same in both forms.
 * Object keys are wrapped as JSON strings and dumped, which quotes and escapes them.
 */
#include "app/JsonText.h"

#include <cmath>
#include <cstdint>

namespace {

// The library's default handler throws on invalid UTF-8; this one lets dump go on.
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

// A number with no fraction is written as an integer, "3" rather than "3.0".
std::string Scalar(const Json& value) {
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Below 2^53 every integer is exact in a double, and the bound keeps the cast in range.
        // 3.0 gives "3"; 2.5 and 1e300 go to dump, as do NaN and infinity, which it writes as
        // null.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) {
            return std::to_string(static_cast<std::int64_t>(d));
        }
    }
    return value.dump(-1, ' ', false, kReplace);
}

// The caller has already indented the current line, so the opening bracket goes out as it is. At
// depth 1 members get 8 spaces and the closing bracket 4.
void Write(const Json& value, int depth, std::string* out) {
    const std::string inner(static_cast<std::size_t>(4 * (depth + 1)), ' ');
    const std::string outer(static_cast<std::size_t>(4 * depth), ' ');
    if (value.is_object()) {
        *out += "{\n";
        // Still true after the loop when the object is empty: no second newline is then written
        // before the closing brace.
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) {
                *out += ",\n";
            }
            first = false;
            *out += inner;
            *out += Json(it.key()).dump(-1, ' ', false, kReplace);
            *out += ": ";
            Write(it.value(), depth + 1, out);
        }
        *out += first ? "" : "\n";
        *out += outer;
        *out += '}';
    } else if (value.is_array()) {
        *out += "[\n";
        bool first = true;
        for (const Json& element : value) {
            if (!first) {
                *out += ",\n";
            }
            first = false;
            *out += inner;
            Write(element, depth + 1, out);
        }
        *out += first ? "" : "\n";
        *out += outer;
        *out += ']';
    } else {
        *out += Scalar(value);
    }
}

void WriteCompact(const Json& value, std::string* out) {
    if (value.is_object()) {
        *out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            *out += first ? "" : ",";
            first = false;
            *out += Json(it.key()).dump(-1, ' ', false, kReplace);
            *out += ':';
            WriteCompact(it.value(), out);
        }
        *out += '}';
    } else if (value.is_array()) {
        *out += '[';
        bool first = true;
        for (const Json& element : value) {
            *out += first ? "" : ",";
            first = false;
            WriteCompact(element, out);
        }
        *out += ']';
    } else {
        *out += Scalar(value);
    }
}

}  // namespace

Json StringOrNull(const std::string& text) {
    return text.empty() ? Json() : Json(text);
}

std::string CompactJson(const Json& value) {
    std::string text;
    WriteCompact(value, &text);
    return text;
}

std::string IndentedJson(const Json& value) {
    std::string text;
    Write(value, 0, &text);
    text += '\n';
    return text;
}
