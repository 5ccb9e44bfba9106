// Receipts written whole under names of their own, never over an earlier file, also with many
// writers at once; their file names and their objects.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/records/Receipts.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// An object as Qt reads it from the program's own text.
QJsonObject AsQt(const Json& object) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(CompactJson(object))).object();
}

class ReceiptsTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(folder_.Path().empty()); }

    static std::string Contents(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Made empty for this test alone, whatever an earlier run left.
    const testsupport::TempDir folder_{"qintara-receipts"};
    const fs::path dir_ = folder_.Path();
};

TEST_F(ReceiptsTest, AnEarlierFileIsNeverReplaced) {
    std::ofstream(dir_ / "stem-1.json") << "earlier";
    std::ofstream(dir_ / "stem-3.json") << "also earlier";
    std::string error;
    const Json receipt{{"outcome", "succeeded"}};
    const std::string first = WriteReceipt(dir_.string(), "stem", receipt, &error);
    const std::string second = WriteReceipt(dir_.string(), "stem", receipt, &error);
    EXPECT_EQ(first, (dir_ / "stem-2.json").string()) << error;
    EXPECT_EQ(second, (dir_ / "stem-4.json").string()) << error;
    EXPECT_EQ(Contents(dir_ / "stem-1.json"), "earlier");
    EXPECT_EQ(Contents(dir_ / "stem-3.json"), "also earlier");
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(Contents(first))).object(),
              AsQt(receipt));
    // Nothing else is left behind: no temporary file.
    EXPECT_EQ(Names(), (std::vector<std::string>{"stem-1.json", "stem-2.json", "stem-3.json",
                                                 "stem-4.json"}));
}

// The folder as given, with or without a separator at its end: one separator before the name.
TEST_F(ReceiptsTest, TheNameFollowsTheFolderAfterOneSeparator) {
    std::string error;
    for (const std::string& folder : {dir_.string(), dir_.string() + "/"}) {
        SCOPED_TRACE(folder);
        const std::string path = WriteReceipt(folder, "one", Json::object(), &error);
        EXPECT_EQ(fs::path(path).parent_path(), dir_) << error;
        EXPECT_EQ(path.find("//"), std::string::npos) << path;
    }
}

