/*
 * Runs a simulated device behind one end of a virtual serial pair, so an upgrade can talk to it
 * through a COM number. The constructor turns the fault name into simulator options, registers end
 * `a`, then starts a runner that joins the simulator to the pair. The query methods read the
 * simulator's state, and `Report` sums it up in one line.
 */
#include "app/DemoDevice.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <sstream>

#include "platform/virtual_serial.h"
#include "tools/devsim/DeviceLink.h"
#include "tools/devsim/DeviceSimulator.h"
#include "tools/devsim/VirtualLink.h"

// Members are destroyed in reverse order, so the runner goes before the simulator and pair it was
// built on.
struct CDemoDevice::Device {
    qplat::VirtualSerialPair pair;
    std::unique_ptr<devsim::DeviceSimulator> simulator;
    std::unique_ptr<devsim::DeviceRunner> runner;
};

namespace {

devsim::Options OptionsFor(const std::string& fault) {
    devsim::Options options;
    if (fault == "silent") {
        options.silent = true;
    } else if (fault == "no-ack") {
        // The first block goes unanswered however often it comes, so no block is acknowledged.
        options.dropBlock = 1;
        options.dropSends = INT_MAX;
    } else if (fault == "no-last-ack") {
        options.restartAfterLastBlock = true;
    }
    // A string that matches no branch, "" included, leaves the defaults.
    return options;
}

}  // namespace

std::string DemoUnavailableReason() {
    return {};
}

CDemoDevice::CDemoDevice(bool paced, const std::string& fault)
    : m_device(std::make_unique<Device>(
          Device{qplat::CreateVirtualSerialPair(paced),
                 std::make_unique<devsim::DeviceSimulator>(OptionsFor(fault)), nullptr})) {
    m_comNumber = m_device->pair.a->RegisterCom(0);
    // Built only once `Device` is in its final place on the heap, because the runner is handed the
    // simulator and pair stored there.
    m_device->runner = std::make_unique<devsim::DeviceRunner>(
        *m_device->simulator, std::make_unique<devsim::VirtualLink>(m_device->pair));
}

CDemoDevice::~CDemoDevice() {
    // The runner must be gone before its port is unregistered.
    m_device->runner.reset();
    m_device->pair.a->UnregisterCom();
}

std::vector<unsigned char> CDemoDevice::ReceivedImage() const {
    return m_device->simulator->Image();
}

bool CDemoDevice::ImageComplete() const {
    return m_device->simulator->ImageComplete();
}

bool CDemoDevice::SaveImage(const std::string& path) const {
    return m_device->simulator->WriteImage(path);
}

std::string CDemoDevice::Report(const std::string& file, const unsigned char* sent,
                                std::size_t length) const {
    std::ostringstream out;
    if (!m_device->simulator->HeaderSeen()) {
        out << "demo device: no image was announced";
        return out.str();
    }
    const auto image = m_device->simulator->Image();
    const std::uint32_t announced = m_device->simulator->AnnouncedLength();
    // The block count rounds up to whole 1024-byte blocks: 2048 bytes give 2, 2049 give 3.
    out << "demo device: received " << m_device->simulator->BlocksStored() << " of "
        << (announced + 1023) / 1024 << " block(s) of a " << announced << "-byte image";
    if (!file.empty()) {
        // Null and size are checked first, so `std::equal` can't read past `sent`.
        const bool same = sent != nullptr && image.size() == length &&
                          std::equal(image.begin(), image.end(), sent);
        out << (same && m_device->simulator->ImageComplete() ? "; identical to "
                                                             : "; DIFFERS from ")
            << file;
    }
    return out.str();
}
