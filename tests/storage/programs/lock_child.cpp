// Runs the storage half of a lock, or an extraction, in a process of its own, so that a
// test can kill it at any moment.
//   lock_child APPDATA lock FOLDER ARCHIVE PASSWORD KEEP_COUNT
//   lock_child APPDATA extract ARCHIVE DESTINATION PASSWORD
//   lock_child APPDATA move FOLDER KEEP_COUNT        (the store's part of a lock alone)
//   lock_child APPDATA restore BACKUP WORKING_FOLDER
//   lock_child APPDATA archive-lock FOLDER ARCHIVE PASSWORD KEEP_COUNT
//                                           (a lock that keeps the replaced archive)
// Writes "archived" and a line feed to stdout once the new archive is in place (lock
// only), then "ok"; on failure the error's message. Exits 0 or 1 (2 for bad usage).
#include <cstdio>
#include <string>
#include <vector>

#include "storage/app_folders.hpp"
#include "storage/archive.hpp"
#include "storage/backup_store.hpp"
#include "system/error.hpp"
#include "system/path_text.hpp"
#include "utf8_arguments.hpp"

int main(int argc, char** raw_argv) {
    using namespace kestrova;
    const std::vector<std::string> argv = utf8_arguments(argc, raw_argv);
    if (argc < 3) return 2;
    const std::string operation = argv[2];
    auto path = [&](int i) { return path_from_utf8(argv[i]); };
    try {
        seams::set_appdata(path(1));
        if (operation == "lock" && argc == 7) {
            // The program's lock worker does these first, before anything is packed.
            settle_unfinished_move();
            check_backup_fits(path(3));
            create_archive(path(3), path(4), argv[5]);
            // The test times part of its kills from here: the move is short.
            std::fputs("archived\n", stdout);
            std::fflush(stdout);
            move_to_backup(path(3), std::stoll(argv[6]));
        } else if (operation == "archive-lock" && argc == 7) {
            // As the program's worker does in that mode.
            settle_unfinished_move();
            check_backup_fits(path(3));
            remove_plain_leftovers();
            lock_keeping_archive(path(3), path(4), argv[5], std::stoll(argv[6]));
        } else if (operation == "extract" && argc == 6) {
            extract_archive(path(3), path(4), argv[5]);
        } else if (operation == "move" && argc == 5) {
            move_to_backup(path(3), std::stoll(argv[4]));
        } else if (operation == "restore" && argc == 5) {
            restore_backup(path(3), path(4));
        } else {
            return 2;
        }
    } catch (const Error& error) {
        std::fputs(error.message().c_str(), stdout);
        return 1;
    }
    std::fputs("ok", stdout);
    return 0;
}
