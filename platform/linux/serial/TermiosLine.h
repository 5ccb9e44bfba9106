// Below the seam: the line format of a tty through the kernel's termios2 interface, which takes
// any baud rate (BOTHER). Kept apart because <asm/termbits.h> and <termios.h> cannot meet.
#pragma once

#include "platform/linux/serial/SerialDevice.h"

namespace qplat::termios_line {

// The line's whole termios state as found, to be put back when the port closes.
struct Saved {
    alignas(8) unsigned char raw[64] = {};
    bool valid = false;
};
int Save(int fd, Saved* saved);
int Restore(int fd, const Saved& saved);

// Raw mode: no echo, no line editing, no translation; receiver on, modem lines not a hang-up
// source. VMIN 1 so that a non-blocking read of 0 bytes can only mean a hang-up.
int MakeRaw(int fd);
int Get(int fd, LineSettings* settings);
// Applies the settings; a rate the driver cannot come within 5% of is refused (EINVAL) and the
// previous settings stay. Returns 0 or an errno value.
int Set(int fd, const LineSettings& settings);

}  // namespace qplat::termios_line
