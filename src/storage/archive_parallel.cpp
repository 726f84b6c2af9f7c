#include "storage/archive_parallel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "storage/app_folders.hpp"
#include "storage/archiver.hpp"
#include "system/atomic_file.hpp"
#include "system/error.hpp"
#include "system/path_text.hpp"
#include "system/process.hpp"
#include "system/text.hpp"

namespace fs = std::filesystem;

namespace kestrova {

namespace {

// Below this a process more costs more than it saves.
constexpr std::uintmax_t kLeastPartBytes = std::uintmax_t{16} << 20;
// The list files' names in the data folder.
constexpr std::string_view kListPrefix = ".kl-";
// The archiver reads its list files in this charset.
constexpr const char* kListCharset = "-scsUTF-8";

// A name that a list file gives back unchanged: the archiver reads one name a line,
// trims blanks and takes off one pair of enclosing quotes, which is why every name is
// written in quotes; a line break cannot be written, and a name whose bytes were not
// UTF-8 is listed with U+FFFD in their place, which names another file.
bool fits_a_list(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return name.find("\xEF\xBF\xBD") == std::string_view::npos;
}

// A folder that holds entries: some key lies under it.
bool holds_entries(const HeldEntries& entries, const std::string& key) {
    const std::string below = key + "/";
    const auto next = entries.lower_bound(below);
    return next != entries.end() && next->first.compare(0, below.size(), below) == 0;
}

// The list files that killed runs left: only one instance runs, so none is in use.
void remove_list_leftovers(const fs::path& folder) {
    std::error_code error;
    std::vector<fs::path> found;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::string name = path_to_utf8(it->path().filename());
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) name.resize(name.size() - 4);
        if (name.rfind(kListPrefix, 0) == 0 && is_random_token(std::string_view(name).substr(kListPrefix.size())))
            found.push_back(it->path());
    }
    for (const fs::path& leftover : found) {
        std::error_code ignored;
        fs::remove(leftover, ignored);
    }
}

// A part's list file, removed when it goes out of scope.
class ListFile {
public:
    ListFile(const fs::path& folder, const std::vector<std::string>& names) {
        std::string text;
        for (const std::string& name : names) text += "\"" + name + "\"\n";
        path_ = folder / path_from_utf8(std::string(kListPrefix) + random_token());
        fs::path temporary = path_;
        temporary += ".tmp";
        write_file_atomically(temporary, path_, text, true);
    }
    ~ListFile() { remove(); }
    // Once the archiver has read it: it reports its first percentage only after it has
    // parsed its command line and opened the archive.
    void remove() {
        if (removed_) return;
        std::error_code error;
        fs::remove(path_, error);
        removed_ = !error;
    }
    ListFile(const ListFile&) = delete;
    ListFile& operator=(const ListFile&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    bool removed_ = false;
};

// Thrown into the beside work when another run failed.
struct Stopped {};

}  // namespace

std::vector<ArchivePart> split_by_block(const HeldEntries& entries, unsigned processes) {
    // Blocks in the archive's order (their numbers), each with its names and bytes.
    std::map<std::uint64_t, ArchivePart> blocks;
    ArchivePart without_data;
    std::uintmax_t total = 0;
    ArchivePart whole;
    for (const auto& [key, held] : entries) {
        if (held.size() != 1) return {whole};
        const HeldEntry& entry = held.front();
        if (!fits_a_list(entry.path)) return {whole};
        total += entry.size;
        whole.bytes += entry.size;
        if (entry.block) {
            ArchivePart& block = blocks[*entry.block];
            block.names.push_back(entry.path);
            block.bytes += entry.size;
        } else if (entry.size > 0) {
            return {whole};  // data outside any block: this listing is not understood
        } else if (!entry.directory || !holds_entries(entries, key)) {
            without_data.names.push_back(entry.path);
        }
    }
    const std::uintmax_t by_size = std::max<std::uintmax_t>(1, total / kLeastPartBytes);
    const std::uintmax_t count = std::min<std::uintmax_t>({processes, blocks.size(), by_size});
    if (count <= 1) return {whole};

    // Contiguous runs of blocks, each cut where the bytes so far pass its share: each
    // process reads one stretch of the archive.
    std::vector<ArchivePart> parts(static_cast<std::size_t>(count));
    parts.front().names = std::move(without_data.names);
    std::uintmax_t done = 0;
    std::size_t at = 0;
    for (auto& [number, block] : blocks) {
        while (at + 1 < parts.size() && done >= total * (at + 1) / count) ++at;
        ArchivePart& part = parts[at];
        part.names.insert(part.names.end(), block.names.begin(), block.names.end());
        part.bytes += block.bytes;
        done += block.bytes;
    }
    parts.erase(std::remove_if(parts.begin(), parts.end(), [](const ArchivePart& p) { return p.names.empty(); }),
                parts.end());
    if (parts.size() <= 1) return {whole};
    return parts;
}

