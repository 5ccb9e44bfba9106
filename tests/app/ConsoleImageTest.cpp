// Intel HEX and S-record files through the console to the simulated device: the device holds the
// image the records describe (not their text), the console says what it read, --json and the
// receipts tell the format, the base address and both digests; --raw sends the text; a broken
// file is refused with its line before any port is opened.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/app/ConsoleFixture.h"
#include "tests/app/PtyDevice.h"
#include "tests/image/RecordFiles.h"
#include "tools/devsim/DeviceSimulator.h"

namespace app_test {
namespace {

using namespace std::chrono_literals;
using image_test::Bytes;
using image_test::Pattern;
using image_test::Section;
namespace fs = std::filesystem;

// The digest comes back as 64 lowercase hex digits, the form the program's JSON is compared with.
// The bytes are taken by length, so NULs inside a binary image are hashed too.
std::string Sha256(const std::string& bytes) {
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// Text that is not one JSON object, such as an array, several lines or nothing, gives an empty
// object instead of an error. The checks on its fields then fail on empty strings and zeros.
QJsonObject ParseObject(const std::string& text) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

class ConsoleImageTest : public CConsoleFixture {
  protected:
    // Writes the sections as a record file in the test's folder, which TearDown removes, and
    // returns its full path. `target` is objcopy's name of the format, "ihex" or "srec".
    std::string Records(const std::string& name, const std::string& target,
                        const std::vector<Section>& sections,
                        const std::vector<std::string>& options = {}) {
        // EXPECT and not ASSERT, since gtest's ASSERT macros work only in functions returning
        // void. The path is returned even after a failure.
        EXPECT_FALSE(image_test::MakeRecords(QINTARA_OBJCOPY, dir_, name, target, sections, options)
                         .empty());
        return Path(name);
    }
};

// Through a real tty to the simulator, whose stored image is compared with the one the records
// describe; the JSON object and the receipt tell the same of the file.
TEST_F(ConsoleImageTest, EachRecordFormatReachesTheDeviceAsItsImage) {
    // The first case leaves a hole: 5000 bytes from 0x08004000 end at 0x08005388, and the next
    // section starts at 0x08006000. The S-record bases need different address widths: 0x12340 is
    // over 16 bits, 0x08000000 over 24.
    const struct {
        const char* name;
        const char* target;
        std::vector<Section> sections;
        std::vector<std::string> options;
        const char* format;      // as --json names it
        const char* formatName;  // as the console's line does
    } cases[] = {
        {"fw.hex",
         "ihex",
         {{0x08004000, Pattern(5000)}, {0x08006000, Pattern(700, 2)}},
         {},
         "intel-hex",
         "Intel HEX"},
        {"fw.s19", "srec", {{0x12340, Pattern(3000, 3)}}, {}, "s-record", "S-record"},
        {"fw.mot",
         "srec",
         {{0x08000000, Pattern(2100, 4)}},
         {"--srec-forceS3"},
         "s-record",
         "S-record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = Records(c.name, c.target, c.sections, c.options);
        std::uint32_t base = 0;
        const Bytes expected = image_test::ImageOf(c.sections, &base);
        const std::string image(expected.begin(), expected.end());
        // A receipts folder for each case, written to by its --json run alone, so that the receipt
        // found there belongs to that run.
        const std::string receipts = Path(std::string("receipts-") + c.name);
        char line[128];
        // The address is padded to eight digits, so the base 0x12340 is looked for as 0x00012340.
        std::snprintf(line, sizeof line, "%s: %s, %zu bytes from 0x%08X", file.c_str(),
                      c.formatName, expected.size(), base);

        for (const bool json : {false, true}) {
            SCOPED_TRACE(json ? "--json" : "text");
            // A new device for each run: an image left by the text run cannot pass for the one of
            // the --json run.
            const PtyDevice device;
            const std::string& tty = device.Path();
            const devsim::DeviceSimulator& simulator = device.Simulator();
            std::vector<std::string> arguments = {"--port", tty, file};
            if (json) {
                arguments.insert(arguments.begin(), {"--json", "--receipts", receipts});
            }
            auto child = Start(arguments);
            // An ASSERT, which ends the whole test: without a finished transfer the image and the
            // JSON below would mean nothing.
            ASSERT_EQ(child->Wait(120s), 0) << child->Out() << child->Err();
            EXPECT_TRUE(simulator.ImageComplete());
            const devsim::Bytes got = simulator.Image();
            EXPECT_EQ(got.size(), expected.size());
            // Compared inside EXPECT_TRUE so that a mismatch does not print thousands of binary
            // bytes; the sizes above are printed.
            EXPECT_TRUE(std::string(got.begin(), got.end()) == image);
            // The display (standard error with --json) says what the file was read as.
            EXPECT_NE((json ? child->Err() : child->Out()).find(line), std::string::npos)
                << child->Out() << child->Err();
            if (!json) {
                continue;
            }
            // Stays empty when the folder holds no file, and the field checks below then fail.
            QJsonObject receipt;
            for (const fs::directory_entry& entry : fs::directory_iterator(receipts)) {
                receipt = ParseObject(ContentsOf(entry.path().string()));
            }
            // The whole of standard output is parsed, so with --json it must hold the object and
            // nothing else.
            for (const QJsonObject& object : {ParseObject(child->Out()), receipt}) {
                const QJsonObject fileObject = object["file"].toObject();
                EXPECT_EQ(fileObject["format"].toString().toStdString(), c.format);
                // The default of -1 keeps a missing address from being taken for address 0.
                EXPECT_EQ(fileObject["baseAddress"].toInteger(-1), static_cast<qint64>(base));
                EXPECT_EQ(fileObject["size"].toInteger(), static_cast<qint64>(expected.size()));
                EXPECT_EQ(fileObject["sha256"].toString().toStdString(), Sha256(image));
                // size and sha256 are of the image, fileSize and fileSha256 of the record text on
                // disk; the two pairs differ for a record file.
                EXPECT_EQ(fileObject["fileSize"].toInteger(),
                          static_cast<qint64>(fs::file_size(file)));
                EXPECT_EQ(fileObject["fileSha256"].toString().toStdString(),
                          Sha256(ContentsOf(file)));
            }
        }
    }
}

// A station reads the file once and flashes each board with the image it describes.
TEST_F(ConsoleImageTest, AStationFlashesTheImageOfARecordFile) {
    const std::vector<Section> sections = {{0x08004000, Pattern(2500, 7)}};
    const std::string file = Records("fw.s19", "srec", sections);
    std::uint32_t base = 0;
    const Bytes expected = image_test::ImageOf(sections, &base);
    const std::string received = Path("received.bin");
    auto child =
        Start({"--station", "--demo-unpaced", "--json", "--save-received", received, file});
    // The station is not expected to end by itself, so the test waits for the first board's
    // success before it interrupts it.
    ASSERT_TRUE(child->WaitForOutput("\"outcome\":\"succeeded\"", 120s))
        << child->Out() << child->Err();
    child->Signal(SIGINT);
    // 130 is 128 + 2, the usual status for an end by SIGINT.
    EXPECT_EQ(child->Wait(60s), 130) << child->Err();
    EXPECT_TRUE(ContentsOf(received) == std::string(expected.begin(), expected.end()));
    EXPECT_NE(child->Err().find(file + ": S-record, 2500 bytes from 0x08004000"), std::string::npos)
        << child->Err();
    // Only the first line is parsed: a station may have written a line for a further board before
    // the signal reached it.
    const QJsonObject object = ParseObject(child->Out().substr(0, child->Out().find('\n')));
    EXPECT_EQ(object["file"].toObject()["format"].toString(), "s-record");
    EXPECT_EQ(object["file"].toObject()["baseAddress"].toInteger(), 0x08004000);
}

// --raw: the file's bytes as they stand, records or not; a binary file is told as one.
TEST_F(ConsoleImageTest, RawSendsTheTextAndABinaryFileIsToldAsOne) {
    const std::string hex = Records("fw.hex", "ihex", {{0x100, Pattern(2000)}});
    // Its first byte is 0x00, neither the ':' that starts an Intel HEX record nor the 'S' of an
    // S-record.
    const std::string binary = File("fw.bin", 3000);
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::string sent;
    } cases[] = {
        {"--raw", {"--raw", hex}, ContentsOf(hex)},
        {"a binary file", {binary}, ContentsOf(binary)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string received = Path("received.bin");
        std::vector<std::string> arguments = {"--json", "--demo-unpaced", "--save-received",
                                              received};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        auto child = Start(arguments);
        ASSERT_EQ(child->Wait(120s), 0) << child->Err();
        EXPECT_TRUE(ContentsOf(received) == c.sent);
        EXPECT_NE(child->Err().find("identical to"), std::string::npos) << child->Err();
        // These words are part of the line that tells of a record file, so their absence shows
        // that the file was not read as one.
        EXPECT_EQ(child->Err().find("bytes from 0x"), std::string::npos) << child->Err();
        const QJsonObject file = ParseObject(child->Out())["file"].toObject();
        EXPECT_EQ(file["format"].toString(), "binary");
        // isNull() is false for a missing key, so baseAddress has to be there, with the value
        // null.
        EXPECT_TRUE(file["baseAddress"].isNull());
        EXPECT_EQ(file["size"].toInteger(), static_cast<qint64>(c.sent.size()));
        EXPECT_EQ(file["fileSha256"].toString().toStdString(), Sha256(c.sent));
        // Nothing was converted, so both digests are of the same bytes.
        EXPECT_EQ(file["sha256"], file["fileSha256"]);
    }
}

// A broken record file is never sent as text: refused with the line (or the span) that is wrong,
// before a port is opened, as a file the program cannot use.
TEST_F(ConsoleImageTest, ABrokenRecordFileIsRefusedWithItsLine) {
    std::string text = ContentsOf(Records("good.hex", "ihex", {{0, Pattern(100)}}));
    // The second record's last checksum digit changed.
    const std::size_t second = text.find('\n') + 1;
    // objcopy ends Intel HEX lines with CR LF, so the character before the CR is the checksum's
    // last digit.
    const std::size_t end = text.find('\r', second);
    // A '0' becomes '1' and anything else '0', so the digit changes whatever it was.
    text[end - 1] = text[end - 1] == '0' ? '1' : '0';
    image_test::WriteFile(dir_ / "bad.hex", text);
    const std::string wide =
        Records("wide.s19", "srec", {{0, Pattern(16)}, {0x80000, Pattern(16, 2)}});
    const struct {
        const char* name;
        std::string file;
        const char* message;
        const char* outcome;
        // Follows the file's path directly in the message, hence the leading colon.
        const char* why;
    } cases[] = {
        {"a wrong checksum", Path("bad.hex"), "打开文件失败", "cannot-open-file",
         ": Intel HEX, line 2: wrong checksum"},
        {"records too far apart", wide, "文件太大!", "file-too-large",
         ": S-record, line 3: the records span 524304 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With several ports the JSON is an array with an object for each port, and the refusal
        // has to be told there too.
        for (const bool several : {false, true}) {
            SCOPED_TRACE(several ? "several ports" : "one port");
            std::vector<std::string> arguments = {"--json", "--demo-unpaced", c.file};
            if (several) {
                arguments.insert(arguments.begin(), {"--port", "COM77", "--port", "COM78"});
            }
            auto child = Start(arguments);
            EXPECT_EQ(child->Wait(60s), 2);
            EXPECT_NE(child->Err().find(c.message), std::string::npos) << child->Err();
            EXPECT_NE(child->Err().find("qintara-upgrade: " + c.file + c.why), std::string::npos)
                << child->Err();
            // The demo device reports nothing received, so the refusal came before any transfer.
            EXPECT_EQ(child->Err().find("demo device: received"), std::string::npos);
            const std::string out = child->Out();
            // ParseObject would turn the array into an empty object, so the document is kept
            // whole. An empty array gives an empty object at index 0, which fails the outcome
            // check.
            const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(out));
            const QJsonObject object =
                several ? document.array().at(0).toObject() : document.object();
            EXPECT_EQ(object["outcome"].toString().toStdString(), c.outcome) << out;
            EXPECT_NE(object["why"].toString().toStdString().find(c.why), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace app_test
