// Files held open, Windows half: the Restart Manager, asked about the folder's files in
// batches. It names the processes that use any file of a batch, not which file: a batch
// with users is halved until each user is pinned to its files, which costs a few more
// sessions only where something is open.

#include <windows.h>

#include <restartmanager.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

#include "storage/open_documents_platform.hpp"
#include "system/error.hpp"
#include "system/handle.hpp"

namespace fs = std::filesystem;

namespace kestrova {

namespace {

// Files registered with one session; a session's cost grows with its files.
constexpr std::size_t BATCH = 256;

std::string utf8_of(const wchar_t* text) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) return {};
    std::string out(static_cast<std::size_t>(length - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
    return out;
}

// Our own process and the programs it started (the archiver, the file manager's opener).
std::unordered_set<DWORD> ours() {
    std::unordered_set<DWORD> processes{GetCurrentProcessId()};
    Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return processes;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry))
        if (entry.th32ParentProcessID == GetCurrentProcessId())
            processes.insert(entry.th32ProcessID);
    return processes;
}

class Session {
public:
    Session() {
        WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
        const DWORD code = RmStartSession(&handle_, 0, key);
        if (code != ERROR_SUCCESS) throw_system_error(static_cast<int>(code), "RmStartSession");
    }
    ~Session() { RmEndSession(handle_); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    DWORD get() const { return handle_; }

private:
    DWORD handle_ = 0;
};

// The processes that use any of `files`, ours left out.
std::vector<RM_PROCESS_INFO> users_of(const std::vector<const wchar_t*>& files,
                                      const std::unordered_set<DWORD>& own) {
    Session session;
    DWORD code = RmRegisterResources(session.get(), static_cast<UINT>(files.size()),
                                     const_cast<LPCWSTR*>(files.data()), 0, nullptr, 0, nullptr);
    if (code != ERROR_SUCCESS) throw_system_error(static_cast<int>(code), "RmRegisterResources");
    std::vector<RM_PROCESS_INFO> users;
    UINT needed = 0;
    UINT count = 0;
    DWORD reasons = 0;
    // The list may grow between the two calls.
    for (;;) {
        count = static_cast<UINT>(users.size());
        code = RmGetList(session.get(), &needed, &count, users.empty() ? nullptr : users.data(), &reasons);
        if (code == ERROR_SUCCESS) break;
        if (code != ERROR_MORE_DATA) throw_system_error(static_cast<int>(code), "RmGetList");
        users.resize(needed);
    }
    users.resize(count);
    users.erase(std::remove_if(users.begin(), users.end(),
                               [&](const RM_PROCESS_INFO& user) {
                                   return own.count(user.Process.dwProcessId) != 0;
                               }),
                users.end());
    return users;
}

struct Asker {
    const std::vector<fs::path>& files;
    const std::unordered_set<DWORD>& own;
    std::chrono::steady_clock::time_point deadline;
    SystemView& view;

    bool out_of_time() {
        if (std::chrono::steady_clock::now() <= deadline) return false;
        view.stopped = "Restart Manager abgebrochen";
        return true;
    }

    // Files [first, last): once for the whole range, then halves where someone uses it.
    void ask(std::size_t first, std::size_t last) {
        if (first == last || out_of_time()) return;
        std::vector<const wchar_t*> names;
        names.reserve(last - first);
        for (std::size_t i = first; i < last; ++i) names.push_back(files[i].c_str());
        const std::vector<RM_PROCESS_INFO> users = users_of(names, own);
        if (users.empty()) return;
        if (last - first == 1) {
            for (const RM_PROCESS_INFO& user : users)
                view.held.push_back({files[first], utf8_of(user.strAppName)});
            return;
        }
        const std::size_t middle = first + (last - first) / 2;
        ask(first, middle);
        ask(middle, last);
    }
};

}  // namespace

SystemView held_files(const fs::path&, const std::vector<fs::path>& files,
                      std::chrono::steady_clock::time_point deadline) {
    SystemView view;
    const std::unordered_set<DWORD> own = ours();
    Asker asker{files, own, deadline, view};
    for (std::size_t first = 0; first < files.size() && view.stopped.empty(); first += BATCH)
        asker.ask(first, std::min(files.size(), first + BATCH));
    if (!view.stopped.empty()) view.stopped += " (" + std::to_string(files.size()) + " Dateien)";
    return view;
}

}  // namespace kestrova