void run_split(const std::string& command, const fs::path& archive, const std::optional<fs::path>& cwd,
               const std::string& password, const std::vector<ArchivePart>& parts,
               const std::function<void(int)>& on_percent, const BesideWork& beside) {
    const bool split = parts.size() > 1;
    const fs::path list_folder = APPDATA();
    if (split) create_private_directories(list_folder);
    remove_list_leftovers(list_folder);
    // The processes share the cores; the beside work, mostly reading, takes none.
    const unsigned threads_each = std::max(1u, usable_cores() / static_cast<unsigned>(parts.size()));

    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<int> percents;
        std::size_t running = 0;
        std::exception_ptr failure;
    } shared;
    const std::size_t runs = parts.size() + (beside.run ? 1 : 0);
    // One run alone reports its own percentages as they come (none when it has none);
    // several start at 0 together, and one that ends counts as done.
    const bool combined = runs > 1;
    shared.percents.assign(runs, combined ? 0 : -1);
    shared.running = runs;
    ProcessCancel cancel;
    std::atomic<bool> stopping{false};

    auto fail = [&](std::exception_ptr failure) {
        {
            std::lock_guard lock(shared.mutex);
            // Only the first: the runs it ends fail after it.
            if (!shared.failure && !stopping) shared.failure = failure;
        }
        stopping = true;
        cancel.cancel();
    };
    auto report = [&](std::size_t run, int percent) {
        std::lock_guard lock(shared.mutex);
        shared.percents[run] = percent;
        shared.changed.notify_all();
    };
    auto finished = [&] {
        std::lock_guard lock(shared.mutex);
        --shared.running;
        shared.changed.notify_all();
    };

    std::vector<std::jthread> threads;
    threads.reserve(runs);
    try {
        for (std::size_t i = 0; i < parts.size(); ++i) {
            threads.emplace_back([&, i] {
                try {
                    std::vector<std::string> arguments = {command, path_text(archive), kConsoleCharset};
                    std::optional<ListFile> list;
                    if (split) {
                        list.emplace(list_folder, parts[i].names);
                        arguments.insert(arguments.end(), {kListCharset, kLiteralNames,
                                                           "-mmt=" + std::to_string(threads_each), "-y",
                                                           "@" + path_to_utf8(list->path())});
                    } else {
                        arguments.insert(arguments.end(), {kLiteralNames, "-y"});
                    }
                    // A split run always reports, so that its list goes as soon as it is read.
                    std::function<void(int)> percents;
                    if (on_percent || list)
                        percents = [&, i](int percent) {
                            if (list) list->remove();
                            report(i, percent);
                        };
                    if (!stopping) {
                        run_archiver(arguments, cwd, password, 1, percents, &cancel);
                        if (combined) report(i, 100);  // also for a run that names no percentages
                    }
                } catch (...) {
                    fail(std::current_exception());
                }
                finished();
            });
        }
        if (beside.run) {
            const std::size_t run = parts.size();
            threads.emplace_back([&, run] {
                try {
                    beside.run([&, run](int percent) {
                        if (stopping) throw Stopped{};
                        report(run, percent);
                    });
                    if (combined) report(run, 100);
                } catch (const Stopped&) {
                } catch (...) {
                    fail(std::current_exception());
                }
                finished();
            });
        }
    } catch (...) {
        // A thread that could not start: what has started is ended and waited for.
        fail(std::current_exception());
    }

    std::vector<std::uintmax_t> weights;
    for (const ArchivePart& part : parts) weights.push_back(std::max<std::uintmax_t>(1, part.bytes));
    if (beside.run) weights.push_back(std::max<std::uintmax_t>(1, beside.bytes));
    long double all = 0;
    for (const auto weight : weights) all += static_cast<long double>(weight);

    int last = -1;
    std::unique_lock lock(shared.mutex);
    for (;;) {
        const bool done = shared.running == 0 || threads.size() < runs;
        long double sum = 0;
        for (std::size_t i = 0; i < weights.size(); ++i)
            sum += static_cast<long double>(weights[i]) * shared.percents[i];
        const int percent = shared.percents.front() < 0 ? -1 : static_cast<int>(sum / all);
        if (on_percent && percent > last && !stopping) {
            last = percent;
            lock.unlock();
            try {
                on_percent(percent);
            } catch (...) {
                fail(std::current_exception());
            }
            lock.lock();
            continue;
        }
        if (done) break;
        shared.changed.wait(lock);
    }
    lock.unlock();
    for (auto& thread : threads) thread.join();
    if (shared.failure) std::rethrow_exception(shared.failure);
}

}  // namespace kestrova
