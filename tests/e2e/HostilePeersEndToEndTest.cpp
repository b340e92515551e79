// The built tvx receiving from a hostile Zmodem sender written here: names that try to leave the
// target directory, impossible sizes, more data than announced, a sender that stops mid-subpacket
// and one that floods garbage. Each ends with a failure or a skip in the log, in time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "e2e/e2e_session.h"
#include "harness/bytes.h"
#include "zmodem/zmodem_frames.h"

namespace tvx::test {
namespace {

constexpr char ZDLE = 0x18;
constexpr std::uint8_t ZFILE = 4, ZFIN = 8, ZDATA = 10, ZEOF = 11;
constexpr std::uint8_t ZCRCE = 'h', ZCRCG = 'i', ZCRCW = 'k';

// File information with the size as the sender wrote it, sign, overflow and all.
Bytes FileInfo(const std::string& name, const std::string& size) {
    return Bytes(name) + Bytes{0} + Bytes(size + " 14000000000 0") + Bytes{0};
}

// Our end of tvx's line: writes frames and reads tvx's answers.
class HostileSender {
  public:
    explicit HostileSender(int fd) : fd_(fd) {}
    void Send(const Bytes& bytes) { Send(bytes.Text()); }
    void Send(const std::string& bytes) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t put = write(fd_, bytes.data() + at, bytes.size() - at);
            if (put <= 0)
                return;
            at += static_cast<std::size_t>(put);
        }
    }
    // Reads until `text` has come or the line closed or the guard ran out.
    bool Await(const std::string& text) {
        const auto giveUp = std::chrono::steady_clock::now() + RunGuard;
        while (Heard.find(text, seen_) == std::string::npos) {
            if (!ReadSome(giveUp))
                return false;
        }
        seen_ = Heard.find(text, seen_) + text.size();
        return true;
    }
    // The type of tvx's next hex header.
    std::string NextHeaderType() {
        if (!Await(std::string(1, ZDLE) + "B"))
            return "";
        const auto giveUp = std::chrono::steady_clock::now() + RunGuard;
        while (Heard.size() < seen_ + 2)
            if (!ReadSome(giveUp))
                return "";
        return Heard.substr(seen_, 2);
    }
    // Reads until tvx closes the line (it has ended) or the guard runs out.
    bool AwaitClose() {
        const auto giveUp = std::chrono::steady_clock::now() + RunGuard;
        while (ReadSome(giveUp)) {
        }
        return !closed_ ? false : true;
    }
    // Writes garbage until tvx closes the line or the guard runs out.
    void Flood() {
        std::string noise(512, '\0');
        unsigned state = 12345;
        const auto giveUp = std::chrono::steady_clock::now() + RunGuard;
        while (!closed_ && std::chrono::steady_clock::now() < giveUp) {
            for (char& c : noise) {
                state = state * 1103515245 + 12345;
                c = static_cast<char>(state >> 23);
                if (c == ZDLE)
                    c = 'x'; // five in a row would be a clean cancel, not noise
            }
            pollfd ready{.fd = fd_, .events = POLLIN | POLLOUT, .revents = 0};
            if (poll(&ready, 1, 100) <= 0)
                continue;
            if (ready.revents & (POLLIN | POLLHUP)) {
                char buffer[4096];
                if (read(fd_, buffer, sizeof buffer) <= 0)
                    closed_ = true;
            } else if (ready.revents & POLLOUT) {
                if (write(fd_, noise.data(), noise.size()) <= 0)
                    closed_ = true;
            }
        }
    }
    std::string Heard;

  private:
    bool ReadSome(std::chrono::steady_clock::time_point giveUp) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            giveUp - std::chrono::steady_clock::now());
        pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buffer[4096];
        const ssize_t got = read(fd_, buffer, sizeof buffer);
        if (got <= 0) {
            closed_ = true;
            return false;
        }
        Heard.append(buffer, static_cast<std::size_t>(got));
        return true;
    }
    int fd_;
    std::size_t seen_ = 0;
    bool closed_ = false;
};

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// How the hostile sender goes on once tvx answered its ZFILE.
enum class After { Finish, StopMidSubpacket };

