// What Windows changes in the agent's behaviour: homes under LOCALAPPDATA, paths joined with
// "\" and held as UTF-8, OpenSCAD's install places, a ".py" launcher started through python,
// and exit statuses read as unsigned 32-bit numbers.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "compute/launcher.h"
#include "core/app.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "research/spatial_artifacts.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

// The returned function owns the map, so it may outlive the caller's copy. A missing name yields
// an empty string, which makes unset and empty variables look alike to the code under test, and
// the real process environment stays out of it.
Environment fakeEnvironment(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const std::string& name) {
        auto it = vars.find(name);
        return it == vars.end() ? std::string() : it->second;
    };
}

// A directory of the test's own with a non-ASCII name, as a user's profile may have.
std::string userDir(const test::TempDir& dir) { return joinPath(pathText(dir.path()), "J\xc3\xb6rg \xe6\x9d\xb1\xe4\xba\xac"); }

TEST(Windows, HomesAreJoinedBelowLocalAppDataWithBackslashes) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string agent;
        std::string companion;
    };
    // In order: LOCALAPPDATA wins over USERPROFILE; without it the agent's home falls back to the
    // profile while the companion's becomes the relative "ZELK"; slashes, "." and "x/.." are
    // normalised, so "AppData/x/../Local/" ends as "AppData\Local"; and explicit homes lose their
    // surrounding blanks but keep their forward slashes.
    const Case cases[] = {
        {{{"LOCALAPPDATA", "C:\\Users\\J\xc3\xb6rg\\AppData\\Local"}, {"USERPROFILE", "C:\\Users\\J\xc3\xb6rg"}},
         "C:\\Users\\J\xc3\xb6rg\\AppData\\Local\\ZELK\\Tessary",
         "C:\\Users\\J\xc3\xb6rg\\AppData\\Local\\ZELK"},
        {{{"USERPROFILE", "C:\\Users\\ann"}}, "C:\\Users\\ann\\ZELK\\Tessary", "ZELK"},
        {{{"LOCALAPPDATA", "C:/Users/ann/./AppData/x/../Local/"}},
         "C:\\Users\\ann\\AppData\\Local\\ZELK\\Tessary",
         "C:\\Users\\ann\\AppData\\Local\\ZELK"},
        {{{"ZELK_TESSARY_HOME", " D:/tessary "}, {"ZELK_COMPANION_HOME", "D:/companion"}}, "D:/tessary", "D:/companion"},
    };
    for (const auto& c : cases) {
        const auto env = fakeEnvironment(c.env);
        EXPECT_EQ(defaultHome(env), c.agent);
        EXPECT_EQ(companionHome(env), c.companion);
    }
}

