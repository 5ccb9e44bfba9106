// A folder of the test's own under the system's temporary folder, removed with its scope.
#pragma once

#include <string>

namespace testsupport {

class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "qintara-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Empty when the folder could not be made.
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace testsupport
