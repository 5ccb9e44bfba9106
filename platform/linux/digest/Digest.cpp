/*
 * Hashes a memory block to 64 lowercase hex digits through Qt, and reads the machine's host name.
 */
#include "platform/digest.h"

#include <unistd.h>

#include <QByteArrayView>
#include <QCryptographicHash>
#include <climits>

namespace qplat {

std::string Sha256Hex(const void* bytes, std::size_t size) {
    // At size 0 the caller's pointer, possibly null, is not used.
    if (size == 0) {
        bytes = "";
    }
    return QCryptographicHash::hash(
               QByteArrayView(static_cast<const char*>(bytes), static_cast<qsizetype>(size)),
               QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

std::string HostName() {
    // The zeroed last byte, withheld from gethostname, keeps even a truncated name terminated.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        return "";
    }
    return name;
}

}  // namespace qplat
