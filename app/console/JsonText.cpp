#include "app/console/JsonText.h"

namespace {

// A file or port name that is not UTF-8 must not cost the run its JSON.
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

}  // namespace

Json StringOrNull(const std::string& text) {
    return text.empty() ? Json() : Json(text);
}

std::string CompactJson(const Json& value) {
    return value.dump(-1, ' ', false, kReplace);
}

std::string IndentedJson(const Json& value) {
    return value.dump(4, ' ', false, kReplace) + '\n';
}