// Runs the file helpers in a home whose name holds two-byte and three-byte UTF-8 characters,
// covering replacement, nested directories, locking and the error for a missing file.
TEST(Windows, FilesLiveUnderNonAsciiPaths) {
    test::TempDir dir;
    const std::string home = userDir(dir);
    ASSERT_TRUE(makeDirs(home).ok());
    const std::string state = joinPath(home, "state.json");
    ASSERT_TRUE(replaceFile(state, "{\"a\":1}").ok());
    ASSERT_TRUE(replaceFile(state, "{\"a\":2}").ok()) << "an existing file is replaced";
    EXPECT_EQ(*readFile(state), "{\"a\":2}");
    EXPECT_TRUE(fs::exists(fsPath(home) / "state.json")) << "the name is the UTF-8 one, not its code-page reading";

    auto made = makeDirsBelow(home, "evidence/p1");
    ASSERT_TRUE(made.ok()) << made.error().message();
    // The relative path goes in with "/" and must come back joined with backslashes throughout.
    EXPECT_EQ(*made, home + "\\evidence\\p1");
    EXPECT_EQ(fileMode(*made), 0700);

    auto lock = lockFile(joinPath(home, "tessary.lock"));
    ASSERT_TRUE(lock.ok() && lock->acquired());
    // The first lock is still held here, so the second attempt succeeds as a call but does not
    // acquire. Its holder is this very process, since both attempts come from it.
    auto second = lockFile(joinPath(home, "tessary.lock"));
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(second->acquired());
    EXPECT_EQ(second->holder(), static_cast<long>(::GetCurrentProcessId()));

    auto missing = readFile(joinPath(home, "none.json"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

// The order of steps matters: the per-user program is created and found while it is the only one,
// and then the machine-wide one is added and must take precedence. Both files are empty, so the
// search can go only by their presence.
TEST(Windows, OpenScadIsFoundWhereItsInstallerPutsIt) {
    test::TempDir dir;
    const std::string programFiles = joinPath(pathText(dir.path()), "Program Files");
    const std::string localAppData = userDir(dir);
    const std::string machineWide = joinPath(programFiles, {"OpenSCAD", "openscad.exe"});
    const std::string perUser = joinPath(localAppData, {"Programs", "OpenSCAD", "openscad.exe"});
    const auto env = fakeEnvironment({{"ProgramFiles", programFiles}, {"LOCALAPPDATA", localAppData}});

    ASSERT_TRUE(makeDirs(joinPath(localAppData, {"Programs", "OpenSCAD"})).ok());
    ASSERT_TRUE(replaceFile(perUser, "").ok());
    EXPECT_EQ(findOpenSCAD("", env), perUser);
    ASSERT_TRUE(makeDirs(joinPath(programFiles, "OpenSCAD")).ok());
    ASSERT_TRUE(replaceFile(machineWide, "").ok());
    EXPECT_EQ(findOpenSCAD("", env), machineWide) << "the machine-wide install comes first";
}

// The stand-in program: as python.exe, first on Path, it plays a compute launcher and logs how
// it was started; under its own name it echoes its arguments.
class StandIns : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string bin = joinPath(pathText(dir.path()), "bin");
        ASSERT_TRUE(makeDirs(bin).ok());
        python = joinPath(bin, "python.exe");
        fs::copy_file(TESSARY_STAND_IN, fsPath(python));
        const wchar_t* path = ::_wgetenv(L"PATH");
        // The variable may be unset, and a wide string must not be assigned from a null pointer.
        // Windows ignores case in variable names, so PATH read here and Path written below are the
        // same variable.
        savedPath = path != nullptr ? path : L"";
        ::_wputenv_s(L"Path", (fsPath(bin).wstring() + L";" + savedPath).c_str());
        ::_wputenv_s(L"TESSARY_E2E_LOG", fsPath(dir.str("runs.log")).wstring().c_str());
    }
    // The environment belongs to the whole process, so it is put back for the tests that follow.
    // An empty value given to _wputenv_s removes the variable.
    void TearDown() override {
        ::_wputenv_s(L"Path", savedPath.c_str());
        ::_wputenv_s(L"TESSARY_E2E_LOG", L"");
        ::_wputenv_s(L"TESSARY_STAND_IN_EXIT", L"");
    }

    test::TempDir dir;
    // Full path of the copy, which the log must show as the program's first argument.
    std::string python;
    std::wstring savedPath;
};

TEST_F(StandIns, PyLauncherRunsThroughPythonFromPath) {
    ASSERT_TRUE(makeDirs(userDir(dir)).ok());
    // The upper-case extension checks that ".PY" is recognised as a Python script too, and the
    // directory's name adds a blank and non-ASCII characters that must survive the command line.
    const std::string script = joinPath(userDir(dir), "zelk-grok1-compute-worker.PY");
    ASSERT_TRUE(replaceFile(script, "print('never read by the stand-in')").ok());
    auto output = runLauncher(Context::background(), script, {"--probe"}, "", false);
    ASSERT_TRUE(output.ok()) << output.error().message();
    EXPECT_NE(output->find("\"ready\":true"), std::string::npos) << *output;
    // Comparing the whole log also proves that there was exactly one run, with the script as a
    // single argument: a split at the blank in its directory would show up as an extra tab.
    EXPECT_EQ(*readFile(dir.str("runs.log")), python + "\t" + script + "\t--probe\n")
        << "python from Path, given the script's path intact";
}

// 3221225477 is above the signed 32-bit maximum of 2147483647; read as signed it would appear as
// -1073741819.
TEST_F(StandIns, ExitStatusIsReadAsUnsigned32Bits) {
    ::_wputenv_s(L"TESSARY_STAND_IN_EXIT", L"3221225477");
    // Started under its own name, the program takes its echo branch, which ends with the status
    // from the environment variable instead of answering the probe.
    auto output = runLauncher(Context::background(), TESSARY_STAND_IN, {"--probe"}, "", false);
    ASSERT_FALSE(output.ok());
    EXPECT_EQ(output.error().message(), "exit status 3221225477");
}

}  // namespace
}  // namespace tessary
