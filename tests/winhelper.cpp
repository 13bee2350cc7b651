// What the Windows tests need a Windows program for, run under Wine beside n88cut.exe:
//   winhelper lone-surrogate EXE PREFIX SUFFIX   runs EXE with PREFIX U+D800 SUFFIX as its argument
//   winhelper attributes FILE [+HS]              adds the hidden and system attributes, then
//                                                prints which of the two the file has
//   winhelper no-window EXE ARG                  runs EXE with ARG on a console of its own that has
//                                                no window, as a front end's CreateNoWindow does;
//                                                3 when it has not ended after 20 seconds
//   winhelper hold-open FILE EXE ARG             holds FILE open for writing, as an emulator holds
//                                                its disk, while EXE runs with ARG
//   winhelper hold-reading FILE EXE ARG          holds FILE open for reading, sharing reads and
//                                                writes but not its removal, as a player may,
//                                                while EXE runs with ARG
// Exits with the status of the program it ran, or 2 when it cannot run it.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

std::wstring quoted(const std::wstring& s) { return L"\"" + s + L"\""; }

// Runs `line`, the child sharing this program's standard handles; its exit status.
int runProgram(const std::wstring& exe, std::wstring line, DWORD flags = 0) {
    STARTUPINFOW start{};
    start.cb = sizeof start;
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                        &start, &child)) {
        return 2;
    }
    if (WaitForSingleObject(child.hProcess, 20000) == WAIT_TIMEOUT) {
        TerminateProcess(child.hProcess, 3);
        WaitForSingleObject(child.hProcess, INFINITE);
    }
    DWORD status = 2;
    GetExitCodeProcess(child.hProcess, &status);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return static_cast<int>(status);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"lone-surrogate" && argc == 5) {
        const std::wstring argument = std::wstring(argv[3]) + wchar_t(0xD800) + argv[4];
        return runProgram(argv[2], quoted(argv[2]) + L" " + quoted(argument));
    }
    if (command == L"no-window" && argc == 4) {
        return runProgram(argv[2], quoted(argv[2]) + L" " + quoted(argv[3]), CREATE_NO_WINDOW);
    }
    if ((command == L"hold-open" || command == L"hold-reading") && argc == 5) {
        const DWORD access = command == L"hold-open" ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
        HANDLE held = CreateFileW(argv[2], access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (held == INVALID_HANDLE_VALUE) return 2;
        const int status = runProgram(argv[3], quoted(argv[3]) + L" " + quoted(argv[4]));
        CloseHandle(held);
        return status;
    }
    if (command == L"attributes" && argc >= 3) {
        DWORD attributes = GetFileAttributesW(argv[2]);
        if (attributes == INVALID_FILE_ATTRIBUTES) return 2;
        if (argc == 4 && std::wstring(argv[3]) == L"+HS") {
            attributes |= FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
            if (!SetFileAttributesW(argv[2], attributes)) return 2;
        }
        std::printf("%s%s\n", (attributes & FILE_ATTRIBUTE_HIDDEN) ? "H" : "",
                    (attributes & FILE_ATTRIBUTE_SYSTEM) ? "S" : "");
        return 0;
    }
    return 2;
}
