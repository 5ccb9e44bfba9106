#include "app/DemoDevice.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "serial/services/VirtualSerial.h"
#include "tools/devsim/DeviceLink.h"
#include "tools/devsim/DeviceSimulator.h"
#include "tools/devsim/VirtualLink.h"

struct CDemoDevice::Line {
    qplat::VirtualSerialPair pair;
};

CDemoDevice::CDemoDevice(bool paced)
    : m_line(std::make_unique<Line>(Line{qplat::CreateVirtualSerialPair(paced)})),
      m_simulator(std::make_unique<devsim::DeviceSimulator>()) {
    m_comNumber = m_line->pair.a->RegisterCom(0);
    m_runner = std::make_unique<devsim::DeviceRunner>(
        *m_simulator, std::make_unique<devsim::VirtualLink>(m_line->pair));
}

CDemoDevice::~CDemoDevice() {
    m_runner.reset();
    m_line->pair.a->UnregisterCom();
}

std::vector<unsigned char> CDemoDevice::ReceivedImage() const {
    return m_simulator->Image();
}

bool CDemoDevice::ImageComplete() const {
    return m_simulator->ImageComplete();
}

bool CDemoDevice::SaveImage(const std::string& path) const {
    return m_simulator->WriteImage(path);
}

std::string CDemoDevice::Report(const std::string& file) const {
    std::ostringstream out;
    if (!m_simulator->HeaderSeen()) {
        out << "demo device: no image was announced";
        return out.str();
    }
    const auto image = m_simulator->Image();
    out << "demo device: received " << m_simulator->BlocksStored() << " block(s), " << image.size()
        << " of " << m_simulator->AnnouncedLength() << " announced bytes";
    if (!file.empty()) {
        std::ifstream in(file, std::ios::binary);
        const std::vector<unsigned char> original((std::istreambuf_iterator<char>(in)),
                                                  std::istreambuf_iterator<char>());
        const bool same = in.good() || in.eof() ? original == image : false;
        out << (same && m_simulator->ImageComplete() ? "; identical to " : "; DIFFERS from ")
            << file;
    }
    return out.str();
}
