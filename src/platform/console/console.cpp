// The console: the terminal chosen by identity, its mode and restore, plain lines, the beep.
#include "platform/console/console.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include "platform/console/keyboard.h"
#include "platform/exit_chain.h"
#include "platform/line/line_target.h"
#include "support/timers.h"

namespace tvx {

namespace {

constexpr std::uint16_t BeepMilliseconds = 250;
// How long a frame may wait for a terminal that has stopped taking output
// before the rest of it is given up (and sent again with the next frame).
constexpr int StalledTerminalMilliseconds = 100;

// The renderer's output: a terminal descriptor. It never waits on a terminal
// that cannot take output: a status update must not slow the line. Uses only
// poll and write, so the exit chain may render from a signal handler.
class DescriptorOutput final : public ScreenOutput {
  public:
    void Reset(int descriptor) {
        descriptor_ = descriptor;
        broken_ = false;
    }

    bool Send(std::string_view bytes) override {
        if (descriptor_ < 0 || broken_)
            return true; // no terminal to show it: the frame is done with
        if (!Writable(0))
            return false;
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t count = write(descriptor_, bytes.data() + done, bytes.size() - done);
            if (count > 0) {
                done += static_cast<std::size_t>(count);
            } else if (count < 0 && errno == EINTR) {
                continue;
            } else if (count < 0 && errno == EAGAIN) {
                if (!Writable(StalledTerminalMilliseconds))
                    return false;
            } else {
                broken_ = true; // EIO and the like: the terminal hung up
                return true;
            }
        }
        return true;
    }

    std::optional<TerminalSize> Size() override {
        // ioctl is not async-signal-safe; a final frame from a signal handler
        // makes do with the size known.
        if (StoppingOnSignal())
            return std::nullopt;
        winsize size{};
        if (descriptor_ < 0 || ioctl(descriptor_, TIOCGWINSZ, &size) != 0)
            return TerminalSize{};
        return TerminalSize{.Columns = size.ws_col, .Rows = size.ws_row};
    }

