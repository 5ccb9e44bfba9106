// The serial contract suite's lines on Linux: the in-process virtual pair, a pty whose master is
// the far end (named COMn by a link in the test's ports folder), and a real pair of ports joined
// by a null-modem cable when QINTARA_TEST_PORT and QINTARA_TEST_PORT2 name them.
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/virtual_serial.h"
#include "tests/serial/PortFar.h"
#include "tests/serial/SerialBackend.h"
#include "tests/support/HermeticEnvironment.h"
#include "tests/support/Pty.h"

namespace serialcontract {

namespace {

class VirtualFar final : public FarEnd {
  public:
    explicit VirtualFar(qplat::VirtualSerialPair pair) : pair_(std::move(pair)) {}
    bool Write(const void* data, std::size_t count) override {
        return pair_.b->Write(data, count) == count;
    }
    std::string Read(std::size_t count, int timeoutMs) override {
        const auto bytes = pair_.b->ReadExact(count, static_cast<DWORD>(timeoutMs));
        return std::string(bytes.begin(), bytes.end());
    }
    std::size_t Available() override { return pair_.b->Available(); }
    void Pace(DWORD) override { pair_.SetPacing(true); }  // at the port's own rate
    void SetInput(DWORD line, bool on) override {
        switch (line) {
            case MS_CTS_ON:
                pair_.b->SetCts(on);
                break;
            case MS_DSR_ON:
                pair_.b->SetDsr(on);
                break;
            case MS_RING_ON:
                pair_.b->SetRing(on);
                break;
            case MS_RLSD_ON:
                pair_.b->SetCarrier(on);
                break;
        }
    }
    bool Rts() override { return pair_.b->OtherRts(); }
    bool Dtr() override { return pair_.b->OtherDtr(); }
    bool Break() override { return pair_.b->OtherBreak(); }
    DWORD Baud() override { return pair_.b->OtherBaud(); }
    void GoAway() override { pair_.Unplug(); }

  private:
    qplat::VirtualSerialPair pair_;
};

std::unique_ptr<Line> MakeVirtual(std::string* why) {
    qplat::VirtualSerialPair pair = qplat::CreateVirtualSerialPair();
    const int number = pair.a->RegisterCom();
    if (number == 0) {
        *why = "no free COM number for the virtual pair";
        return nullptr;
    }
    auto line = std::make_unique<Line>();
    line->name = "\\\\.\\COM" + std::to_string(number);
    line->farEnd = std::make_unique<VirtualFar>(std::move(pair));
    return line;
}

class PtyFar final : public FarEnd {
  public:
    PtyFar(std::unique_ptr<testsupport::Pty> pty, std::string link)
        : pty_(std::move(pty)), link_(std::move(link)) {}
    ~PtyFar() override {
        std::error_code ignored;
        std::filesystem::remove(link_, ignored);
    }
    bool Write(const void* data, std::size_t count) override { return pty_->Write(data, count); }
    std::string Read(std::size_t count, int timeoutMs) override {
        return pty_->ReadString(count, timeoutMs);
    }
    std::size_t Available() override { return pty_->Available(); }
    void GoAway() override { pty_->CloseMaster(); }

  private:
    std::unique_ptr<testsupport::Pty> pty_;
    std::string link_;
};

std::unique_ptr<Line> MakePty(std::string* why) {
    auto pty = std::make_unique<testsupport::Pty>();
    if (!pty->Ok()) {
        *why = "no pseudo-terminal could be made";
        return nullptr;
    }
    // The lowest number the test's own ports folder leaves free.
    namespace fs = std::filesystem;
    const fs::path folder = testenv::Current().ports;
    std::error_code ec;
    for (int number = 1; number <= 1024; ++number) {
        const fs::path link = folder / ("COM" + std::to_string(number));
        if (fs::exists(fs::symlink_status(link, ec))) {
            continue;
        }
        fs::create_symlink(pty->Path(), link, ec);
        if (ec) {
            *why = "cannot link " + link.string() + ": " + ec.message();
            return nullptr;
        }
        auto line = std::make_unique<Line>();
        line->name = "\\\\.\\COM" + std::to_string(number);
        line->farEnd = std::make_unique<PtyFar>(std::move(pty), link.string());
        return line;
    }
    *why = "no free COM number in " + folder.string();
    return nullptr;
}

}  // namespace

std::vector<Backend> Backends() {
    Capabilities virtualPair;
    virtualPair.comName = true;
    virtualPair.lineTime = true;
    virtualPair.dataFormats = true;
    virtualPair.anyRate = true;
    virtualPair.modemInputs = true;
    virtualPair.modemOutputs = true;
    virtualPair.farBaud = true;
    virtualPair.farEndGoes = true;

    // A pty holds any rate, but only 8 data bits without parity, has no modem lines and no line
    // time; its master can close.
    Capabilities pty;
    pty.comName = true;
    pty.anyRate = true;
    pty.farEndGoes = true;

    // Real UARTs take the line time and the usual formats; which modem lines a cable carries
    // and which odd rates a chip makes differ, so neither is taken for granted.
    Capabilities real;
    real.comName = IsComName(std::getenv("QINTARA_TEST_PORT"));
    real.lineTime = true;
    real.dataFormats = true;

    return {{"VirtualPair", virtualPair, MakeVirtual},
            {"Pty", pty, MakePty},
            {"RealPortPair", real, MakeRealPair}};
}

}  // namespace serialcontract
