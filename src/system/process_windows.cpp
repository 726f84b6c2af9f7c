#include <windows.h>

#include <algorithm>
#include <string_view>
#include <thread>

#include "error.hpp"
#include "handle.hpp"
#include "path_text.hpp"
#include "process.hpp"
#include "process_platform.hpp"

namespace fs = std::filesystem;

namespace kestrova {

namespace {

// One pipe: the child's end is inheritable, ours is not.
void make_pipe(Handle& read_end, Handle& write_end, bool child_reads) {
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!CreatePipe(read_end.out(), write_end.out(), &attributes, 0)) throw_last_error("CreatePipe");
    HANDLE ours = child_reads ? write_end.get() : read_end.get();
    if (!SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0)) throw_last_error("SetHandleInformation");
}

// The child's standard input when nothing is written to it: a copy of ours, or the
// null device when this process has none (a GUI program).
void inherited_input(Handle& handle) {
    HANDLE ours = GetStdHandle(STD_INPUT_HANDLE);
    if (ours != nullptr && ours != INVALID_HANDLE_VALUE &&
        DuplicateHandle(GetCurrentProcess(), ours, GetCurrentProcess(), handle.out(), 0, TRUE,
                        DUPLICATE_SAME_ACCESS))
        return;
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    *handle.out() = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!handle.valid()) throw_last_error("NUL");
}

void read_all(HANDLE pipe, std::string& target, const OutputCallback& on_output = {}) {
    char buffer[65536];
    for (;;) {
        DWORD done = 0;
        if (!ReadFile(pipe, buffer, sizeof buffer, &done, nullptr) || done == 0) return;
        target.append(buffer, done);
        if (on_output) on_output(std::string_view(buffer, done));
    }
}

}  // namespace

unsigned usable_cores() {
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0) {
        unsigned count = 0;
        for (; process_mask != 0; process_mask &= process_mask - 1) ++count;
        return count;
    }
    const unsigned all = std::thread::hardware_concurrency();
    return all > 0 ? all : 1;
}

void process_platform::end_child(std::intptr_t child) {
    TerminateProcess(reinterpret_cast<HANDLE>(child), 1);
}

ProcessResult run_process(const fs::path& executable, const std::vector<std::string>& arguments,
                          const std::optional<fs::path>& cwd,
                          const std::optional<std::string>& standard_input,
                          std::uint32_t creation_flags, const OutputCallback& on_output,
                          const ChildOptions& options) {
    Handle out_read, out_write, err_read, err_write, in_read, in_write;
    make_pipe(out_read, out_write, false);
    make_pipe(err_read, err_write, false);
    if (standard_input)
        make_pipe(in_read, in_write, true);
    else
        inherited_input(in_read);

    // Only these three handles reach the child, not every inheritable handle that
    // another thread happens to hold open right now.
    HANDLE inherited[3] = {in_read.get(), out_write.get(), err_write.get()};
    SIZE_T list_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::string list_buffer(list_size, '\0');
    auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_buffer.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &list_size))
        throw_last_error("InitializeProcThreadAttributeList");
    struct ListGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~ListGuard() { DeleteProcThreadAttributeList(list); }
    } list_guard{list};
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr))
        throw_last_error("UpdateProcThreadAttribute");

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in_read.get();
    startup.StartupInfo.hStdOutput = out_write.get();
    startup.StartupInfo.hStdError = err_write.get();
    startup.lpAttributeList = list;

    // The child lives in a job that ends it when the last handle to the job closes:
    // ours, at the latest when this process dies, so a killed program never leaves
    // the archiver writing on.
    Handle job(CreateJobObjectW(nullptr, nullptr));
    if (!job.valid()) throw_last_error("CreateJobObjectW");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
        throw_last_error("SetInformationJobObject");

    std::wstring command_line = utf8_to_wide(join_windows_command_line(path_to_utf8(executable), arguments));
    std::wstring directory = cwd ? cwd->wstring() : std::wstring();
    PROCESS_INFORMATION info{};
    // Suspended until it is in the job: it must not run a single instruction outside.
    if (!CreateProcessW(executable.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        creation_flags | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                        cwd ? directory.c_str() : nullptr, &startup.StartupInfo, &info)) {
        DWORD code = GetLastError();
        // A missing working directory fails as ERROR_DIRECTORY: name the folder, not
        // the program, which is there.
        const bool bad_directory = cwd && code == ERROR_DIRECTORY;
        throw_system_error(static_cast<int>(code), path_to_utf8(bad_directory ? *cwd : executable));
    }
    Handle process(info.hProcess);
    Handle thread(info.hThread);
    ProcessResult result;
    std::jthread error_reader;
    std::jthread input_writer;
    // Until the exit code is read, any way out of here ends the child first; declared
    // after the threads, it runs before they are joined, so their pipes see their ends.
    struct ChildGuard {
        HANDLE process;
        bool finished = false;
        ~ChildGuard() {
            if (finished) return;
            TerminateProcess(process, 1);
            WaitForSingleObject(process, INFINITE);
        }
    } guard{process.get()};
    // Registered while its handle is open, so a cancel never reaches a closed handle.
    struct Registration {
        ProcessCancel* cancel;
        HANDLE process;
        ~Registration() {
            if (cancel) cancel->detach(reinterpret_cast<std::intptr_t>(process));
        }
    } registration{nullptr, process.get()};
    // Only where this process sits in a job that takes no nested job (before Windows 8)
    // does this fail; the archiver then runs untied rather than not at all, so that the
    // user can still open and close the archive.
    AssignProcessToJobObject(job.get(), process.get());
    if (options.cancel) {
        if (!options.cancel->attach(reinterpret_cast<std::intptr_t>(process.get())))
            TerminateProcess(process.get(), 1);
        else
            registration.cancel = options.cancel;
    }
    if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) throw_last_error("ResumeThread");
    thread.close();
    // Our copies of the child's ends must go, or the reads below never see the end.
    in_read.close();
    out_write.close();
    err_write.close();

    error_reader = std::jthread([&] { read_all(err_read.get(), result.standard_error); });
    if (standard_input) {
        input_writer = std::jthread([&] {
            const std::string& bytes = *standard_input;
            std::size_t written = 0;
            while (written < bytes.size()) {
                DWORD done = 0;
                DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 20));
                // A child that ends without reading breaks the pipe: nothing to report.
                if (!WriteFile(in_write.get(), bytes.data() + written, chunk, &done, nullptr)) break;
                written += done;
            }
            in_write.close();
        });
    }
    read_all(out_read.get(), result.standard_output, on_output);
    error_reader.join();
    if (input_writer.joinable()) input_writer.join();

    WaitForSingleObject(process.get(), INFINITE);
    DWORD exit_code = 0;
    if (!GetExitCodeProcess(process.get(), &exit_code)) throw_last_error(path_to_utf8(executable));
    guard.finished = true;
    result.exit_code = static_cast<int>(exit_code);
    return result;
}

void start_detached(const std::string& program, const std::vector<std::string>& arguments) {
    std::wstring command_line = utf8_to_wide(join_windows_command_line(program, arguments));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // No application name: CreateProcessW looks the program up on PATH itself.
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info))
        throw_last_error(program);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
}

}  // namespace kestrova
