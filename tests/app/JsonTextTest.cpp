// The console's JSON text, written as its readers have always seen it, and the image digest.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <string>

#include "app/console/JsonText.h"
#include "platform/digest.h"

namespace {

// Pins the exact text that IndentedJson and CompactJson give for small Json values, then has Qt
// parse both forms of a string with invalid bytes, and checks SHA-256 digests against known
// values. Each table row is one input with its whole expected output, so a changed space, key
// order or line end fails. The indented form ends with a newline and the compact form has none. No
// state passes between the tests.
TEST(JsonTextTest, IndentedTextHasFourSpacesSortedKeysAndCompactEmpties) {
    const struct {
        Json value;
        const char* text;
    } cases[] = {
        {Json::array(), "[]\n"},
        {Json::object(), "{}\n"},
        {Json{{"b", 1}, {"a", nullptr}}, "{\n    \"a\": null,\n    \"b\": 1\n}\n"},
        {Json{{"list", Json::array()}, {"map", Json::object()}},
         "{\n    \"list\": [],\n    \"map\": {}\n}\n"},
        {Json::array({Json{{"pid", 7}}, true}),
         "[\n    {\n        \"pid\": 7\n    },\n    true\n]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(IndentedJson(c.value), c.text);
    }
}

TEST(JsonTextTest, CompactTextIsOneLineWithIntegersAsIntegers) {
    // 3 stays 3 and 2.5 keeps its fraction. Characters beyond ASCII go out as they are, while a
    // quote or newline inside a string is escaped, which keeps the text on one line.
    const struct {
        Json value;
        const char* text;
    } cases[] = {
        {Json{{"event", "phase"}, {"blocks", 3}}, "{\"blocks\":3,\"event\":\"phase\"}"},
        {Json{{"blocks", 2}}, "{\"blocks\":2}"},
        {Json{{"seconds", 2.5}}, "{\"seconds\":2.5}"},
        {Json{{"resends", Json::object()}, {"ports", Json::array()}},
         "{\"ports\":[],\"resends\":{}}"},
        {Json{{"message", "升级失败!"}}, "{\"message\":\"升级失败!\"}"},
        {Json{{"why", "a \"b\"\n"}}, "{\"why\":\"a \\\"b\\\"\\n\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CompactJson(c.value), c.text);
    }
}

// A file name that is not UTF-8 must not cost the run its JSON: the text stays valid.
TEST(JsonTextTest, BytesThatAreNotUtf8BecomeTheReplacementCharacter) {
    // 0xE9 opens a three-byte UTF-8 sequence, but "t" and "." cannot continue one, so each stray
    // byte becomes one U+FFFD.
    const Json object{{"path", std::string("fw-\xE9t\xE9.bin")}};
    for (const std::string& text : {CompactJson(object), IndentedJson(object)}) {
        QJsonParseError error{};
        const QJsonDocument parsed =
            QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << text;
        EXPECT_EQ(parsed.object()["path"].toString(), QString::fromUtf8("fw-\uFFFDt\uFFFD.bin"));
    }
    // An empty string turns into JSON null, not "".
    EXPECT_EQ(StringOrNull(""), Json());
    EXPECT_EQ(StringOrNull("COM3"), Json("COM3"));
}

TEST(DigestTest, Sha256OfKnownInputs) {
    // The input with a zero byte is given its length, 2, since a plain literal would end at that
    // byte.
    const struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string("\0\xff", 2),
         "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.digest);
        EXPECT_EQ(qplat::Sha256Hex(c.input.data(), c.input.size()), c.digest);
    }
    // A null pointer with length 0 must hash like the empty string.
    EXPECT_EQ(qplat::Sha256Hex(nullptr, 0), cases[0].digest);
}

}  // namespace