  private:
    bool Writable(int milliseconds) {
        pollfd look{descriptor_, POLLOUT, 0};
        int ready = poll(&look, 1, milliseconds);
        if (ready <= 0)
            return false;
        if ((look.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            broken_ = true;
            return false;
        }
        return true;
    }

    int descriptor_ = -1;
    bool broken_ = false;
};

// The console belongs to the process. The signal handlers read these, so
// they are set before the handlers go in and the flags are atomic.
bool Started = false;
int TerminalDescriptor = -1;
int KeyboardInput = -1;
int OwnedDescriptor = -1; // opened here: closed at stop
int PlainDescriptor = -1; // plain lines without a terminal; -1 for nowhere
bool PlainLineOpen = false;
DescriptorOutput Output;

std::atomic<bool> ModeChanged{false};
int ModeDescriptor = -1;
termios SavedMode{};
termios RunMode{};

void ConsoleExit();
ExitLink ConsoleExitLink{ConsoleExit};

bool SuspendHandlersInstalled = false;
struct sigaction PreviousSuspend {};
struct sigaction PreviousContinue {};
bool ResizeHandlerInstalled = false;
struct sigaction PreviousResize {};
// The screen attached to the terminal, for the resize handler: the thread the
// signal lands on need not be the one that started the console.
std::atomic<Screen*> AttachedScreen{nullptr};

LineIdentity IdentityOf(const struct stat& status) {
    LineIdentity identity;
    if (S_ISCHR(status.st_mode)) {
        identity.CharacterDevice = true;
        identity.SpecialDevice = status.st_rdev;
    } else {
        identity.Device = status.st_dev;
        identity.Inode = status.st_ino;
    }
    return identity;
}

void Add(std::vector<LineIdentity>& to, const std::vector<LineIdentity>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

bool AnyIsLine(const std::vector<LineIdentity>& candidate, const std::vector<LineIdentity>& line) {
    for (const LineIdentity& one : candidate)
        for (const LineIdentity& of : line)
            if (SameObject(one, of))
                return true;
    return false;
}

bool SameTerminal(int a, int b) {
    std::vector<LineIdentity> first = IdentitiesOfDescriptor(a);
    std::vector<LineIdentity> second = IdentitiesOfDescriptor(b);
    return !first.empty() && !second.empty() && SameObject(first[0], second[0]);
}

// A terminal usable by the console: a terminal, and not the line.
bool UsableTerminal(int descriptor, const std::vector<LineIdentity>& line) {
    if (descriptor < 0 || isatty(descriptor) == 0)
        return false;
    std::vector<LineIdentity> identities = IdentitiesOfDescriptor(descriptor);
    return !identities.empty() && !AnyIsLine(identities, line);
}

int OpenControllingTerminal(const std::string& path, const std::vector<LineIdentity>& line) {
    if (path.empty())
        return -1;
    // Non-blocking while opening, in case the path is a device that would wait for carrier.
    int descriptor = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        return -1;
    if (!UsableTerminal(descriptor, line)) {
        close(descriptor);
        return -1;
    }
    int flags = fcntl(descriptor, F_GETFL);
    if (flags >= 0)
        fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
    return descriptor;
}

// The program's own process group has the terminal, or the terminal is not
// its controlling terminal: changing the mode and reading will not stop it.
// Async-signal-safe.
bool InForeground(int descriptor) {
    pid_t group = tcgetpgrp(descriptor);
    return group < 0 || group == getpgrp();
}

bool SetRunMode(int descriptor) {
    if (!InForeground(descriptor) || tcgetattr(descriptor, &SavedMode) != 0)
        return false;
    RunMode = SavedMode;
    // Keys one at a time, not echoed; Enter reads as CR as on DOS; Ctrl-S
    // must not stop the screen's output (and with it the transfer). Ctrl-C
    // still stops the program through the exit chain; Ctrl-\ is off, since
    // its signal would end the program without giving the terminal back.
    RunMode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
    RunMode.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
    RunMode.c_cc[VMIN] = 0;
    RunMode.c_cc[VTIME] = 0;
    RunMode.c_cc[VQUIT] = _POSIX_VDISABLE;
    if (tcsetattr(descriptor, TCSANOW, &RunMode) != 0)
        return false;
    ModeDescriptor = descriptor;
    ModeChanged.store(true);
    return true;
}

// Async-signal-safe: tcsetattr only.
void RestoreMode() {
    if (ModeChanged.exchange(false))
        tcsetattr(ModeDescriptor, TCSANOW, &SavedMode);
}

extern "C" void OnSuspend(int) {
    int savedErrno = errno;
    if (ModeChanged.load())
        tcsetattr(ModeDescriptor, TCSANOW, &SavedMode);
    struct sigaction stop {};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    struct sigaction ours {};
    sigaction(SIGTSTP, &stop, &ours);
    sigset_t suspend;
    sigemptyset(&suspend);
    sigaddset(&suspend, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &suspend, nullptr);
    raise(SIGTSTP); // stopped here until continued
    sigaction(SIGTSTP, &ours, nullptr);
    errno = savedErrno;
}

extern "C" void OnContinue(int) {
    int savedErrno = errno;
    // Back in the foreground: the program's mode again, and the whole screen,
    // since the shell wrote on the terminal meanwhile.
    if (ModeChanged.load() && InForeground(ModeDescriptor))
        tcsetattr(ModeDescriptor, TCSANOW, &RunMode);
    TheScreen().Redraw();
    errno = savedErrno;
}

void InstallSuspendHandlers() {
    struct sigaction current {};
    sigaction(SIGTSTP, nullptr, &current);
    if (current.sa_handler == SIG_IGN)
        return; // started without job control: nothing will suspend it
    struct sigaction action {};
    action.sa_handler = OnSuspend;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTSTP, &action, &PreviousSuspend);
    action.sa_handler = OnContinue;
    sigaction(SIGCONT, &action, &PreviousContinue);
    SuspendHandlersInstalled = true;
}

void RemoveSuspendHandlers() {
    if (!SuspendHandlersInstalled)
        return;
    sigaction(SIGTSTP, &PreviousSuspend, nullptr);
    sigaction(SIGCONT, &PreviousContinue, nullptr);
    SuspendHandlersInstalled = false;
}

extern "C" void OnResize(int) {
    if (Screen* screen = AttachedScreen.load())
        screen->Resized();
}

void InstallResizeHandler() {
    struct sigaction action {};
    action.sa_handler = OnResize;
    sigemptyset(&action.sa_mask);
    // Restarted, so that a resize never shows up as an interrupted read or
    // write of the line or a file.
    action.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &action, &PreviousResize);
    ResizeHandlerInstalled = true;
}

void RemoveResizeHandler() {
    if (!ResizeHandlerInstalled)
        return;
    sigaction(SIGWINCH, &PreviousResize, nullptr);
    ResizeHandlerInstalled = false;
}

void WriteAll(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t count = write(descriptor, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return; // the record is lost, the program goes on
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
}

// Where the screen's cursor stood when the open plain line was left.
int PlainLineColumn = 0;
int PlainLineRow = 0;

// Plain text for the error descriptor: line ends as Unix has them, and no
// control byte that could command a terminal reading it.
void WritePlain(std::string_view text) {
    if (PlainDescriptor < 0 || text.empty())
        return;
    std::string plain;
    plain.reserve(text.size());
    for (char character : text) {
        auto byte = static_cast<unsigned char>(character);
        if (byte == '\r' || byte == '\a')
            continue;
        if (byte < 0x20 && byte != '\n' && byte != '\t')
            plain.push_back('?');
        else if (byte == 0x7F)
            plain.push_back('?');
        else
            plain.push_back(character);
    }
    if (plain.empty())
        return;
    WriteAll(PlainDescriptor, plain);
    PlainLineOpen = plain.back() != '\n';
    PlainLineColumn = TheScreen().CursorColumn();
    PlainLineRow = TheScreen().CursorRow();
}

// Ends the open plain line, unless the text to come goes on with it: the rest
// of a line does when the screen's cursor still stands where that line left
// it, as on the screen. A text shown on its own (a report, a prompt) always
// starts a line, so that reports one after another never run together.
void EndPlainLine(bool restOfLine) {
    if (!PlainLineOpen)
        return;
    Screen& screen = TheScreen();
    if (restOfLine && screen.CursorColumn() == PlainLineColumn &&
        screen.CursorRow() == PlainLineRow)
        return;
    WritePlain("\n");
}

// Async-signal-safe: renders without allocating, then write, tcsetattr,
// sigaction and close.
void StopConsole() {
    if (!Started)
        return;
    TheScreen().Leave();
    if (PlainLineOpen && PlainDescriptor >= 0)
        WriteAll(PlainDescriptor, "\n");
    RestoreMode();
    RemoveSuspendHandlers();
    RemoveResizeHandler();
    AttachedScreen.store(nullptr);
    TheScreen().Detach();
    DetachKeyboard();
    if (OwnedDescriptor >= 0)
        close(OwnedDescriptor);
    Started = false;
    TerminalDescriptor = -1;
    KeyboardInput = -1;
    OwnedDescriptor = -1;
    PlainDescriptor = -1;
    PlainLineOpen = false;
    ModeDescriptor = -1;
    Output.Reset(-1);
}

void ConsoleExit() {
    ConsoleExitLink.Unlink();
    StopConsole();
}

} // namespace

bool SameObject(const LineIdentity& a, const LineIdentity& b) {
    if (a.CharacterDevice != b.CharacterDevice)
        return false;
    if (a.CharacterDevice)
        return a.SpecialDevice == b.SpecialDevice;
    return a.Device == b.Device && a.Inode == b.Inode;
}

std::vector<LineIdentity> IdentitiesOfDescriptor(int descriptor) {
    struct stat status {};
    if (descriptor < 0 || fstat(descriptor, &status) != 0)
        return {};
    std::vector<LineIdentity> identities{IdentityOf(status)};
    if (!S_ISCHR(status.st_mode))
        return identities;
    // Through /dev/tty (or a pty master) the node is not the terminal itself:
    // the kernel names the terminal behind it.
    unsigned int device = 0;
    if (ioctl(descriptor, TIOCGDEV, &device) == 0)
        identities[0].SpecialDevice =
            makedev((device & 0xFFF00u) >> 8, (device & 0xFFu) | ((device >> 12) & 0xFFF00u));
    char slave[128];
    if (ptsname_r(descriptor, slave, sizeof slave) == 0)
        Add(identities, IdentitiesOfPath(slave));
    return identities;
}

std::vector<LineIdentity> IdentitiesOfPath(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0)
        return {};
    std::vector<LineIdentity> identities{IdentityOf(status)};
    // /dev/tty names whatever the controlling terminal is.
    if (S_ISCHR(status.st_mode) && status.st_rdev == makedev(5, 0)) {
        int descriptor = open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (descriptor >= 0) {
            Add(identities, IdentitiesOfDescriptor(descriptor));
            close(descriptor);
        }
    }
    return identities;
}

