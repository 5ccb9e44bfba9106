// The demo device on Windows: there is none. It needs a virtual COM port inside this process,
// and Windows has virtual COM ports only through a driver; the system's CreateFileA opens
// nothing else. A device can still be simulated on the far end of a real line.
#include "app/DemoDevice.h"

std::string DemoUnavailableReason() {
    return "--demo is not available on Windows: its simulated device needs a virtual COM port, "
           "which Windows has only through a driver. Run the device simulator (qintara-devsim, "
           "on Linux) on one end of a virtual null-modem pair driver, or of two ports joined by "
           "a null-modem cable, and upgrade through the other end with --port COMn FILE";
}

// Never made: the entry points ask DemoUnavailableReason first.
struct CDemoDevice::Device {};

CDemoDevice::CDemoDevice(bool, const std::string&) {}

CDemoDevice::~CDemoDevice() = default;

std::vector<unsigned char> CDemoDevice::ReceivedImage() const {
    return {};
}

bool CDemoDevice::ImageComplete() const {
    return false;
}

bool CDemoDevice::SaveImage(const std::string&) const {
    return false;
}

std::string CDemoDevice::Report(const std::string&, const unsigned char*, std::size_t) const {
    return DemoUnavailableReason();
}