struct Offer {
    std::string fileName;
    std::string size = "10";
    std::string data = std::string(10, 'd');
    bool keepPaths = false; // "ghd"
    After after = After::Finish;
};

// One hostile batch against `tvx rz` on a socket: the offer, its data if tvx asks for it, and
// the end of the batch. Returns the log; the session is left for the caller to look into.
std::vector<std::string> RunOffer(E2eSession& session, const Offer& offer) {
    int line[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, line), 0);
    // Waits of one second instead of ten, so that a sender that stops is given up soon.
    std::vector<std::string> arguments = {"rz", "dd=C:\\IN", "fln=C:\\XFER.LOG", "dhw=18"};
    if (offer.keepPaths)
        arguments.push_back("ghd");
    session.StartTvxOnLine(arguments, "fd:3", line[1]);
    close(line[1]);
    HostileSender peer(line[0]);
    EXPECT_EQ(peer.NextHeaderType(), "01") << "tvx invites with ZRINIT";
    peer.Send(BinaryHeader(ZFILE, {0, 0, 0, 0}) +
              Subpacket(FileInfo(offer.fileName, offer.size), ZCRCW));
    std::string answer = peer.NextHeaderType();
    while (answer == "01") // a repeated invitation
        answer = peer.NextHeaderType();
    if (answer == "09" && offer.after == After::StopMidSubpacket) {
        peer.Send(BinaryHeaderAt(ZDATA, 0) + Subpacket(Repeat('d', 600), ZCRCE).Slice(0, 300));
    } else if (answer == "09") {
        // Subpackets of 1000 bytes at most, as a receiver with 1K buffers takes them.
        Bytes frame = BinaryHeaderAt(ZDATA, 0);
        for (std::size_t at = 0; at < offer.data.size(); at += 1000) {
            const bool last = at + 1000 >= offer.data.size();
            frame += Subpacket(Bytes(offer.data.substr(at, 1000)), last ? ZCRCE : ZCRCG);
        }
        peer.Send(frame);
        peer.Send(BinaryHeaderAt(ZEOF, static_cast<std::uint32_t>(offer.data.size())));
        answer = peer.NextHeaderType();
    }
    if (answer == "01" || answer == "05") { // the next invitation, or ZSKIP
        peer.Send(HexHeader(ZFIN));
        if (peer.NextHeaderType() == "08")
            peer.Send(std::string("OO"));
    }
    EXPECT_TRUE(peer.AwaitClose()) << "tvx did not end";
    close(line[0]);
    session.Finish();
    return LogLines(session.OnDrive("XFER.LOG"));
}