std::vector<LineIdentity> LineIdentitiesFromEnvironment() {
    std::vector<LineIdentity> line;
    for (int comNumber = 1; comNumber <= HighestComNumber; ++comNumber) {
        std::string why;
        std::optional<LineTarget> target = LineTargetOfCom(comNumber, why);
        if (!target)
            continue; // malformed: the port layer reports it when the port is opened
        switch (target->TargetKind) {
        case LineTarget::Kind::Device:
            Add(line, IdentitiesOfPath(target->Path));
            break;
        case LineTarget::Kind::Stdio:
        case LineTarget::Kind::Descriptors:
            Add(line, IdentitiesOfDescriptor(target->ReadDescriptor));
            Add(line, IdentitiesOfDescriptor(target->WriteDescriptor));
            break;
        case LineTarget::Kind::Tcp:
            break; // not open yet, and never a terminal
        }
    }
    return line;
}

bool LocaleIsUtf8(const char* lcAll, const char* lcCtype, const char* lang) {
    for (const char* value : {lcAll, lcCtype, lang}) {
        if (value == nullptr || *value == '\0')
            continue;
        std::string lower;
        for (const char* at = value; *at != '\0'; ++at)
            lower.push_back(static_cast<char>(*at >= 'A' && *at <= 'Z' ? *at - 'A' + 'a' : *at));
        return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
    }
    return false;
}

