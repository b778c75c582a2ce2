// A fresh directory under the system's temporary directory, removed with everything in it
// when the object goes away.
#pragma once

#include <filesystem>
#include <string>

namespace tessary::test {

// Whether text matches pattern, where '9' in the pattern stands for any decimal digit.
bool matchesDigitPattern(const std::string& text, const std::string& pattern);

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str(const std::string& child = "") const { return child.empty() ? path_.string() : (path_ / child).string(); }
    // Writes content to the child path, creating its parent directories.
    void write(const std::string& child, const std::string& content) const;
    std::string read(const std::string& child) const;

private:
    std::filesystem::path path_;
};

}  // namespace tessary::test
