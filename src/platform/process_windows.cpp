/*
 * Starts programs on Windows through CreateProcessW: waited for, detached, or with standard output
 * captured. The waited and detached starts share create_process, which picks what the child
 * inherits and hands both process handles to its caller to close; the capturing start sets up its
 * own pipe and handle list. Wherever handles are inherited, an attribute list names them, so other
 * inheritable handles in this process stay out of the child. The last part finds the executable's
 * own path with links resolved.
 */
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/command_line.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/process_arguments.h"

namespace corvane::platform {
namespace {

std::string start_failure(const std::string& program) {
    return "Could not start the program " + program;
}

// Takes only lists that were initialized successfully, since it tears the list down before freeing
// it. A block whose initialization failed goes straight to HeapFree instead. The memory must come
// from the process heap.
struct AttributeListDeleter {
    void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const {
        DeleteProcThreadAttributeList(list);
        HeapFree(GetProcessHeap(), 0, list);
    }
};
using AttributeList = std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, AttributeListDeleter>;

// Passes the standard handles, and only them, to the child. Falls back to
// inheriting nothing (the child then shares only the console) when a
// standard handle cannot be made inheritable.
struct StandardHandles {
    STARTUPINFOEXW info{};
    AttributeList list;
    // The attribute list keeps a pointer to this array rather than a copy, so the object must stay
    // in place until the process has been created.
    HANDLE handles[3] = {};
    bool inherit = false;

    StandardHandles() {
        info.StartupInfo.cb = sizeof info;
        std::size_t count = 0;
        HANDLE wanted[3] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                            GetStdHandle(STD_ERROR_HANDLE)};
        for (HANDLE handle : wanted) {
            // A process without a console or redirection may have no handle for a stream.
            if (handle == nullptr || handle == INVALID_HANDLE_VALUE) continue;
            if (!SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return;
            // Output and error often share one handle, which must appear in the list only once.
            bool seen = false;
            for (std::size_t i = 0; i < count; ++i) seen = seen || handles[i] == handle;
            if (!seen) handles[count++] = handle;
        }
        if (count == 0) return;
        SIZE_T size = 0;
        // This call is expected to fail; it only reports the size needed for one attribute.
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        auto* raw = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(HeapAlloc(GetProcessHeap(), 0, size));
        if (raw == nullptr) return;
        if (!InitializeProcThreadAttributeList(raw, 1, 0, &size)) {
            HeapFree(GetProcessHeap(), 0, raw);
            return;
        }
        // From here an early return frees the list; it moves into the member only once the handles
        // are in it.
        AttributeList owned(raw);
        if (!UpdateProcThreadAttribute(raw, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                       count * sizeof(HANDLE), nullptr, nullptr)) {
            return;
        }
        list = std::move(owned);
        info.lpAttributeList = list.get();
        info.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
        for (int i = 0; i < 3; ++i) {
            const HANDLE handle = wanted[i];
            // A missing stream reaches the child as null.
            const HANDLE usable = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
            (i == 0   ? info.StartupInfo.hStdInput
             : i == 1 ? info.StartupInfo.hStdOutput
                      : info.StartupInfo.hStdError) = usable;
        }
        // Set last, so that each early return above leaves it false and the caller then starts the
        // child without inheritance.
        inherit = true;
    }
};

// The inherited environment with the given variables added or replaced, as a
// sorted Unicode environment block.
std::wstring environment_block(const std::vector<EnvironmentVariable>& extra) {
    std::vector<std::wstring> entries;
    std::vector<std::wstring> extra_names;
    // Kept in the same order as extra, because the loop that appends the values pairs them by
    // index.
    for (const auto& variable : extra) extra_names.push_back(detail::widen(variable.name));
    if (wchar_t* inherited = GetEnvironmentStringsW()) {
        // The inherited block is a run of NUL-terminated strings closed by an empty one.
        for (const wchar_t* entry = inherited; *entry != L'\0'; entry += wcslen(entry) + 1) {
            const std::wstring_view text(entry);
            // Entries such as "=C:=C:\\" keep their leading "=" in the name.
            const std::size_t equals = text.find(L'=', 1);
            const std::wstring_view name = text.substr(0, equals);
            bool replaced = false;
            for (const auto& extra_name : extra_names) {
                // Windows variable names ignore case, so an extra "PATH" replaces an inherited
                // "Path".
                replaced =
                    replaced || _wcsicmp(std::wstring(name).c_str(), extra_name.c_str()) == 0;
            }
            if (!replaced) entries.emplace_back(text);
        }
        FreeEnvironmentStringsW(inherited);
    }
    for (std::size_t i = 0; i < extra.size(); ++i) {
        entries.push_back(extra_names[i] + L"=" + detail::widen(extra[i].value));
    }
    // Sorted by name alone, ignoring case. The search for "=" starts at 1 here too, so
    // "=C:=C:\dir" sorts under "=C:". Stable, so entries with equal names keep their order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const std::wstring& a, const std::wstring& b) {
                         const std::wstring name_a = a.substr(0, a.find(L'=', 1));
                         const std::wstring name_b = b.substr(0, b.find(L'=', 1));
                         return _wcsicmp(name_a.c_str(), name_b.c_str()) < 0;
                     });
    std::wstring block;
    for (const auto& entry : entries) {
        block += entry;
        block.push_back(L'\0');
    }
    // The second NUL in a row ends the block.
    block.push_back(L'\0');
    return block;
}

