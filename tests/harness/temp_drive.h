// A fresh temporary directory serving as a drive (C: unless told otherwise), with the test
// thread's current directory at its root.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

#include "platform/files/dos_files.h"

namespace tvx::test {

class TempDrive {
  public:
    explicit TempDrive(const char* name = "tvx-drive", char letter = 'C')
        : variable_(std::string("TVX_DRIVE_") + letter) {
        std::string pattern = std::string("/tmp/") + name + "-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "cannot make a temporary directory";
            return;
        }
        root_ = pattern;
        setenv(variable_.c_str(), root_.c_str(), 1);
        EXPECT_EQ(GetCurrentDir(savedDir_), 0);
        EXPECT_EQ(ChangeDir(std::string(1, letter) + ":\\"), 0);
    }
    ~TempDrive() {
        if (root_.empty())
            return;
        EXPECT_EQ(ChangeDir(savedDir_), 0);
        unsetenv(variable_.c_str());
        std::filesystem::remove_all(root_);
    }
    TempDrive(const TempDrive&) = delete;
    TempDrive& operator=(const TempDrive&) = delete;

    // The host directory behind the drive's root.
    const std::string& Root() const { return root_; }

  private:
    std::string variable_;
    std::string root_;
    std::string savedDir_;
};

} // namespace tvx::test
