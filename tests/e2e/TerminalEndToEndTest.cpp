// The built tvx on a real terminal emulator (tmux): what the user's terminal shows after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "e2e/e2e_session.h"

namespace tvx::test {
namespace {

// The shell's prompt, followed by a blank.
const std::string Prompt = "TVX-PROMPT>";

// A tmux server of the test's own, killed with everything in it when the test ends, however
// it ends. Its socket lies in `dir` (tmux leaves it behind), so it goes with the directory.
class TmuxServer {
  public:
    explicit TmuxServer(const ScratchDir& dir)
        : name_("tvx-e2e-" + std::to_string(getpid()) + "-" + std::to_string(++servers_)),
          socketDir_(dir.Path()), output_(dir / "tmux.out") {}
    ~TmuxServer() {
        std::string ignored;
        Execute({"kill-server"}, ignored); // fails only when there is no server left
    }
    TmuxServer(const TmuxServer&) = delete;
    TmuxServer& operator=(const TmuxServer&) = delete;

    // Runs one tmux command and returns what it printed; empty when it failed.
    std::optional<std::string> Run(const std::vector<std::string>& arguments) {
        std::string printed;
        if (!Execute(arguments, printed)) {
            ADD_FAILURE() << "tmux " << arguments.front() << " failed: " << printed;
            return std::nullopt;
        }
        return printed;
    }