TEST(HostilePeersEndToEnd, NamesNeverLeaveTheTargetNorReplaceAFile) {
    TVX_REQUIRE_TVX_RUNS_TRANSFERS();
    const std::string outside = "/tmp/tvx-hostile-" + std::to_string(getpid());
    const std::string outsideDos = "\\TMP\\TVX-HOSTILE-" + std::to_string(getpid()) + "\\X";
    struct Row {
        const char* name;
        std::string fileName;
        bool keepPaths;
    };
    const Row rows[] = {
        {"a parent directory", "../X", false},
        {"a parent directory, paths kept", "../X", true},
        {"a rooted Unix path", outside + "/X", false},
        {"a rooted Unix path, paths kept", outside + "/X", true},
        {"a rooted DOS path", outsideDos, false},
        {"a rooted DOS path, paths kept", outsideDos, true},
        {"a drive letter", "C:\\X", false},
        {"a drive letter, paths kept", "C:\\X", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::create_directories(outside);
        E2eSession session;
        std::filesystem::create_directory(session.OnDrive("IN"));
        // Files that must stay as they are.
        WriteHostFile(session.OnDrive("X"), "keep", 1600000000);
        WriteHostFile(session.OnDrive("IN/X"), "keep", 1600000000);
        const std::vector<std::string> log =
            RunOffer(session, {.fileName = row.fileName, .keepPaths = row.keepPaths});
        ASSERT_EQ(log.size(), 1u) << session.TvxErrors;
        // The name comes down to X in the target, or with paths kept below the current
        // directory, where it exists and is protected, or to a directory that is not there.
        EXPECT_TRUE(Contains(log[0], "Zmodem receive skipped ") ||
                    Contains(log[0], "Zmodem receive aborted "))
            << log[0];
        EXPECT_EQ(ReadHostFile(session.OnDrive("X")), "keep");
        EXPECT_EQ(ReadHostFile(session.OnDrive("IN/X")), "keep");
        EXPECT_FALSE(HostFileExists(outside + "/X")) << "written outside the drive";
        EXPECT_EQ(HostDirNames(session.Drive().Path()),
                  (std::vector<std::string>{"IN", "X", "XFER.LOG"}));
        EXPECT_EQ(HostDirNames(session.OnDrive("IN")), std::vector<std::string>{"X"});
        std::filesystem::remove_all(outside);
    }
}

// An announced size is the sender's guess: one no file can have reads as unknown, and what
// arrives up to the sender's ZEOF is the file, byte for byte, logged as received.
TEST(HostilePeersEndToEnd, ImpossibleSizesAreTakenAsUnknown) {
    TVX_REQUIRE_TVX_RUNS_TRANSFERS();
    const Offer rows[] = {
        {.fileName = "BIG", .size = "4294967296"},
        {.fileName = "NEG", .size = "-5"},
        {.fileName = "OVER", .size = "10", .data = std::string(5000, 'o')},
    };
    for (const Offer& row : rows) {
        SCOPED_TRACE(row.fileName + " announced as " + row.size);
        E2eSession session;
        std::filesystem::create_directory(session.OnDrive("IN"));
        const std::vector<std::string> log = RunOffer(session, row);
        ASSERT_EQ(log.size(), 1u) << session.TvxErrors;
        EXPECT_EQ(log[0], "Zmodem receive C:\\IN\\" + row.fileName);
        EXPECT_EQ(ReadHostFile(session.OnDrive("IN/" + row.fileName)), row.data);
    }
}

TEST(HostilePeersEndToEnd, ASenderThatStopsMidSubpacketIsGivenUpAndLogged) {
    TVX_REQUIRE_TVX_RUNS_TRANSFERS();
    E2eSession session;
    std::filesystem::create_directory(session.OnDrive("IN"));
    const std::vector<std::string> log =
        RunOffer(session, {.fileName = "STOP", .size = "600", .after = After::StopMidSubpacket});
    ASSERT_EQ(log.size(), 1u) << session.TvxErrors;
    EXPECT_EQ(log[0], "Zmodem receive aborted C:\\IN\\STOP");
}

TEST(HostilePeersEndToEnd, AZmodemSenderThatFloodsGarbageIsGivenUp) {
    TVX_REQUIRE_TVX_RUNS_TRANSFERS();
    int line[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, line), 0);
    E2eSession session;
    std::filesystem::create_directory(session.OnDrive("IN"));
    session.StartTvxOnLine({"rz", "dd=C:\\IN", "fln=C:\\XFER.LOG"}, "fd:3", line[1]);
    close(line[1]);
    HostileSender peer(line[0]);
    ASSERT_EQ(peer.NextHeaderType(), "01");
    peer.Flood();
    close(line[0]);
    session.Finish();
    EXPECT_EQ(HostDirNames(session.OnDrive("IN")), std::vector<std::string>{});
    EXPECT_FALSE(Contains(session.TvxErrors, "OK")) << session.TvxErrors;
}

} // namespace
} // namespace tvx::test
