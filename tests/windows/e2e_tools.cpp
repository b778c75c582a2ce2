// The outside programs of the Windows end-to-end test (tests/windows/end_to_end.sh), one program
// that acts by the name it is copied under:
//   python.exe <launcher.py> --probe | --sync-shards-json - | --task-json -
//       the companion's compute launcher: ready, holding the shards it was last told to hold
//       (kept in e2e-launcher-state.json beside the launcher), answering every task with
//       output "e2e:<task id>"
//   powershell.exe -NoProfile -ExecutionPolicy Bypass -File <ignition script> -CheckpointRoot DIR
//                  -ArchiveManifest FILE -OutputRoot DIR -ToolsRoot DIR
//       the ignition script: writes inventory.json and tensor-index.json into the output root
//       and prints its phases and the result line
//   any other name (the Windows tests use it as a plain program)
//       writes its own path and then every argument, one per line, to standard output, and exits
//       with TESSARY_STAND_IN_EXIT when that is set (read as unsigned 32 bits: 3221225477 is
//       0xC0000005), else 0
//   with-env.exe NAME=VALUE... -- PROGRAM ARGS...
//       runs PROGRAM with those variables set, in a job that ends with this program, and exits
//       with its status. A program Wine starts from Linux has its profile's folders
//       (LOCALAPPDATA and the like) set from the prefix's registry whatever Linux passed; one
//       started by a Windows program inherits what that program has.
// Every run appends its name and arguments, tab-separated, as one UTF-8 line to the file named
// by TESSARY_E2E_LOG. A command line it does not expect, or a script that is not there, exits
// with status 2 and says why on standard error.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <map>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& text) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring wide(const std::string& text) {
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
    return out;
}

// A JSON string literal holding text.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

int refuse(const std::string& why) {
    std::fprintf(stderr, "e2e stand-in: %s\n", why.c_str());
    return 2;
}

bool isFile(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool writeFile(const std::wstring& path, const std::string& bytes) {
    FILE* f = ::_wfopen(path.c_str(), L"wb");
    if (f == nullptr) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && written;
}

std::string readFile(const std::wstring& path) {
    std::string bytes;
    if (FILE* f = ::_wfopen(path.c_str(), L"rb")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
        std::fclose(f);
    }
    return bytes;
}

std::string readInput() {
    ::_setmode(::_fileno(stdin), _O_BINARY);
    std::string bytes;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) bytes.append(buffer, n);
    return bytes;
}

void logRun(const std::vector<std::wstring>& args) {
    const wchar_t* log = ::_wgetenv(L"TESSARY_E2E_LOG");
    if (log == nullptr || *log == L'\0') return;
    std::string line;
    for (std::size_t i = 0; i < args.size(); ++i) line += (i ? "\t" : "") + utf8(args[i]);
    if (FILE* f = ::_wfopen(log, L"ab")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

// The raw JSON value of a member written as "name":value by the agent's writer (no blanks): a
// string literal with its quotes, or an array of plain strings. Empty when there is none.
std::string member(const std::string& json, const std::string& name) {
    const std::string key = "\"" + name + "\":";
    const std::size_t at = json.find(key);
    if (at == std::string::npos) return {};
    const std::size_t start = at + key.size();
    if (start >= json.size()) return {};
    if (json[start] == '[') {
        const std::size_t end = json.find(']', start);
        return end == std::string::npos ? std::string() : json.substr(start, end - start + 1);
    }
    if (json[start] != '"') return {};
    for (std::size_t i = start + 1; i < json.size(); ++i) {
        if (json[i] == '\\') ++i;
        else if (json[i] == '"') return json.substr(start, i - start + 1);
    }
    return {};
}

std::wstring directoryOf(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? L"." : path.substr(0, slash);
}

int python(const std::vector<std::wstring>& args) {
    if (args.size() < 3) return refuse("usage: python LAUNCHER.py --probe | --sync-shards-json - | --task-json -");
    const std::wstring& script = args[1];
    if (!isFile(script)) return refuse("no launcher at " + utf8(script));
    const std::wstring statePath = directoryOf(script) + L"\\e2e-launcher-state.json";
    const std::wstring request = args[2] + (args.size() > 3 ? L" " + args[3] : L"");
    std::string answer;
    if (request == L"--probe" && args.size() == 3) {
        std::string shards = readFile(statePath);
        answer = R"({"ready":true,"runtime_class":"REFERENCE","runtime_version":"e2e-python 1",)"
                 R"("checkpoint_id":"e2e-checkpoint","backends":["CPU_REFERENCE"],"transports":[],)"
                 R"("loaded_shard_ids":)" + (shards.empty() ? "[]" : shards) + "}";
    } else if (request == L"--sync-shards-json -" && args.size() == 4) {
        std::string shards = member(readInput(), "assigned_shard_ids");
        if (shards.empty()) return refuse("the assignment names no assigned_shard_ids");
        if (!writeFile(statePath, shards)) return refuse("cannot write " + utf8(statePath));
        answer = R"({"loaded_shard_ids":)" + shards + "}";
    } else if (request == L"--task-json -" && args.size() == 4) {
        const std::string task = readInput();
        const std::string id = member(task, "id"), operation = member(task, "operation");
        if (id.size() < 2) return refuse("the task has no id");
        answer = R"({"output_object_id":"e2e:)" + id.substr(1) + R"(,"response":{"operation":)" +
                 (operation.empty() ? "\"\"" : operation) + R"(,"input_bytes":)" + std::to_string(task.size()) +
                 R"(},"finish_reason":"e2e"})";
    } else {
        return refuse("unexpected request: " + utf8(request));
    }
    std::printf("%s\n", answer.c_str());
    return 0;
}

int powershell(const std::vector<std::wstring>& args) {
    std::map<std::wstring, std::wstring> named;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == L"-NoProfile") continue;
        if (args[i].empty() || args[i][0] != L'-' || i + 1 == args.size()) return refuse("unexpected " + utf8(args[i]));
        named[args[i]] = args[i + 1];
        ++i;
    }
    for (const wchar_t* name : {L"-File", L"-CheckpointRoot", L"-ArchiveManifest", L"-OutputRoot", L"-ToolsRoot"})
        if (named[name].empty()) return refuse("missing " + utf8(name));
    if (named[L"-ExecutionPolicy"] != L"Bypass") return refuse("the execution policy is not Bypass");
    if (!isFile(named[L"-File"])) return refuse("no ignition script at " + utf8(named[L"-File"]));

    const std::string checkpoint = utf8(named[L"-CheckpointRoot"]);
    const std::string output = utf8(named[L"-OutputRoot"]);
    const std::string inventory = output + "\\inventory.json", index = output + "\\tensor-index.json";
    std::printf("%s\n", R"({"phase":"INVENTORY","message":"e2e: listing the checkpoint"})");
    if (!writeFile(wide(inventory), R"({"checkpoint_root":)" + quoted(checkpoint) + "}\n"))
        return refuse("cannot write " + inventory);
    std::printf("free text between the phases is allowed\n");
    std::printf("%s\n", R"({"phase":"TENSOR_INDEX","message":"e2e: indexing the tensors"})");
    // A number beyond 64 bits and one with a trailing zero: the index must travel as written.
    if (!writeFile(wide(index), R"({"schema":"E2E_TENSOR_INDEX","checkpoint_root":)" + quoted(checkpoint) +
                                    R"(,"tensors":[{"name":"w","bytes":123456789012345678901234567890,"scale":1.50}]})"
                                    "\n"))
        return refuse("cannot write " + index);
    std::printf("{\"ok\":true,\"phase\":\"INDEXED\",\"message\":\"e2e: done\",\"inventory_path\":%s,"
                "\"tensor_index_path\":%s}\n",
                quoted(inventory).c_str(), quoted(index).c_str());
    return 0;
}

