// The services under the dialog that the tests above do not reach as a whole: the registry's
// buffer sizes, the file filter's translation, and drop handles.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/afxdlgs.h"
#include "platform/linux/mfc/native.h"
#include "platform/linux/registry/testing.h"
#include "platform/shellapi.h"
#include "platform/winreg.h"

namespace {

// Each test installs its own list of serial ports; TearDown takes that override away again, so no
// list reaches the next test.
struct RegistryTest : ::testing::Test {
    void TearDown() override { qplat::registry::SetSerialCommForTesting(std::nullopt); }
};

TEST_F(RegistryTest, EnumeratesNamesAndDataWithTheirSizes) {
    // The calls below depend on this order: index 0 is the ttyUSB0 entry, index 1 is Serial0, and
    // index 2 is past the end.
    qplat::registry::SetSerialCommForTesting(
        qplat::registry::Values{{"/dev/ttyUSB0", "COM101"}, {"\\Device\\Serial0", "COM1"}});
    HKEY key = nullptr;
    ASSERT_EQ(
        RegOpenKeyEx(HKEY_LOCAL_MACHINE, "hardware\\devicemap\\serialcomm", 0, KEY_READ, &key),
        ERROR_SUCCESS);
    char name[256];
    BYTE data[256];
    // Both sizes go in as the room in the buffer and come back as the length, so they have to be
    // set again before a call that needs the full room.
    DWORD nameSize = sizeof name, dataSize = sizeof data, type = 0;
    ASSERT_EQ(RegEnumValue(key, 0, name, &nameSize, nullptr, &type, data, &dataSize),
              ERROR_SUCCESS);
    EXPECT_STREQ(name, "/dev/ttyUSB0");
    EXPECT_EQ(nameSize, 12u);  // without the zero
    EXPECT_STREQ(reinterpret_cast<char*>(data), "COM101");
    EXPECT_EQ(dataSize, 7u);  // with the zero
    EXPECT_EQ(type, REG_SZ);

    // Buffers one byte too small, for the name and for the data.
    nameSize = 16;  // "\Device\Serial0" is 15 characters: fits exactly
    dataSize = 4;   // "COM1" needs 5 bytes
    EXPECT_EQ(RegEnumValue(key, 1, name, &nameSize, nullptr, nullptr, data, &dataSize),
              ERROR_MORE_DATA);
    EXPECT_EQ(dataSize, 5u);
    // One short: 15 characters and the zero need 16. The data gets its full size back, so only the
    // name can cause this failure.
    nameSize = 15;
    dataSize = sizeof data;
    EXPECT_EQ(RegEnumValue(key, 1, name, &nameSize, nullptr, nullptr, data, &dataSize),
              ERROR_MORE_DATA);
    nameSize = sizeof name;
    EXPECT_EQ(RegEnumValue(key, 2, name, &nameSize, nullptr, nullptr, data, &dataSize),
              ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, OtherKeysDoNotExist) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    // The root counts too: apart from its case, this is the path that opens under
    // HKEY_LOCAL_MACHINE in the test above.
    EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
}

TEST(FileFilterTest, TranslatesToQtNameFilters) {
    struct Case {
        const char* filter;
        std::vector<std::string> expected;
    };
    // Descriptions and patterns alternate between the bars. Each letter of a pattern becomes a
    // class of both cases, so *.bin also finds FW.BIN where names are case-sensitive; *.* becomes
    // *, since a literal *.* would miss names without a dot.
    const Case cases[] = {
        {"bin文件(*.bin)|*.bin|全部文件(*.*)|*.*||",
         {"bin文件(*.bin) (*.[bB][iI][nN])", "全部文件(*.*) (*)"}},
        {"Images|*.hex;*.BIN||", {"Images (*.[hH][eE][xX] *.[bB][iI][nN])"}},
        {"Everything|*|", {"Everything (*)"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        EXPECT_EQ(qplat::TranslateFileFilter(c.filter), c.expected);
    }
}

TEST(DropHandleTest, QueriesCountLengthsAndCutsOnlyWhenAskedTo) {
    HDROP drop = qplat::mfc::NewDrop({"/a/first.bin", "/b"}, POINT{3, 4});
    // Index 0xFFFFFFFF asks for the number of files, not for a name.
    EXPECT_EQ(DragQueryFile(drop, 0xFFFFFFFF, nullptr, 0), 2u);
    // With no buffer the result is the length needed, without the zero.
    EXPECT_EQ(DragQueryFile(drop, 0, nullptr, 0), 12u);
    char buffer[8];
    // Eight bytes hold seven characters and the zero, and the result counts what was copied, not
    // the full 12.
    EXPECT_EQ(DragQueryFile(drop, 0, buffer, sizeof buffer), 7u);
    EXPECT_STREQ(buffer, "/a/firs");
    char whole[13];
    EXPECT_EQ(DragQueryFile(drop, 0, whole, sizeof whole), 12u);
    EXPECT_STREQ(whole, "/a/first.bin");
    // Valid indexes are 0 and 1, so 2 yields nothing.
    EXPECT_EQ(DragQueryFile(drop, 2, whole, sizeof whole), 0u);
    POINT p{};
    EXPECT_TRUE(DragQueryPoint(drop, &p));
    EXPECT_EQ(p.x, 3);
    DragFinish(drop);
    EXPECT_EQ(DragQueryFile(drop, 0xFFFFFFFF, nullptr, 0), 0u);  // a finished drop is gone
}

}  // namespace
