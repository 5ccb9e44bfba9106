// The console's JSON, as the library writes it: objects keep their keys sorted, compact on one
// line or indented by four spaces with a final newline. Counts are stored as integers and so
// written as integers; times are numbers with a fraction.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

using Json = nlohmann::json;

// `text`, or null when it is empty.
Json StringOrNull(const std::string& text);

// One line, no newline at the end. Bytes that are not UTF-8 become U+FFFD: the text stays JSON.
std::string CompactJson(const Json& value);
// Four spaces per level (an empty array is "[]"), ending with a newline.
std::string IndentedJson(const Json& value);
