#include "tests/support/TempDir.h"

#include <atomic>
#include <filesystem>
#include <random>
#include <system_error>

namespace testsupport {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) {
        return;
    }
    // create_directory reports whether it made the folder: a name taken by another run is
    // passed over.
    static std::atomic<unsigned> counter{0};
    std::random_device entropy;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate =
            base / (prefix + "-" + std::to_string(entropy()) + "-" + std::to_string(++counter));
        if (fs::create_directory(candidate, ec) && !ec) {
            path_ = candidate.string();
            return;
        }
    }
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
}

}  // namespace testsupport
