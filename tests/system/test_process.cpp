#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_archiver.hpp"
#include "system/error.hpp"
#include "system/path_text.hpp"
#include "system/process.hpp"
#include "test_support.hpp"

#ifndef _WIN32
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace kestrova {
namespace {

TEST(WindowsCommandLine, QuotesEachArgumentSoItSplitsBackUnchanged) {
    const struct {
        std::string argument, expected;
    } cases[] = {
        {"t", "t"},
        {"", "\"\""},
        {"zwei Wörter", "\"zwei Wörter\""},
        {"tab\there", "\"tab\there\""},
        {"a\"b", "a\\\"b"},
        {"a\\\"b", "a\\\\\\\"b"},               // backslash before a quote doubled
        {"C:\\Daten\\x.7z", "C:\\Daten\\x.7z"},  // other backslashes stay
        {"C:\\Daten\\", "C:\\Daten\\"},
        // Inside quotes a trailing backslash would escape the closing quote.
        {"-oC:\\Mein Ordner\\", "\"-oC:\\Mein Ordner\\\\\""},
        {"\\\\server\\share x", "\"\\\\server\\share x\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_windows_argument(c.argument), c.expected) << c.argument;

    EXPECT_EQ(join_windows_command_line("C:\\Program Files\\Kestrova\\tools\\7zr.exe",
                                        {"t", "D:\\Tresor\\daten.7z", "", "-y"}),
              "\"C:\\Program Files\\Kestrova\\tools\\7zr.exe\" t D:\\Tresor\\daten.7z \"\" -y");
}

class RunProcessTest : public ::testing::Test {
protected:
    test::TempDir temp_;
    test::FakeArchiver fake_{temp_.path()};
};

TEST_F(RunProcessTest, PassesArgumentsWorkingDirectoryAndInputUnchanged) {
    const std::vector<std::string> arguments = {"x", "", "zwei Wörter", "a\"b", "C:\\x y\\", "-p",
                                                "  Pass wort  "};
    const fs::path cwd = temp_ / "Arbeits ordner €";
    fs::create_directory(cwd);
    const std::string input("Pässwört€ 12\nzweite\r\n\0binär", 27);
    fake_.script("x record\nx out fertig\\r\\n\nx err warnung\n");

    const ProcessResult result = run_process(fake_.path(), arguments, cwd, input);

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.standard_output, "fertig\r\n");  // raw bytes, no decoding here
    EXPECT_EQ(result.standard_error, "warnung");
    EXPECT_EQ(fake_.recorded_args("x"), arguments);
    EXPECT_TRUE(same_place(path_from_utf8(fake_.recorded("x", "cwd")), cwd));
    EXPECT_EQ(fake_.recorded("x", "stdin"), input);
}

TEST_F(RunProcessTest, ReturnsTheExitCode) {
    for (int code : {0, 1, 2, 7, 255}) {
        fake_.script("* exit " + std::to_string(code) + "\n");
        EXPECT_EQ(run_process(fake_.path(), {"t"}).exit_code, code);
    }
}

// The child fills both output pipes before it reads any of its input, and the input
// is larger than a pipe holds: reading one stream at a time, or writing all input
// before reading, would hang here.
TEST_F(RunProcessTest, LargeOutputOnBothStreamsWhileLargeInputIsWritten) {
    fake_.script("* flood 16\n* record\n");
    std::string input(8 << 20, '\0');
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7 % 251);

    const ProcessResult result = run_process(fake_.path(), {"a"}, std::nullopt, input);

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.standard_output, std::string(16 << 20, 'o'));
    EXPECT_EQ(result.standard_error, std::string(16 << 20, 'e'));
    EXPECT_TRUE(fake_.recorded("a", "stdin") == input);
}

TEST_F(RunProcessTest, ChildThatNeverReadsItsInputLeavesTheCallerUnharmed) {
    fake_.script("* exit 3\n");
    const ProcessResult result =
        run_process(fake_.path(), {"t"}, std::nullopt, std::string(8 << 20, 'p'));
    EXPECT_EQ(result.exit_code, 3);
#ifndef _WIN32
    // The broken pipe neither killed us nor changed how this thread treats SIGPIPE.
    struct sigaction action {};
    sigaction(SIGPIPE, nullptr, &action);
    EXPECT_EQ(action.sa_handler, SIG_DFL);
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
#endif
}

TEST_F(RunProcessTest, FailureToStartNamesWhatIsMissing) {
    const fs::path missing_program = temp_ / "gibt_es_nicht";
    const fs::path missing_folder = temp_ / "kein_ordner";
    const struct {
        fs::path executable;
        std::optional<fs::path> cwd;
        fs::path named;
    } cases[] = {{missing_program, std::nullopt, missing_program},
                 {fake_.path(), missing_folder, missing_folder}};
    for (const auto& c : cases) {
        try {
            run_process(c.executable, {"t"}, c.cwd);
            ADD_FAILURE() << "started " << c.executable;
        } catch (const Error& error) {
            EXPECT_NE(error.message().find(path_to_utf8(c.named)), std::string::npos)
                << error.message();
        }
    }
}

// Output reaches the callback while the child still runs (this one never ends on its
// own); a throw from the callback ends the child and leaves with that error.
TEST_F(RunProcessTest, OutputArrivesWhileTheChildRunsAndAThrowFromItEndsTheChild) {
    fake_.script("* out erste Zeile\\n\n* hang\n");
    std::string seen;
    const auto started = std::chrono::steady_clock::now();
    try {
        run_process(fake_.path(), {"t"}, std::nullopt, "", 0, [&](std::string_view chunk) {
            seen += chunk;
            throw Error("genug");
        });
        ADD_FAILURE();
    } catch (const Error& error) {
        EXPECT_EQ(error.message(), "genug");
    }
    EXPECT_EQ(seen, "erste Zeile\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// A cancel from another thread ends a child that would never end on its own, at once
// (its run returns the killed child's exit), and one started after the cancel as soon
// as it starts; a child that ends by itself is not touched.
TEST_F(RunProcessTest, ACancelEndsTheRunningChildAndThoseStartedAfterIt) {
    fake_.script("t exit 3\nx hang\n");
    ProcessCancel cancel;
    ChildOptions options;
    options.cancel = &cancel;
    EXPECT_EQ(run_process(fake_.path(), {"t"}, std::nullopt, "", 0, {}, options).exit_code, 3);

    const auto started = std::chrono::steady_clock::now();
    std::optional<ProcessResult> hung;
    std::thread runner([&] { hung = run_process(fake_.path(), {"x"}, std::nullopt, "", 0, {}, options); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(cancel.cancelled());
    cancel.cancel();
    runner.join();
    ASSERT_TRUE(hung);
    EXPECT_NE(hung->exit_code, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

    EXPECT_TRUE(cancel.cancelled());
    EXPECT_NE(run_process(fake_.path(), {"x"}, std::nullopt, "", 0, {}, options).exit_code, 0);
}

TEST(StartDetached, MissingProgramFails) {
    EXPECT_THROW(start_detached("kestrova-gibt-es-nicht", {"x"}), Error);
}

#ifndef _WIN32
// The child leads a session of its own (so it has no controlling terminal to read a
// password from) and inherits no descriptor but its three standard ones, even one that
// this process opened without close-on-exec. Nor does it inherit the calling thread's
// blocked signals (the start blocks them all for a moment) or an ignored SIGPIPE (a
// D-Bus library sets that). Only what its options ask for differs: the session's end
// signals, SIGTERM and SIGHUP, held blocked; and a umask that keeps its files private.
TEST_F(RunProcessTest, ChildRunsInItsOwnSessionWithOnlyStandardDescriptorsAndTheSignalsAndUmaskAskedFor) {
    test::write_file(temp_ / "offen.txt", "x");
    const int stray = ::open((temp_ / "offen.txt").c_str(), O_RDONLY);
    ASSERT_GE(stray, 0);
    fake_.script("* session\n");
    const unsigned long long session_end = (1ull << (SIGTERM - 1)) | (1ull << (SIGHUP - 1));
    const struct {
        bool hold_signals, private_files;
        unsigned long long blocked;
        const char* umask;
    } cases[] = {
        {false, false, 0, "0022"},
        {true, false, session_end, "0022"},
        {false, true, 0, "0077"},
        {true, true, session_end, "0077"},
    };
    struct sigaction ignore {}, previous_pipe {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous_pipe), 0);
    sigset_t usr2, previous_mask;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr2, &previous_mask), 0);
    const mode_t previous_umask = ::umask(022);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.hold_signals ? "holding" : "not holding") + " the session's end signals, " +
                     (c.private_files ? "private files" : "the caller's umask"));
        ChildOptions options;
        options.hold_session_end_signals = c.hold_signals;
        options.private_files = c.private_files;
        const ProcessResult result = run_process(fake_.path(), {"t"}, std::nullopt, "", 0, {}, options);
        EXPECT_EQ(result.exit_code, 0);  // no ASSERT: the caller's mask and umask are put back below
        std::istringstream report(fake_.recorded("t", "session"));
        long pid = 0, session = 0;
        int tty = -1;
        std::string blocked, ignored, umask;
        report >> pid >> session >> tty >> blocked >> ignored >> umask;
        EXPECT_EQ(session, pid);
        EXPECT_NE(session, static_cast<long>(::getsid(0)));
        EXPECT_EQ(tty, 0);
        EXPECT_EQ(std::stoull(blocked, nullptr, 16), c.blocked) << blocked;
        EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << ignored;
        EXPECT_EQ(umask, c.umask);
        std::vector<int> descriptors;
        for (std::string fd, target; report >> fd >> target;) {
            if (target.rfind("/proc/", 0) == 0) continue;  // the listing's own
            descriptors.push_back(std::stoi(fd));
        }
        EXPECT_EQ(descriptors, (std::vector<int>{0, 1, 2}));
    }
    // The caller's own umask is untouched by the child's.
    EXPECT_EQ(::umask(previous_umask), 022u);
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    sigaction(SIGPIPE, &previous_pipe, nullptr);
    ::close(stray);
}