// Writers that race for the same names each get one of their own, whole.
TEST_F(ReceiptsTest, WritersAtOnceEachGetANameOfTheirOwn) {
    constexpr int kWriters = 16;
    std::vector<std::string> paths(kWriters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
        threads.emplace_back([&, i] {
            std::string error;
            paths[static_cast<std::size_t>(i)] =
                WriteReceipt(dir_.string(), "same", Json{{"writer", i}}, &error);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::set<int> writers;
    for (const std::string& path : paths) {
        ASSERT_FALSE(path.empty());
        writers.insert(QJsonDocument::fromJson(QByteArray::fromStdString(Contents(path)))
                           .object()["writer"]
                           .toInt(-1));
    }
    EXPECT_EQ(writers.size(), static_cast<std::size_t>(kWriters));
    EXPECT_EQ(Names().size(), static_cast<std::size_t>(kWriters));
}

TEST_F(ReceiptsTest, AFolderThatIsNoneIsReported) {
    std::ofstream(dir_ / "file") << "x";
    std::string error;
    EXPECT_EQ(WriteReceipt((dir_ / "missing").string(), "stem", Json::object(), &error), "");
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
    error.clear();
    EXPECT_FALSE(PrepareReceiptFolder((dir_ / "file").string(), &error));
    EXPECT_NE(error.find("file"), std::string::npos) << error;
    // A folder not there yet is made.
    EXPECT_TRUE(PrepareReceiptFolder((dir_ / "new" / "deeper").string(), &error)) << error;
    EXPECT_TRUE(fs::is_directory(dir_ / "new" / "deeper"));
}

// A receipt is made as any new file is, for the station's users to read: mode 0666 less the
// umask, not 0600. The folder's probe leaves nothing behind.
TEST_F(ReceiptsTest, AReceiptHasTheModeNewFilesGetAndTheProbeLeavesNothing) {
    std::string error;
    ASSERT_TRUE(PrepareReceiptFolder(dir_.string(), &error)) << error;
    EXPECT_TRUE(Names().empty());
    for (const mode_t mask : {022, 002, 077}) {
        SCOPED_TRACE(mask);
        const mode_t before = ::umask(mask);
        const std::string path = WriteReceipt(dir_.string(), "mode", Json::object(), &error);
        ::umask(before);
        ASSERT_FALSE(path.empty()) << error;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    }
    EXPECT_EQ(Names(), (std::vector<std::string>{"mode-1.json", "mode-2.json", "mode-3.json"}));
}

// A folder that takes nothing is told before any run, whatever the permission bits say.
TEST(ReceiptFolderProbeTest, FoldersThatTakeNoFileAreRefused) {
    for (const char* folder : {"/proc", "/sys"}) {
        SCOPED_TRACE(folder);
        std::string error;
        EXPECT_FALSE(PrepareReceiptFolder(folder, &error));
        EXPECT_EQ(error.rfind(std::string(folder) + ": cannot hold receipts", 0), 0u) << error;
    }
}

// The name: the run's UTC time, the port (a device path as given, else the COM name) and the
// adapter's serial number, with nothing a file name cannot hold.
TEST(ReceiptStemTest, NamesTheTimePortAndSerial) {
    const struct {
        const char* given;
        const char* name;  // "" for null
        const char* serial;
        const char* stem;
    } cases[] = {
        {"COM5", "COM5", "A50285BI", "20261222T085244Z-COM5-A50285BI"},
        {"usb:A50285BI", "COM101", "A50285BI", "20261222T085244Z-COM101-A50285BI"},
        {"/dev/pts/3", "COM2", "", "20261222T085244Z-pts_3"},
        {"/dev/ttyUSB0", "COM101", "A5/0 28", "20261222T085244Z-ttyUSB0-A5_0_28"},
        {"COM77", "", "", "20261222T085244Z-COM77"},
        {"../../etc", "", "", "20261222T085244Z-etc"},
        // A relative path too: the COM number taken for it was its run's alone.
        {"./links/COM801", "COM200", "", "20261222T085244Z-links_COM801"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        ReceiptFacts facts;
        facts.startedUtc = "2026-12-22T08:52:44.120Z";
        facts.port = Json{{"given", c.given},
                          {"name", *c.name == '\0' ? Json() : Json(c.name)},
                          {"identity", *c.serial == '\0' ? Json() : Json{{"serial", c.serial}}}};
        EXPECT_EQ(ReceiptStem(facts), c.stem);
    }
}

TEST(ReceiptObjectTest, TellsTheRunAndTheImage) {
    ReceiptFacts facts;
    facts.startedUtc = "2026-12-22T08:52:44.120Z";
    facts.seconds = 2.5;
    facts.port = Json{{"given", "COM5"}, {"name", "COM5"}};
    facts.filePath = "/srv/images/fw-2.1.bin";
    facts.fileSize = 5000;
    facts.sha256 = "ab12";
    facts.transferred = true;
    facts.verdict.code = 5;
    facts.verdict.outcome = "transfer-failed";
    facts.verdict.message = "升级失败!";
    facts.verdict.why = "why: block 3";
    facts.report.blocks = 5;
    facts.report.acknowledged = 2;
    facts.resends = {{3, 5}, {1, 1}};
    const QJsonObject receipt = AsQt(ReceiptObject(facts));
    EXPECT_EQ(receipt["time"].toString(), "2026-12-22T08:52:44.120Z");
    EXPECT_FALSE(receipt["station"].toString().isEmpty());
    EXPECT_FALSE(receipt["program"].toObject()["version"].toString().isEmpty());
    EXPECT_EQ(receipt["file"].toObject()["name"].toString(), "fw-2.1.bin");
    EXPECT_EQ(receipt["file"].toObject()["size"].toInt(), 5000);
    EXPECT_EQ(receipt["file"].toObject()["sha256"].toString(), "ab12");
    EXPECT_EQ(receipt["outcome"].toString(), "transfer-failed");
    EXPECT_EQ(receipt["exitCode"].toInt(), 5);
    EXPECT_EQ(receipt["message"].toString(), "升级失败!");
    EXPECT_EQ(receipt["why"].toString(), "block 3");  // the field names it: no label
    EXPECT_TRUE(receipt["note"].isNull());
    EXPECT_EQ(receipt["blocks"].toInt(), 5);
    EXPECT_EQ(receipt["acknowledged"].toInt(), 2);
    EXPECT_EQ(receipt["resends"].toInt(), 6);
    EXPECT_EQ(receipt["resendsPerBlock"].toObject(), (QJsonObject{{"1", 1}, {"3", 5}}));
    EXPECT_EQ(receipt["seconds"].toDouble(), 2.5);
}

// The line's labels: each as given, null when not; the station's id is the host's name unless
// one is given, and `station` stays the host's name either way.
TEST(ReceiptObjectTest, CarriesTheLinesLabels) {
    struct Case {
        ReceiptLabels labels;
        const char* stationId;  // nullptr: the host's name
        const char* operatorName;
        const char* workOrder;
        const char* lot;
    };
    const Case cases[] = {
        {{}, nullptr, nullptr, nullptr, nullptr},
        {{"L3-S2", "", "", ""}, "L3-S2", nullptr, nullptr, nullptr},
        {{"", "王伟", "WO-1187", "LOT 7/B"}, nullptr, "王伟", "WO-1187", "LOT 7/B"},
        {{"L3-S2", "ana", "WO-1", "L1"}, "L3-S2", "ana", "WO-1", "L1"},
    };
    for (const Case& c : cases) {
        ReceiptFacts facts;
        facts.startedUtc = "2026-12-22T08:52:44.120Z";
        facts.labels = c.labels;
        const Json receipt = ReceiptObject(facts);
        const std::string host = receipt["station"].get<std::string>();
        EXPECT_FALSE(host.empty());
        EXPECT_EQ(receipt["stationId"], c.stationId ? Json(c.stationId) : Json(host));
        for (const auto& [key, want] :
             {std::pair{"operator", c.operatorName}, std::pair{"workOrder", c.workOrder},
              std::pair{"lot", c.lot}}) {
            EXPECT_EQ(receipt[key], want ? Json(want) : Json()) << key;
        }
    }
}

// The file's format and base address, and the file's own size and digest beside the image's; a
// binary file's are the image's, and a file that was never loaded has them null.
TEST(ReceiptObjectTest, TellsWhatTheFileHeld) {
    ReceiptFacts facts;
    facts.filePath = "fw.hex";
    facts.fileSize = 5000;
    facts.sha256 = "ab12";
    facts.transferred = true;
    const QJsonObject binary = AsQt(ReceiptObject(facts))["file"].toObject();
    EXPECT_EQ(binary["format"].toString(), "binary");
    EXPECT_TRUE(binary["baseAddress"].isNull());
    EXPECT_EQ(binary["fileSize"].toInt(), 5000);
    EXPECT_EQ(binary["fileSha256"].toString(), "ab12");

    ImageFileInfo image;
    image.format = ImageFormat::kIntelHex;
    image.length = 5000;
    image.base = 0x08004000;
    image.fileSize = 14100;
    image.fileSha256 = "cd34";
    image.imageSha256 = "ab12";
    facts.image = image;
    const QJsonObject hex = AsQt(ReceiptObject(facts))["file"].toObject();
    EXPECT_EQ(hex["format"].toString(), "intel-hex");
    EXPECT_EQ(hex["baseAddress"].toInteger(), 0x08004000);
    EXPECT_EQ(hex["size"].toInt(), 5000);
    EXPECT_EQ(hex["sha256"].toString(), "ab12");
    EXPECT_EQ(hex["fileSize"].toInt(), 14100);
    EXPECT_EQ(hex["fileSha256"].toString(), "cd34");
    EXPECT_EQ(hex["name"].toString(), "fw.hex");

    facts.transferred = false;
    const QJsonObject refused = AsQt(ReceiptObject(facts))["file"].toObject();
    for (const char* key : {"size", "sha256", "format", "baseAddress", "fileSize", "fileSha256"}) {
        EXPECT_TRUE(refused[key].isNull()) << key;
    }
}

}  // namespace
