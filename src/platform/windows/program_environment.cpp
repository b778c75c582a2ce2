/*
 * Builds the entry list a child process starts from, flattens it into one block, and searches the
 * PATH in such a list for a program. The list is a plain vector passed between the functions, so a
 * lookup sees the caller's additions only if it is given the list they were added to. Replacing,
 * looking up and sorting entries share nameOf and compareNames, and so agree on which names are
 * equal.
 */
#include "platform/windows/program_environment.h"

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "platform/windows/wide.h"

namespace tessary {
namespace {

constexpr std::wstring_view defaultPathExt = L".COM;.EXE;.BAT;.CMD";

// Environment names are compared as Windows compares them: by code unit, ignoring case.
int compareNames(std::wstring_view a, std::wstring_view b) {
    // Lengths are passed because a view need not end in a NUL. The result is one of the CSTR_
    // constants, not a negative, zero or positive number.
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE);
}
bool sameName(std::wstring_view a, std::wstring_view b) { return compareNames(a, b) == CSTR_EQUAL; }

// The name of an entry; a hidden entry such as "=C:=C:\dir" has a name that starts with '='.
std::wstring_view nameOf(std::wstring_view entry) { return entry.substr(0, entry.find(L'=', 1)); }

// The value of the first entry with that name. An unset variable and one set to nothing both give
// an empty string.
std::wstring variable(const std::vector<std::wstring>& env, std::wstring_view name) {
    for (const auto& e : env)
        if (sameName(nameOf(e), name)) return e.substr(std::min(e.size(), name.size() + 1));
    return {};
}

std::vector<std::wstring> splitList(std::wstring_view list) {
    std::vector<std::wstring> items;
    while (!list.empty()) {
        const std::wstring_view item = list.substr(0, list.find(L';'));
        // Each item is copied, so the result outlives a temporary list such as the one findProgram
        // passes. Empty items are dropped: "a;;b" gives "a" and "b".
        if (!item.empty()) items.emplace_back(item);
        // The last item has no separator after it, so the step is capped at what is left.
        list.remove_prefix(std::min(list.size(), item.size() + 1));
    }
    return items;
}

bool hasDirectory(std::string_view program) {
    return program.find_first_of("/\\") != std::string_view::npos || (program.size() >= 2 && program[1] == ':');
}

bool endsWith(std::wstring_view text, std::wstring_view suffix) {
    return text.size() >= suffix.size() && sameName(text.substr(text.size() - suffix.size()), suffix);
}

bool isFile(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The names to try in each directory: the name as it is when it already ends in one of the
// executable extensions, else the name with each of them in turn.
std::vector<std::wstring> candidateNames(const std::wstring& name, const std::vector<std::wstring>& env) {
    const std::wstring pathExt = variable(env, L"PATHEXT");
    const auto extensions = splitList(pathExt.empty() ? defaultPathExt : pathExt);
    // With the default extensions "build.bat" stays as it is, while "tool" gives "tool.COM",
    // "tool.EXE", "tool.BAT" and "tool.CMD", in that order.
    if (std::any_of(extensions.begin(), extensions.end(), [&](const auto& ext) { return endsWith(name, ext); }))
        return {name};
    std::vector<std::wstring> names;
    for (const auto& ext : extensions) names.push_back(name + ext);
    return names;
}

}  // namespace

std::vector<std::wstring> inheritedEnvironment() {
    std::vector<std::wstring> env;
    wchar_t* block = ::GetEnvironmentStringsW();
    // The block is a run of NUL-ended strings closed by an empty one, so each step is the copied
    // length plus one. A null block gives an empty list.
    for (const wchar_t* e = block; e != nullptr && *e != L'\0'; e += env.back().size() + 1) env.emplace_back(e);
    ::FreeEnvironmentStringsW(block);
    return env;
}

std::vector<std::wstring> childEnvironment(const std::vector<std::string>& added) {
    auto env = inheritedEnvironment();
    for (const auto& entry : added) {
        std::wstring wide = widen(entry);
        // The old entry goes first, so adding "path=C:\x" leaves no inherited "Path" beside it.
        std::erase_if(env, [&](const std::wstring& e) { return sameName(nameOf(e), nameOf(wide)); });
        env.push_back(std::move(wide));
    }
    return env;
}

std::wstring environmentBlock(std::vector<std::wstring> env) {
    std::stable_sort(env.begin(), env.end(), [](const std::wstring& a, const std::wstring& b) {
        return compareNames(nameOf(a), nameOf(b)) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const auto& e : env) block.append(e).push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

// Relative Path entries are passed over: they would run whatever the working directory holds.
Result<std::string> findProgram(const std::string& program, const std::vector<std::wstring>& env) {
    if (program.empty()) return Error("start: no program named");
    if (hasDirectory(program)) return program;
    const auto names = candidateNames(widen(program), env);
    // Directories are the outer loop: a "tool.CMD" in an earlier directory wins over a "tool.EXE"
    // in a later one.
    for (auto dir : splitList(variable(env, L"PATH"))) {
        if (!std::filesystem::path(dir).is_absolute()) continue;
        // splitList drops empty items, so back() has a character to read.
        if (dir.back() != L'\\' && dir.back() != L'/') dir.push_back(L'\\');
        for (const auto& name : names)
            if (isFile(dir + name)) return narrow(dir + name);
    }
    return Error("start " + program + ": executable file not found in PATH");
}

bool isBatchFile(const std::string& path) {
    const std::wstring wide = widen(path);
    return endsWith(wide, L".bat") || endsWith(wide, L".cmd");
}

}  // namespace tessary