// Closes its handle at the end of the scope; null and INVALID_HANDLE_VALUE mean there is nothing
// to close.
struct HandleCloser {
    HANDLE handle = nullptr;
    ~HandleCloser() {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};

// An attribute list that lets exactly `handle` be inherited.
AttributeList handle_list(HANDLE* handle) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    auto* raw = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(HeapAlloc(GetProcessHeap(), 0, size));
    if (raw == nullptr) return nullptr;
    if (!InitializeProcThreadAttributeList(raw, 1, 0, &size)) {
        HeapFree(GetProcessHeap(), 0, raw);
        return nullptr;
    }
    AttributeList list(raw);
    if (!UpdateProcThreadAttribute(raw, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handle,
                                   sizeof(HANDLE), nullptr, nullptr)) {
        return nullptr;
    }
    return list;
}

// Runs the checks and starts the process in one of three ways: detached with one file, detached
// with nothing, or attached with the standard handles. A kept handle has an effect only together
// with detached. The caller must close both handles in the result.
PROCESS_INFORMATION create_process(const std::vector<std::string>& arguments, bool detached,
                                   const std::vector<EnvironmentVariable>& environment = {},
                                   HANDLE kept = nullptr) {
    detail::require_program(arguments);
    detail::require_environment(environment);
    std::wstring block;
    if (!environment.empty()) block = environment_block(environment);
    // Null lets the child take over this process's environment unchanged.
    void* environment_pointer = environment.empty() ? nullptr : block.data();
    // CreateProcessW may write into the command line, so it gets its own copy.
    std::wstring command_line = detail::widen(join_command_line(arguments));
    PROCESS_INFORMATION process{};
    DWORD flags = CREATE_UNICODE_ENVIRONMENT;
    BOOL ok = FALSE;
    if (detached && kept != nullptr) {
        // Only the kept file, through an inheritable copy of its handle made
        // for this start alone.
        HandleCloser copy;
        // The copy is inheritable while the caller's handle keeps its own setting. It is declared
        // before the list that points to it, so it is destroyed after it, and it closes here once
        // the child has its own.
        if (!DuplicateHandle(GetCurrentProcess(), kept, GetCurrentProcess(), &copy.handle, 0, TRUE,
                             DUPLICATE_SAME_ACCESS)) {
            detail::throw_last_windows_error(start_failure(arguments.front()));
        }
        AttributeList list = handle_list(&copy.handle);
        if (!list) detail::throw_last_windows_error(start_failure(arguments.front()));
        STARTUPINFOEXW info{};
        info.StartupInfo.cb = sizeof info;
        info.lpAttributeList = list.get();
        flags |= CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT;
        // Inheritance must be switched on for the handle list to have any effect; the list then
        // narrows it to the copy.
        ok = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, flags,
                            environment_pointer, nullptr, &info.StartupInfo, &process);
    } else if (detached) {
        // No handles, its own process group, and no console window of its own.
        STARTUPINFOW info{};
        info.cb = sizeof info;
        flags |= CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW;
        ok = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, flags,
                            environment_pointer, nullptr, &info, &process);
    } else {
        StandardHandles standard;
        // Without this flag the attribute list would be ignored, and inheritance would cover every
        // inheritable handle in the process.
        if (standard.inherit) flags |= EXTENDED_STARTUPINFO_PRESENT;
        ok = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr,
                            standard.inherit ? TRUE : FALSE, flags, environment_pointer, nullptr,
                            &standard.info.StartupInfo, &process);
    }
    if (!ok) detail::throw_last_windows_error(start_failure(arguments.front()));
    return process;
}

}  // namespace

