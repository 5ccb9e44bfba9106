// The simulated device on the far end of an in-process virtual null-modem pair.
#pragma once

#include "platform/virtual_serial.h"
#include "tools/devsim/DeviceLink.h"

namespace devsim {

class VirtualLink final : public DeviceLink {
  public:
    // Serves `pair.b`; the host opens `pair.a` (register it as COMn for the host to find it).
    explicit VirtualLink(qplat::VirtualSerialPair pair) : pair_(std::move(pair)) {}

    long Read(std::uint8_t* buffer, std::size_t size) override;
    bool Write(const std::uint8_t* data, std::size_t size) override;
    void Interrupt() override { pair_.b->Interrupt(); }
    void HangUp() override { pair_.Unplug(); }

  private:
    qplat::VirtualSerialPair pair_;
};

}  // namespace devsim
