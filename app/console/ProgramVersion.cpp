/*
 * Reads the program's name and its four-part version from the version block in its resources.
 */
#include "app/console/ProgramVersion.h"

#include "res/UpgradeRes.h"

ProgramVersion ThisProgramVersion() {
    const qplat::VersionInfo* version = UpgradeResources().version;
    ProgramVersion program{"Qintara升级", ""};
    // Without a FileDescription entry the name set above stays; if there are several, the last one
    // wins.
    for (const auto& entry : version->strings) {
        if (std::string(entry.key) == "FileDescription") {
            program.description = entry.value;
        }
    }
    program.version = std::to_string(version->fileVersion[0]) + "." +
                      std::to_string(version->fileVersion[1]) + "." +
                      std::to_string(version->fileVersion[2]) + "." +
                      std::to_string(version->fileVersion[3]);
    return program;
}