int run_and_wait(const std::vector<std::string>& arguments) {
    PROCESS_INFORMATION process = create_process(arguments, false);
    // The main thread's handle is of no use here; closing it does not affect the thread.
    CloseHandle(process.hThread);
    const DWORD waited = WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    const bool ok = waited == WAIT_OBJECT_0 && GetExitCodeProcess(process.hProcess, &code);
    // Read before CloseHandle, which may overwrite it; it is used only when the wait or the query
    // failed.
    const DWORD error = GetLastError();
    CloseHandle(process.hProcess);
    if (!ok)
        detail::throw_windows_error("Could not wait for the program " + arguments.front(), error);
    return static_cast<int>(code);
}

void start_detached(const std::vector<std::string>& arguments) {
    start_detached(arguments, {});
}

void start_detached(const std::vector<std::string>& arguments,
                    const std::vector<EnvironmentVariable>& environment) {
    PROCESS_INFORMATION process = create_process(arguments, true, environment);
    // Closing the handles does not end the process; it only gives up this side's hold on it.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

void start_detached_with_file(const std::vector<std::string>& arguments,
                              const std::vector<EnvironmentVariable>& environment,
                              std::intptr_t file) {
    HANDLE kept = reinterpret_cast<HANDLE>(file);
    // INVALID_HANDLE_VALUE is -1, so both -1 and 0 mean that no file is passed on.
    if (kept == INVALID_HANDLE_VALUE) kept = nullptr;
    PROCESS_INFORMATION process = create_process(arguments, true, environment, kept);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

CapturedRun run_and_capture(const std::vector<std::string>& arguments,
                            const std::vector<EnvironmentVariable>& environment,
                            std::size_t max_output) {
    // Checked before the first argument is read for the error text, which an empty list would not
    // have.
    detail::require_program(arguments);
    detail::require_environment(environment);
    const std::string failure = start_failure(arguments.front());
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HandleCloser read_end, write_end, nul;
    if (!CreatePipe(&read_end.handle, &write_end.handle, &inheritable, 0)) {
        detail::throw_last_windows_error(failure);
    }
    // Only the child's end is inherited.
    SetHandleInformation(read_end.handle, HANDLE_FLAG_INHERIT, 0);
    // One handle serves both input and error: reading NUL gives end of file at once, and writes to
    // it vanish.
    nul.handle =
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inheritable, OPEN_EXISTING, 0, nullptr);
    if (nul.handle == INVALID_HANDLE_VALUE) detail::throw_last_windows_error(failure);

    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    auto* raw = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(HeapAlloc(GetProcessHeap(), 0, size));
    if (raw == nullptr) throw std::bad_alloc();
    if (!InitializeProcThreadAttributeList(raw, 1, 0, &size)) {
        // Saved before HeapFree can change it.
        const DWORD error = GetLastError();
        HeapFree(GetProcessHeap(), 0, raw);
        detail::throw_windows_error(failure, error);
    }
    AttributeList list(raw);
    // The only two handles the child gets; the array must live until CreateProcessW returns, as
    // the list points to it.
    HANDLE handles[2] = {write_end.handle, nul.handle};
    if (!UpdateProcThreadAttribute(raw, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                   sizeof handles, nullptr, nullptr)) {
        detail::throw_last_windows_error(failure);
    }
    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof info;
    info.lpAttributeList = raw;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = nul.handle;
    info.StartupInfo.hStdOutput = write_end.handle;
    info.StartupInfo.hStdError = nul.handle;

    std::wstring command_line = detail::widen(join_command_line(arguments));
    // Built even without extra variables; it then holds just the inherited ones, sorted.
    std::wstring block = environment_block(environment);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(
            nullptr, command_line.data(), nullptr, nullptr, TRUE,
            CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
            block.data(), nullptr, &info.StartupInfo, &process)) {
        detail::throw_last_windows_error(failure);
    }
    CloseHandle(process.hThread);
    HandleCloser process_handle{process.hProcess};
    // Our copy of the write end must go, or the pipe never reports its end.
    CloseHandle(write_end.handle);
    // Keeps the closer from closing the same handle again at the end of the scope.
    write_end.handle = nullptr;

    CapturedRun run;
    char buffer[16384];
    DWORD got = 0;
    // ReadFile fails once every write end is closed, which is the normal way out. Reading comes
    // before waiting because a child stuck on a full pipe would never end.
    while (ReadFile(read_end.handle, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        // Never negative: with a limit of 100 and 90 bytes held, the room is 10, so a read of 30
        // keeps 10 and marks the output as cut.
        const std::size_t room = max_output - std::min(max_output, run.output.size());
        run.output.append(buffer, std::min<std::size_t>(room, got));
        if (got > room) run.output_cut = true;
    }
    DWORD code = 0;
    if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process.hProcess, &code)) {
        detail::throw_last_windows_error("Could not wait for the program " + arguments.front());
    }
    run.exit_code = static_cast<int>(code);
    return run;
}

