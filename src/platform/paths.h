// Paths as the code above the platform layer holds them: UTF-8 text, joined with the platform's
// separator. std::filesystem::path built from a plain std::string would read the bytes in the
// local code page on Windows ("Jörg" becoming "JÃ¶rg"), so every conversion goes through here.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tessary {

std::filesystem::path fsPath(std::string_view utf8);
std::string pathText(const std::filesystem::path& path);

// base followed by each name, with the platform's separator ("\" on Windows, "/" elsewhere)
// between them; nothing is normalised.
std::string joinPath(std::string_view base, std::initializer_list<std::string_view> names);
inline std::string joinPath(std::string_view base, std::string_view name) { return joinPath(base, {name}); }

// path made absolute against the working directory, lexically (nothing need exist).
std::string absolutePath(std::string_view path);

}  // namespace tessary
