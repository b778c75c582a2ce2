/*
 * Gives a test a scratch directory tied to the object's lifetime, with helpers that read and write
 * files below it as raw bytes, and a matcher for text whose digits vary.
 */
#include "support/temp_dir.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace tessary::test {

bool matchesDigitPattern(const std::string& text, const std::string& pattern) {
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        // Pattern "9.9" accepts "1.5" but neither "1.x" nor "1.55", whose length differs.
        if (pattern[i] == '9' ? !digit : text[i] != pattern[i]) return false;
    }
    return true;
}

// A new directory of a random name, private to its owner (0700 where permissions are bits).
TempDir::TempDir() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = std::filesystem::temp_directory_path() / ("tessary-test-" + std::to_string(random()));
        std::error_code ec;
        // False also means that the name is already taken, so an existing directory is never
        // adopted; another random name is tried instead.
        if (!std::filesystem::create_directory(candidate, ec)) continue;
        std::filesystem::permissions(candidate, std::filesystem::perms::owner_all, ec);
        path_ = candidate;
        return;
    }
    throw std::runtime_error("no temporary directory could be made");
}

TempDir::~TempDir() {
    // The error_code overload reports failure without a filesystem exception, which must not
    // escape a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void TempDir::write(const std::string& child, const std::string& content) const {
    auto target = path_ / child;
    std::filesystem::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary) << content;
}

std::string TempDir::read(const std::string& child) const {
    std::ifstream in(path_ / child, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

}  // namespace tessary::test