  private:
    // `timeout` keeps a stuck tmux from hanging the test.
    bool Execute(const std::vector<std::string>& arguments, std::string& printed) {
        std::vector<std::string> argv{"timeout", "60", "tmux", "-L", name_, "-f", "/dev/null"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const pid_t child = fork();
        if (child == 0) {
            const int null = open("/dev/null", O_RDONLY);
            const int out = open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(null, 0);
            dup2(out, 1);
            dup2(out, 2);
            // A UTF-8 server, so that the PC shade characters are cells of their own; and a
            // server apart from any tmux the tests may run in.
            setenv("LC_ALL", "C.UTF-8", 1);
            setenv("TMUX_TMPDIR", socketDir_.c_str(), 1);
            unsetenv("TMUX");
            std::vector<char*> pointers;
            for (std::string& argument : argv)
                pointers.push_back(argument.data());
            pointers.push_back(nullptr);
            execvp(pointers[0], pointers.data());
            _exit(127);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child)
            return false;
        printed = HostFileExists(output_) ? ReadHostFile(output_) : std::string();
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    static inline int servers_ = 0;
    std::string name_;
    std::string socketDir_;
    std::string output_;
};

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Characters, not bytes: the shade characters are three bytes each in UTF-8.
std::size_t CodePoints(const std::string& text) {
    std::size_t count = 0;
    for (char byte : text)
        count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

std::vector<std::string> PaneLines(const std::string& captured) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < captured.size()) {
        std::size_t end = captured.find('\n', start);
        if (end == std::string::npos)
            end = captured.size();
        std::string line = captured.substr(start, end - start);
        line.erase(line.find_last_not_of(' ') + 1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// Where `echo EXIT=$?` printed the exit code; npos before it has.
std::size_t ExitCodeAt(const std::string& log) {
    for (std::size_t at = log.find("EXIT="); at != std::string::npos;
         at = log.find("EXIT=", at + 1))
        if (at + 5 < log.size() && log[at + 5] >= '0' && log[at + 5] <= '9')
            return at;
    return std::string::npos;
}

bool StartsWith(const std::string& text, const std::string& head) {
    return text.compare(0, head.size(), head) == 0;
}

// The status screen's bar row: 12 blanks, then as many shade characters as fit, at most 50.
void ExpectBarRow(const std::string& line, int width) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(StartsWith(line, std::string(12, ' ')));
    const std::string bar = line.substr(12);
    std::size_t shades = 0;
    for (std::size_t at = 0; at + 3 <= bar.size(); at += 3)
        shades += bar.compare(at, 3, "\u2591") == 0 || bar.compare(at, 3, "\u2593") == 0 ? 1 : 0;
    EXPECT_EQ(shades * 3, bar.size()) << "nothing but shades";
    EXPECT_EQ(shades, static_cast<std::size_t>(std::min(50, width - 12)));
}

// tvx rz on a line whose peer never comes, stopped with Esc, in a shell on a tmux terminal,
// followed by `echo EXIT=$?`: the status screen stays as drawn, every row within the
// terminal's width, and the exit code and the shell's next prompt come right below its last
// row. Also when the terminal is resized while tvx runs.
TEST(TerminalEndToEnd, TheShellContinuesBelowTheStatusScreen) {
    TVX_REQUIRE_TVX_RUNS_TRANSFERS();
    const struct Case {
        const char* name;
        int width, height;
        int resizedWidth = 0, resizedHeight = 0; // 0: not resized
    } cases[] = {
        {.name = "80 x 25", .width = 80, .height = 25},
        {.name = "60 x 20", .width = 60, .height = 20},
        {.name = "80 x 25 narrowed to 60 x 20 while running",
         .width = 80,
         .height = 25,
         .resizedWidth = 60,
         .resizedHeight = 20},
        {.name = "60 x 20 widened to 80 x 25 while running",
         .width = 60,
         .height = 20,
         .resizedWidth = 80,
         .resizedHeight = 25},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        E2eSession session;
        ASSERT_TRUE(session.LinkReady());
        ScratchDir dir("tvx-e2e-tmux");
        const std::string paneLog = dir / "pane.log";
        TmuxServer tmux(dir);

        // The shell waits for a line before it starts, so that its first prompt already goes
        // into the pane's log.
        ASSERT_TRUE(tmux.Run(
            {"new-session", "-d", "-s", "tvx", "-x", std::to_string(row.width), "-y",
             std::to_string(row.height),
             "read -r go && export PS1='" + Prompt + " ' && exec bash --norc --noprofile -i"}));
        ASSERT_TRUE(tmux.Run({"pipe-pane", "-t", "tvx", "cat >> '" + paneLog + "'"}));
        ASSERT_TRUE(tmux.Run({"send-keys", "-t", "tvx", "go", "Enter"}));
        ASSERT_TRUE(AwaitFile(paneLog, [](const std::string& log) {
            return log.find(Prompt + " ") != std::string::npos;
        }));

        const std::string command = "env -u DSZLOG LC_ALL=C.UTF-8 TVX_COM1='" + session.TvxLine() +
                                    "' TVX_DRIVE_C='" + session.Drive().Path() +
                                    "' '" TVX_BINARY "' rz; echo EXIT=$?";
        ASSERT_TRUE(tmux.Run({"send-keys", "-t", "tvx", "-l", command}));
        ASSERT_TRUE(tmux.Run({"send-keys", "-t", "tvx", "Enter"}));
        const std::string shown = "Active Protocol: Zmodem";
        ASSERT_TRUE(AwaitFile(
            paneLog, [&](const std::string& log) { return log.find(shown) != std::string::npos; }));
        int width = row.width;
        if (row.resizedWidth > 0) {
            width = row.resizedWidth;
            ASSERT_TRUE(tmux.Run({"resize-window", "-t", "tvx", "-x", std::to_string(width), "-y",
                                  std::to_string(row.resizedHeight)}));
            // Drawn again, whole, for the new size.
            const std::string clear = "\x1b[H\x1b[2J";
            ASSERT_TRUE(AwaitFile(paneLog, [&](const std::string& log) {
                const std::size_t again = log.find(clear, log.find(clear) + 1);
                return again != std::string::npos &&
                       log.find("Time Guage", again) != std::string::npos;
            }));
        }
        ASSERT_TRUE(tmux.Run({"send-keys", "-t", "tvx", "Escape"}));
        // The exit code's line (not the typed command's "EXIT=$?"), then the next prompt.
        ASSERT_TRUE(AwaitFile(paneLog, [](const std::string& log) {
            const std::size_t exit = ExitCodeAt(log);
            return exit != std::string::npos && log.find(Prompt, exit) != std::string::npos;
        }));

        // Joined: a row that wrapped comes back as one line longer than the terminal.
        const std::optional<std::string> captured =
            tmux.Run({"capture-pane", "-p", "-J", "-t", "tvx"});
        ASSERT_TRUE(captured);
        const std::vector<std::string> lines = PaneLines(*captured);
        SCOPED_TRACE(*captured);
        for (const std::string& line : lines)
            EXPECT_LE(CodePoints(line), static_cast<std::size_t>(width)) << line;
        // Row 1 holds the file name, none here; then the status rows in their order, each
        // whole; right below them the exit code, then the prompt.
        ASSERT_GE(lines.size(), 9u);
        EXPECT_EQ(lines[0], "");
        EXPECT_TRUE(StartsWith(lines[1], "Byte Guage:")) << lines[1];
        ExpectBarRow(lines[2], width);
        EXPECT_EQ(lines[3], "Status: Cancel requested");
        EXPECT_EQ(lines[4], "Active Protocol: Zmodem Download Crc32");
        EXPECT_TRUE(StartsWith(lines[5], "Block Guage:")) << lines[5];
        EXPECT_TRUE(StartsWith(lines[6], "Time Guage:")) << lines[6];
        EXPECT_EQ(lines[7], "EXIT=255");
        EXPECT_EQ(lines[8], Prompt);
        for (std::size_t at = 9; at < lines.size(); ++at)
            EXPECT_EQ(lines[at], "") << "row " << at + 1;
        EXPECT_EQ(Count(*captured, "Guage:"), 3u) << "each row once";
    }
}

} // namespace
} // namespace tvx::test
