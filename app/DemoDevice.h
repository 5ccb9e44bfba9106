// The built-in demo device: a simulated device on an in-process virtual null-modem pair, listed
// as a COM port, so that a whole upgrade runs with no hardware.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// Why this platform has no demo device, in a line for the user; "" where it has one.
std::string DemoUnavailableReason();

class CDemoDevice {
  public:
    // `paced`: bytes take the time they would on a real line at the port's baud rate.
    // `fault`: "" for a device that works, or one of the --demo-fault kinds (IsDemoFault).
    explicit CDemoDevice(bool paced = true, const std::string& fault = {});
    ~CDemoDevice();
    CDemoDevice(const CDemoDevice&) = delete;
    CDemoDevice& operator=(const CDemoDevice&) = delete;

    // The COM number the device is listed under; 0 when no number was free.
    int ComNumber() const { return m_comNumber; }

    // The image the device received in its last run (the length its header announced).
    std::vector<unsigned char> ReceivedImage() const;
    bool ImageComplete() const;
    // Writes the received image; false when it cannot be written.
    bool SaveImage(const std::string& path) const;
    // One line for a person: what the device received, and whether it equals the `length` bytes
    // at `image` that were loaded from `file` (its bytes, or the image its records describe).
    std::string Report(const std::string& file, const unsigned char* image,
                       std::size_t length) const;

  private:
    // The line, the simulated device and its thread: each platform's own.
    struct Device;
    std::unique_ptr<Device> m_device;
    int m_comNumber = 0;
};
