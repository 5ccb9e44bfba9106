// The console's JSON: objects keep their keys sorted, and the text is written the one way every
// consumer has seen it: compact on one line, or indented by four spaces with a final newline.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

using Json = nlohmann::json;

// `text`, or null when it is empty.
Json StringOrNull(const std::string& text);

// One line, no newline at the end. Bytes that are not UTF-8 become U+FFFD: the text stays JSON.
std::string CompactJson(const Json& value);
// Four spaces per level, an empty array or object opened and closed on lines of their own,
// ending with a newline.
std::string IndentedJson(const Json& value);