std::int64_t current_process_id() {
    return static_cast<std::int64_t>(GetCurrentProcessId());
}

namespace {

// The final path of an existing file, links and junctions resolved, in the
// ordinary drive-letter or UNC form; nothing when the system cannot tell.
std::optional<std::wstring> final_path(const std::wstring& path) {
    // No access rights are requested, as only the file's name is needed, and full sharing lets the
    // open succeed while others use the file.
    HANDLE file =
        CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    std::wstring buffer(MAX_PATH, L'\0');
    DWORD length = 0;
    while (true) {
        length = GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()),
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        // On success the length excludes the terminator and is below the buffer size; when the
        // buffer is too small it is the size needed. A failure gives 0 and leaves the loop as
        // well.
        if (length < buffer.size()) break;
        buffer.resize(length + 1);  // the size asked for, with its terminator
    }
    CloseHandle(file);
    if (length == 0) return std::nullopt;
    buffer.resize(length);
    // "\\?\C:\..." and "\\?\UNC\server\share\...": drop the long-path prefix.
    if (buffer.starts_with(LR"(\\?\UNC\)")) return LR"(\\)" + buffer.substr(8);
    // The colon at index 5 marks a drive letter, so "\\?\C:\app" becomes "C:\app". Other prefixed
    // forms, such as volume names, are returned unchanged because they need the prefix.
    if (buffer.starts_with(LR"(\\?\)") && buffer.size() >= 6 && buffer[5] == L':') {
        return buffer.substr(4);
    }
    return buffer;
}

}  // namespace

std::string current_executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    while (true) {
        const DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            detail::throw_last_windows_error("Could not find the path of the running program");
        }
        // A path that does not fit is cut and the buffer size returned, so an equal length means
        // trying again with twice the room, 260 and then 520.
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    // The module's path is the one it was started through, which may be a link.
    return detail::narrow(final_path(buffer).value_or(buffer));
}

}  // namespace corvane::platform