bool EnvironmentLocaleIsUtf8() {
    return LocaleIsUtf8(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG"));
}

ConsoleOptions ProgramConsoleOptions() {
    ConsoleOptions options;
    options.Line = LineIdentitiesFromEnvironment();
    options.Utf8 = EnvironmentLocaleIsUtf8();
    return options;
}

void ConsoleStart() {
    ConsoleStart(ProgramConsoleOptions());
}

void ConsoleStart(const ConsoleOptions& options) {
    StopConsole();
    const std::vector<LineIdentity>& line = options.Line;

    std::vector<LineIdentity> error = IdentitiesOfDescriptor(options.ErrorDescriptor);
    PlainDescriptor = !error.empty() && !AnyIsLine(error, line) ? options.ErrorDescriptor : -1;

    int keyboard = -1;
    if (UsableTerminal(options.OutputDescriptor, line)) {
        TerminalDescriptor = options.OutputDescriptor;
        if (isatty(options.InputDescriptor) != 0 &&
            SameTerminal(options.InputDescriptor, TerminalDescriptor))
            keyboard = options.InputDescriptor;
        else if ((fcntl(TerminalDescriptor, F_GETFL) & O_ACCMODE) == O_RDWR)
            keyboard = TerminalDescriptor;
    } else if (int opened = OpenControllingTerminal(options.ControllingTerminalPath, line);
               opened >= 0) {
        TerminalDescriptor = opened;
        OwnedDescriptor = opened;
        keyboard = opened;
    }
    Started = true;

    if (TerminalDescriptor >= 0) {
        if (keyboard >= 0 && SetRunMode(keyboard))
            KeyboardInput = keyboard;
        Output.Reset(TerminalDescriptor);
        TheScreen().Attach(Output, options.Utf8);
        AttachedScreen.store(&TheScreen());
        if (KeyboardInput >= 0)
            AttachKeyboard(KeyboardInput, options.Utf8);
    }

    ConsoleExitLink.Link();
    if (options.InstallSignalHandlers) {
        InstallSignalHandlers();
        if (ModeChanged.load())
            InstallSuspendHandlers();
        if (TerminalDescriptor >= 0)
            InstallResizeHandler();
    }
}

void ConsoleStop() {
    StopConsole();
}

bool HasTerminal() {
    return TerminalDescriptor >= 0;
}

bool HasKeyboard() {
    return KeyboardInput >= 0;
}

void ShowText(std::string_view text) {
    if (!HasTerminal() && !text.empty())
        EndPlainLine(false);
    TheScreen().Write(text);
    if (!HasTerminal())
        WritePlain(text);
}

void ShowLine(std::string_view text) {
    if (!HasTerminal())
        EndPlainLine(true);
    TheScreen().WriteLine(text);
    if (!HasTerminal()) {
        WritePlain(text);
        WritePlain("\n");
    }
}

void FlushScreen() {
    TheScreen().Render();
}

void Beep() {
    if (HasTerminal()) {
        TheScreen().Bell();
        TheScreen().Render();
    }
    WaitMilliseconds(BeepMilliseconds);
}

} // namespace tvx
