// A stand-in for the Windows programs the agent starts, copied under their names by the tests
// (python.exe, powershell.exe). It writes what it was started with, one line each, to standard
// output: its own name, then every argument. With the environment variable TESSARY_STAND_IN_EXIT
// it exits with that number, read as unsigned 32 bits (so 3221225477 is 0xC0000005).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    for (int i = 0; i < argc; ++i) std::printf("%s\n", utf8(argv[i]).c_str());
    std::fflush(stdout);
    if (const wchar_t* code = ::_wgetenv(L"TESSARY_STAND_IN_EXIT"))
        ::ExitProcess(static_cast<UINT>(std::wcstoul(code, nullptr, 10)));
    return 0;
}