// One argument as the C runtime splits a command line: quoted when it holds a blank or a quote
// or is empty, backslashes doubled before a quote.
std::wstring commandLineArgument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, L'\\');
    return out + L"\"";
}

int withEnv(const std::vector<std::wstring>& args) {
    std::size_t i = 1;
    for (; i < args.size() && args[i] != L"--"; ++i) {
        const std::size_t equals = args[i].find(L'=');
        if (equals == 0 || equals == std::wstring::npos) return refuse("not NAME=VALUE: " + utf8(args[i]));
        ::SetEnvironmentVariableW(args[i].substr(0, equals).c_str(), args[i].substr(equals + 1).c_str());
    }
    if (i + 1 >= args.size()) return refuse("usage: with-env NAME=VALUE... -- PROGRAM ARGS...");
    std::wstring commandLine;
    for (std::size_t j = i + 1; j < args.size(); ++j) commandLine += (j > i + 1 ? L" " : L"") + commandLineArgument(args[j]);

    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job == nullptr || !::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
        return refuse("cannot make a job object");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                          &startup, &process))
        return refuse("cannot start " + utf8(args[i + 1]) + ": error " + std::to_string(::GetLastError()));
    if (!::AssignProcessToJobObject(job, process.hProcess)) {
        ::TerminateProcess(process.hProcess, 1);
        return refuse("cannot put " + utf8(args[i + 1]) + " into the job: error " + std::to_string(::GetLastError()));
    }
    ::ResumeThread(process.hThread);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1;
    ::GetExitCodeProcess(process.hProcess, &code);
    ::ExitProcess(code);
}

// This program's file name without its folder and extension, in lower case.
std::wstring ownName() {
    wchar_t path[MAX_PATH * 4];
    const DWORD n = ::GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
    std::wstring name(path, n);
    name = name.substr(name.find_last_of(L"\\/") + 1);
    name = name.substr(0, name.rfind(L'.'));
    for (auto& c : name) c = static_cast<wchar_t>(std::towlower(c));
    return name;
}

int echo(const std::vector<std::wstring>& args) {
    for (const auto& arg : args) std::printf("%s\n", utf8(arg).c_str());
    std::fflush(stdout);
    if (const wchar_t* code = ::_wgetenv(L"TESSARY_STAND_IN_EXIT"); code != nullptr && *code != L'\0')
        ::ExitProcess(static_cast<UINT>(std::wcstoul(code, nullptr, 10)));
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::wstring> args(argv, argv + argc);
    logRun(args);
    const std::wstring name = ownName();
    int status = name == L"python"       ? python(args)
                 : name == L"powershell" ? powershell(args)
                 : name == L"with-env"   ? withEnv(args)
                                         : echo(args);
    std::fflush(stdout);
    return status;
}
