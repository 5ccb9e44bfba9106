// Choosing the console's port from --port, the demo device, QINTARA_PORT and the USB adapters
// plugged in; and how a port is shown in the list.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "app/console/PortChoice.h"
#include "app/console/PortList.h"

namespace {

using Kind = PortChoice::Kind;

// Checks how a port is chosen and how it is then shown. Small builders make port identities of
// three sorts: a USB adapter, a plain serial port and the demo device. The choice test passes
// ChoosePort the --port text, the environment's text, the demo flag and a callback that lists the
// ports, then compares the kind, port and note that come back. The remaining tests give the same
// sort of identities to PortLine and PortJson, for the text list and the JSON. The callback is
// part of the contract: it may be called only when the choice depends on what is plugged in.
qplat::PortIdentity Usb(const char* com, const char* device, const char* serial) {
    qplat::PortIdentity port;
    port.comName = com;
    port.device = device;
    port.vendorId = "0403";
    port.productId = "6001";
    port.manufacturer = "FTDI";
    port.product = "FT232R USB UART";
    port.serialNumber = serial;
    // The path is built from the serial number, so an empty serial leaves a bare prefix here; a
    // test that wants no path has to clear this field itself.
    port.stableName = std::string("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_") + serial;
    return port;
}

// Sets no USB fields, so the port appears in listings but does not count as a USB serial adapter
// when one is looked for.
qplat::PortIdentity Plain(const char* com, const char* device) {
    qplat::PortIdentity port;
    port.comName = com;
    port.device = device;
    return port;
}

// Starts as a plain port, so it has no USB identity either; the virtual flag is what sets it
// apart.
qplat::PortIdentity Demo(const char* com) {
    qplat::PortIdentity port = Plain(com, "virtual:demo");
    port.isVirtual = true;
    return port;
}

TEST(PortChoiceTest, TheGivenPortTheDemoTheEnvironmentOrTheOnlyAdapterDecides) {
    // Not an empty list: two ports exist but neither is a USB adapter, so nothing can be picked
    // and the note still has ports to show.
    const std::vector<qplat::PortIdentity> none = {Plain("COM1", "/dev/ttyS0"), Demo("COM2")};
    // The plain port stands first on purpose. COM101 must be picked because it is the only USB
    // adapter, not because it is the first or only port.
    const std::vector<qplat::PortIdentity> one = {Plain("COM1", "/dev/ttyS0"),
                                                  Usb("COM101", "/dev/ttyUSB0", "A1")};
    // The serial numbers differ, so "auto" cannot decide between these two while "usb:B2" leads to
    // COM102 alone.
    const std::vector<qplat::PortIdentity> two = {Usb("COM101", "/dev/ttyUSB0", "A1"),
                                                  Usb("COM102", "/dev/ttyUSB1", "B2")};
    // Two ports of one adapter share its serial number.
    const std::vector<qplat::PortIdentity> twins = {Usb("COM101", "/dev/ttyUSB0", "D1"),
                                                    Usb("COM102", "/dev/ttyUSB1", "D1")};
    // The sources are tried in turn: the given port, the demo, the environment, then the only
    // adapter. With "COM3" given and "COM7" in the environment the result is COM3; with nothing
    // given, the demo on and "COM7" in the environment it is the demo.
    const struct {
        const char* name;
        // Empty means that no --port was given; the same goes for the environment's text below.
        std::string given;
        std::string environment;
        bool demo;
        const std::vector<qplat::PortIdentity>* ports;  // null: must not be asked for
        Kind kind;
        // What the caller would open. "usb:B2" is turned into COM102, but "usb:A" matches neither
        // A1 nor B2 in full and comes back unchanged, still as kPort. It is empty for the demo and
        // for an undecided choice.
        std::string port;
        // Parts are looked for separately, in no set order. One that starts with a newline and two
        // spaces also proves that the port begins an indented line of its own.
        std::vector<std::string> note;  // each in the note; empty: no note at all
    } cases[] = {
        {"a COM name as it stands", "COM3", "", false, nullptr, Kind::kPort, "COM3", {}},
        {"a by-id path as it stands",
         "/dev/serial/by-id/usb-X",
         "",
         false,
         nullptr,
         Kind::kPort,
         "/dev/serial/by-id/usb-X",
         {}},
        {"--port wins over the environment",
         "COM3",
         "COM7",
         false,
         nullptr,
         Kind::kPort,
         "COM3",
         {}},
        {"--port wins over the demo", "COM3", "", true, nullptr, Kind::kPort, "COM3", {}},
        {"the demo wins over the environment", "", "COM7", true, nullptr, Kind::kDemo, "", {}},
        {"the environment", "", "COM7", false, nullptr, Kind::kPort, "COM7", {}},
        {"the only adapter, unasked",
         "",
         "",
         false,
         &one,
         Kind::kPort,
         "COM101",
         {"port: COM101 (/dev/ttyUSB0, FTDI FT232R USB UART, USB 0403:6001, serial A1)",
          "the only USB serial adapter"}},
        {"auto", "auto", "", false, &one, Kind::kPort, "COM101", {"COM101"}},
        {"auto from the environment",
         "",
         "auto",
         false,
         &one,
         Kind::kPort,
         "COM101",
         {"the only USB serial adapter"}},
        {"no adapter, unasked: the ports there are",
         "",
         "",
         false,
         &none,
         Kind::kUndecided,
         "",
         {"no port given, and no USB serial adapter is plugged in", "--demo",
          "\n  COM1     /dev/ttyS0", "\n  COM2     virtual:demo  demo device"}},
        {"no port at all",
         "",
         "",
         false,
         &two,
         Kind::kUndecided,
         "",
         {"no port given, and 2 USB serial adapters are plugged in", "by-id",
          "\n  COM101   /dev/ttyUSB0  0403:6001", "\n  COM102   /dev/ttyUSB1"}},
        {"auto with none",
         "auto",
         "",
         false,
         &none,
         Kind::kUndecided,
         "",
         {"--port auto: no USB serial adapter"}},
        {"auto with two",
         "auto",
         "",
         false,
         &two,
         Kind::kUndecided,
         "",
         {"--port auto: 2 USB serial adapters", "serial A1", "serial B2"}},
        {"auto in the environment with two",
         "",
         "auto",
         false,
         &two,
         Kind::kUndecided,
         "",
         {"QINTARA_PORT=auto: 2 USB serial adapters"}},
        {"by serial number",
         "usb:B2",
         "",
         false,
         &two,
         Kind::kPort,
         "COM102",
         {"port: usb:B2 is COM102 (/dev/ttyUSB1"}},
        {"by serial number from the environment",
         "",
         "usb:A1",
         false,
         &two,
         Kind::kPort,
         "COM101",
         {"QINTARA_PORT=usb:A1 is COM101"}},
        // Not there: the run goes on and says it could not open it, as for a missing COMn.
        {"a serial number no adapter has",
         "usb:Z9",
         "",
         false,
         &two,
         Kind::kPort,
         "usb:Z9",
         {"no USB serial adapter with serial number Z9", "\n  COM101", "\n  COM102"}},
        {"a serial number on no adapter in the environment",
         "",
         "usb:Z9",
         false,
         &one,
         Kind::kPort,
         "usb:Z9",
         {"serial number Z9"}},
        {"a serial number two ports have",
         "usb:D1",
         "",
         false,
         &twins,
         Kind::kUndecided,
         "",
         {"usb:D1: 2 ports have that serial number", "by-id", "\n  COM101", "\n  COM102"}},
        {"no serial number",
         "usb:",
         "",
         false,
         &two,
         Kind::kUndecided,
         "",
         {"usb:: no serial number"}},
        {"the serial number is matched whole",
         "usb:A",
         "",
         false,
         &two,
         Kind::kPort,
         "usb:A",
         {"serial number A is"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool asked = false;
        // The callback notes that it was called. For a row without ports it returns an empty list,
        // so an unwanted call shows up as a failed check on asked instead of a null dereference.
        const PortChoice choice = ChoosePort(c.given, c.environment, c.demo, [&] {
            asked = true;
            return c.ports != nullptr ? *c.ports : std::vector<qplat::PortIdentity>{};
        });
        EXPECT_EQ(choice.kind, c.kind) << choice.note;
        EXPECT_EQ(choice.port, c.port);
        // Holds in both directions: "COM3" must be settled without listing ports, and "auto" or a
        // "usb:" name must have listed them.
        EXPECT_EQ(asked, c.ports != nullptr);
        // An empty list of parts demands an empty note; without this check such a row would pass
        // with any note, as the loop below would have nothing to look for.
        if (c.note.empty()) {
            EXPECT_EQ(choice.note, "");
        }
        for (const std::string& part : c.note) {
            EXPECT_NE(choice.note.find(part), std::string::npos) << choice.note;
        }
    }
}

TEST(PortChoiceTest, APortLineBeginsWithItsNameAndDeviceAndLeavesOutWhatIsUnknown) {
    qplat::PortIdentity held = Usb("COM101", "/dev/ttyUSB0", "A1");
    // Two holders, to show that they are joined with a comma in the order stored: 4242 comes
    // before 77, so they are not sorted by process number.
    held.holders = {{4242, "minicom"}, {77, "cat"}};
    // An adapter that tells only its USB ids. Its line must end right after 0403:6001, with no
    // label or spaces left over for the missing parts.
    qplat::PortIdentity nameless = Usb("COM201", "/dev/ttyACM0", "");
    nameless.manufacturer = "";
    nameless.product = "";
    nameless.stableName = "";
    qplat::PortIdentity sameName = Usb("COM102", "/dev/ttyUSB1", "B2");
    sameName.manufacturer = "Silicon Labs";
    // The product already begins with the maker's name, so the line must say "Silicon Labs CP2102"
    // once, not "Silicon Labs Silicon Labs CP2102".
    sameName.product = "Silicon Labs CP2102";
    const struct {
        qplat::PortIdentity port;
        // The name is padded to nine columns: COM1 is followed by five spaces and COM101 by three.
        // The parts after it are set apart by two spaces and are not padded.
        std::string line;
    } cases[] = {
        {Plain("COM1", "/dev/ttyS0"), "COM1     /dev/ttyS0"},
        {Demo("COM2"), "COM2     virtual:demo  demo device (simulated, in this program)"},
        {held,
         "COM101   /dev/ttyUSB0  0403:6001  FTDI FT232R USB UART  serial A1  "
         "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1  in use by process 4242 (minicom), "
         "process 77 (cat)"},
        {nameless, "COM201   /dev/ttyACM0  0403:6001"},
        {sameName,
         "COM102   /dev/ttyUSB1  0403:6001  Silicon Labs CP2102  serial B2  "
         "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_B2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PortLine(c.port), c.line);
    }
}

// An object as Qt reads it from the program's own text.
QJsonObject AsQt(const Json& object) {
    // Going through the written text checks what a reader of the output would get, not just the
    // value in memory. Text that does not parse gives an empty object, so the checks on its fields
    // then fail.
    return QJsonDocument::fromJson(QByteArray::fromStdString(CompactJson(object))).object();
}

TEST(PortChoiceTest, APortAsJsonHasEveryFieldAndNullForWhatIsUnknown) {
    qplat::PortIdentity held = Usb("COM101", "/dev/ttyUSB0", "A1");
    held.holders = {{4242, "minicom"}};
    const QJsonObject usb = AsQt(PortJson(held));
    EXPECT_EQ(usb["port"].toString(), "COM101");
    EXPECT_EQ(usb["device"].toString(), "/dev/ttyUSB0");
    EXPECT_EQ(usb["by_id"].toString(), "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1");
    // The ids must be JSON strings: toString gives an empty string for a number, and a number
    // would also lose the leading zero of 0403.
    EXPECT_EQ(usb["vid"].toString(), "0403");
    EXPECT_EQ(usb["pid"].toString(), "6001");
    EXPECT_EQ(usb["manufacturer"].toString(), "FTDI");
    EXPECT_EQ(usb["product"].toString(), "FT232R USB UART");
    EXPECT_EQ(usb["serial"].toString(), "A1");
    // Asserted, because the lines below read element 0.
    ASSERT_EQ(usb["holders"].toArray().size(), 1);
    EXPECT_EQ(usb["holders"].toArray()[0].toObject()["pid"].toInt(), 4242);
    EXPECT_EQ(usb["holders"].toArray()[0].toObject()["name"].toString(), "minicom");
    // The default is true, so a missing field fails here as well as a wrong one.
    EXPECT_FALSE(usb["virtual"].toBool(true));

    const QJsonObject demo = AsQt(PortJson(Demo("COM2")));
    for (const char* key : {"by_id", "vid", "pid", "manufacturer", "product", "serial"}) {
        // Qt reports a missing key as undefined, not null, so this proves that the key is written
        // with an explicit null.
        EXPECT_TRUE(demo[key].isNull()) << key;
    }
    EXPECT_TRUE(demo["holders"].toArray().isEmpty());
    EXPECT_TRUE(demo["virtual"].toBool());
}

}  // namespace
