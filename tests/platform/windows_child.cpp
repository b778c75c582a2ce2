// The program the Windows process tests start, one mode per behaviour they look at:
//   args A B …        prints each argument on a line of its own (UTF-8)
//   env NAME          prints the variable's value
//   echo              copies standard input to standard output
//   noise BYTES       writes BYTES bytes to standard output and as many to standard error
//   exit CODE         ends with CODE (ExitProcess, so 3221225477 ends as a crash would)
//   sleep MS          sleeps
//   spawn MS          starts "sleep 600000" as a child of its own that keeps the standard
//                     streams, prints its process id, then sleeps MS milliseconds
//   cwd               prints the working directory
//   signal HANDLE     sets the event the handle value HANDLE would name if it were inherited
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.pop_back();
    return out;
}

void writeTo(DWORD stream, const std::string& bytes) {
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(stream), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

void echo() {
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0)
        writeTo(STD_OUTPUT_HANDLE, std::string(buf, n));
}

void noise(std::size_t bytes) {
    const std::string chunk(1000, 'x');
    for (std::size_t done = 0; done < bytes; done += chunk.size()) {
        const std::string piece = chunk.substr(0, bytes - done);
        writeTo(STD_OUTPUT_HANDLE, piece);
        writeTo(STD_ERROR_HANDLE, piece);
    }
}

void spawn(unsigned long ms) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep 600000";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info))
        ::ExitProcess(2);
    writeTo(STD_OUTPUT_HANDLE, std::to_string(info.dwProcessId) + "\n");
    ::Sleep(ms);
}

unsigned long number(const wchar_t* text) { return std::wcstoul(text, nullptr, 10); }

void signalEvent(const wchar_t* handleValue) {
    ::SetEvent(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(handleValue, nullptr, 10))));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    const std::wstring mode = argv[1];
    if (mode == L"args") {
        for (int i = 2; i < argc; ++i) writeTo(STD_OUTPUT_HANDLE, utf8(argv[i]) + "\n");
    } else if (mode == L"env" && argc == 3) {
        const wchar_t* value = ::_wgetenv(argv[2]);
        writeTo(STD_OUTPUT_HANDLE, value != nullptr ? utf8(value) : "<unset>");
    } else if (mode == L"echo") {
        echo();
    } else if (mode == L"noise" && argc == 3) {
        noise(number(argv[2]));
    } else if (mode == L"exit" && argc == 3) {
        ::ExitProcess(static_cast<UINT>(number(argv[2])));
    } else if (mode == L"sleep" && argc == 3) {
        ::Sleep(number(argv[2]));
    } else if (mode == L"spawn" && argc == 3) {
        spawn(number(argv[2]));
    } else if (mode == L"cwd") {
        wchar_t dir[MAX_PATH];
        ::GetCurrentDirectoryW(MAX_PATH, dir);
        writeTo(STD_OUTPUT_HANDLE, utf8(dir));
    } else if (mode == L"signal" && argc == 3) {
        signalEvent(argv[2]);
    } else {
        return 2;
    }
    return 0;
}
