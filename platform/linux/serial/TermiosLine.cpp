/*
 * Reads and writes a tty's line format with the termios2 ioctls and translates it to and from
 * LineSettings. MakeRaw and Set start from the state the kernel reports, change the bits they care
 * about and write the whole structure back, so unrelated bits survive. No state is kept here: Save
 * and Restore pass the original through a Saved that the caller holds.
 */
#include "platform/linux/serial/TermiosLine.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qplat::termios_line {

namespace {

int GetRaw(int fd, termios2* t) {
    return ::ioctl(fd, TCGETS2, t) == 0 ? 0 : errno;
}
int SetRaw(int fd, const termios2& t) {
    return ::ioctl(fd, TCSETS2, &t) == 0 ? 0 : errno;
}

// Save and Restore copy sizeof(termios2) bytes, while the buffer is a plain byte array of fixed
// size, so a larger structure must stop the build.
static_assert(sizeof(termios2) <= sizeof(Saved::raw), "termios2 must fit the saved state");

}  // namespace

int Save(int fd, Saved* saved) {
    termios2 t{};
    if (int e = GetRaw(fd, &t)) {
        saved->valid = false;
        return e;
    }
    std::memcpy(saved->raw, &t, sizeof t);
    saved->valid = true;
    return 0;
}

// An invalid Saved counts as success and leaves the line alone, so this may follow a Save that
// failed.
int Restore(int fd, const Saved& saved) {
    if (!saved.valid) {
        return 0;
    }
    termios2 t{};
    std::memcpy(&t, saved.raw, sizeof t);
    // At once, not after the output drains: a line held by flow control must not hold the close.
    return SetRaw(fd, t);
}

int MakeRaw(int fd) {
    termios2 t{};
    if (int e = GetRaw(fd, &t)) {
        return e;
    }
    // INPCK and the character size stay as found, because Set decides those. IXON and IXOFF go off
    // here, and Set can turn them on again.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY | IUCLC | IMAXBEL);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN | ECHOE | ECHOK);
    t.c_cflag |= CREAD | CLOCAL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return SetRaw(fd, t);
}

int Get(int fd, LineSettings* s) {
    termios2 t{};
    if (int e = GetRaw(fd, &t)) {
        return e;
    }
    s->baud = t.c_ospeed;
    switch (t.c_cflag & CSIZE) {
        case CS5:
            s->dataBits = 5;
            break;
        case CS6:
            s->dataBits = 6;
            break;
        case CS7:
            s->dataBits = 7;
            break;
        default:
            s->dataBits = 8;
            break;
    }
    // With CMSPAR set, PARODD no longer means odd: set gives mark parity, clear gives space
    // parity.
    if (!(t.c_cflag & PARENB)) {
        s->parity = NOPARITY;
    } else if (t.c_cflag & CMSPAR) {
        s->parity = (t.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
    } else {
        s->parity = (t.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
    }
    if (t.c_cflag & CSTOPB) {
        // One flag covers both lengths, so dataBits must be filled in first. ONE5STOPBITS set with
        // 8 data bits therefore reads back as TWOSTOPBITS.
        s->stopBits = s->dataBits == 5 ? ONE5STOPBITS : TWOSTOPBITS;
    } else {
        s->stopBits = ONESTOPBIT;
    }
    s->parityCheck = (t.c_iflag & INPCK) != 0;
    s->rtsCtsFlow = (t.c_cflag & CRTSCTS) != 0;
    s->xonXoffOut = (t.c_iflag & IXON) != 0;
    s->xonXoffIn = (t.c_iflag & IXOFF) != 0;
    s->xonChar = static_cast<char>(t.c_cc[VSTART]);
    s->xoffChar = static_cast<char>(t.c_cc[VSTOP]);
    return 0;
}

int Set(int fd, const LineSettings& s) {
    termios2 old{};
    if (int e = GetRaw(fd, &old)) {
        return e;
    }
    termios2 t = old;
    // The input speed field is cleared too: zero there makes the input rate follow the output
    // rate.
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT) | CSIZE | PARENB | PARODD |
                                        CMSPAR | CSTOPB | CRTSCTS);
    t.c_cflag |= BOTHER | CREAD | CLOCAL;
    t.c_ispeed = s.baud;
    t.c_ospeed = s.baud;
    switch (s.dataBits) {
        case 5:
            t.c_cflag |= CS5;
            break;
        case 6:
            t.c_cflag |= CS6;
            break;
        case 7:
            t.c_cflag |= CS7;
            break;
        default:
            t.c_cflag |= CS8;
            break;
    }
    switch (s.parity) {
        case ODDPARITY:
            t.c_cflag |= PARENB | PARODD;
            break;
        case EVENPARITY:
            t.c_cflag |= PARENB;
            break;
        case MARKPARITY:
            t.c_cflag |= PARENB | CMSPAR | PARODD;
            break;
        case SPACEPARITY:
            t.c_cflag |= PARENB | CMSPAR;
            break;
        default:
            break;
    }
    if (s.stopBits != ONESTOPBIT) {
        t.c_cflag |= CSTOPB;
    }
    if (s.rtsCtsFlow) {
        t.c_cflag |= CRTSCTS;
    }
    t.c_iflag &= ~static_cast<tcflag_t>(INPCK | IXON | IXOFF);
    if (s.parityCheck) {
        t.c_iflag |= INPCK;
    }
    if (s.xonXoffOut) {
        t.c_iflag |= IXON;
    }
    if (s.xonXoffIn) {
        t.c_iflag |= IXOFF;
    }
    t.c_cc[VSTART] = static_cast<cc_t>(s.xonChar);
    t.c_cc[VSTOP] = static_cast<cc_t>(s.xoffChar);
    if (int e = SetRaw(fd, t)) {
        return e;
    }
    // A driver may round the rate and still report success, so the rate is read back. For 9600, a
    // result of 10000 passes (400 * 20 = 8000), but 10200 is refused (600 * 20 = 12000). If the
    // read-back itself fails, the new settings stand.
    termios2 now{};
    if (GetRaw(fd, &now) == 0) {
        const long want = static_cast<long>(s.baud);
        const long got = static_cast<long>(now.c_ospeed);
        if (std::labs(got - want) * 20 > want) {
            SetRaw(fd, old);
            return EINVAL;
        }
    }
    return 0;
}

}  // namespace qplat::termios_line