// At shutdown the session's SIGTERM and SIGHUP reach every child. One that holds them
// (the archiver) finishes its work all the same, and still ends at once with SIGKILL;
// any other child (xdg-open, say) ends with SIGTERM as usual.
TEST_F(RunProcessTest, OnlyAChildThatHoldsThemOutlivesTheSessionsEndSignalsAndNoneSigkill) {
    const fs::path session = fake_.path().parent_path() / "fake_7z.t.session";
    const struct {
        bool hold_signals, then_kill;
        int exit_code;
    } cases[] = {
        {true, false, 0},
        {true, true, -SIGKILL},
        {false, false, -SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.hold_signals ? "holding" : "not holding") + (c.then_kill ? ", then SIGKILL" : ""));
        fs::remove(session);
        fake_.script("* session\n* sleep 1500\n* out fertig\n");
        ChildOptions options;
        options.hold_session_end_signals = c.hold_signals;
        std::optional<ProcessResult> result;
        std::thread runner([&] { result = run_process(fake_.path(), {"t"}, std::nullopt, std::nullopt, 0, {}, options); });
        pid_t child = 0;
        for (int i = 0; i < 2000 && child == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::error_code error;
            if (fs::file_size(session, error) == 0 || error) continue;
            const std::string report = test::read_file(session);
            // The whole first line, and a child of ours: never signal a stranger.
            if (report.find('\n') == std::string::npos) continue;
            std::istringstream(report) >> child;
            const std::string status = test::read_file("/proc/" + std::to_string(child) + "/status");
            if (status.find("\nPPid:\t" + std::to_string(::getpid()) + "\n") == std::string::npos) child = 0;
        }
        if (child == 0) ADD_FAILURE() << "the child never reported";
        if (child != 0) {
            ::kill(child, SIGTERM);
            ::kill(child, SIGHUP);
            if (c.then_kill) ::kill(child, SIGKILL);
        }
        runner.join();
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->exit_code, c.exit_code);
        EXPECT_EQ(result->standard_output, c.exit_code == 0 ? "fertig" : "");
    }
}
#endif

}  // namespace
}  // namespace kestrova
