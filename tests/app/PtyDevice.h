// A simulated device on a pty of its own, served by a thread of this process: the program under
// test opens the pty's path as its port, and the test reads what the device stored.
#pragma once

#include <memory>
#include <string>

#include "tools/devsim/DeviceLink.h"
#include "tools/devsim/DeviceSimulator.h"

namespace app_test {

class PtyDevice {
  public:
    explicit PtyDevice(const devsim::Options& options = {}) : simulator_(options) {
        auto link = std::make_unique<devsim::PtyLink>();
        path_ = link->SlavePath();
        runner_ = std::make_unique<devsim::DeviceRunner>(simulator_, std::move(link));
    }
    // The runner ends before the simulator it serves.
    ~PtyDevice() { runner_.reset(); }
    PtyDevice(const PtyDevice&) = delete;
    PtyDevice& operator=(const PtyDevice&) = delete;

    const std::string& Path() const { return path_; }
    const devsim::DeviceSimulator& Simulator() const { return simulator_; }
    // Whether the device took a whole image and holds `bytes`, byte for byte.
    bool Holds(const std::string& bytes) const {
        const devsim::Bytes stored = simulator_.Image();
        return simulator_.ImageComplete() && std::string(stored.begin(), stored.end()) == bytes;
    }

  private:
    devsim::DeviceSimulator simulator_;
    std::string path_;
    std::unique_ptr<devsim::DeviceRunner> runner_;
};

}  // namespace app_test
