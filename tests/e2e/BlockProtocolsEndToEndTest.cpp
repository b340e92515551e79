// Xmodem and Ymodem between the built tvx and lrzsz's sx, rx, sb and rb.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/e2e_session.h"

namespace tvx::test {
namespace {

constexpr char FillCharacter = 0x1A;

struct XmodemCase {
    const char* name;
    std::vector<std::string> tvx = {};
    std::vector<std::string> peer = {};
    std::size_t block = 128;
    const char* logName = "Xmodem";
};

// The size is no multiple of any block size, so the last block is padded.
TestFile XmodemFile() {
    return {.name = "odd.bin", .bytes = PatternBytes(12345, 21), .mtime = 1600000000};
}

// Xmodem carries neither size nor date: the receiver keeps the padding of the last block, so
// the file is checked as the sent bytes followed by fill characters, and its date is not
// checked.
TEST(XmodemEndToEnd, FromTvxToRx) {
    TVX_REQUIRE_TVX_RUNS_TRANSFERS();
    const XmodemCase cases[] = {
        {.name = "checksum", .tvx = {"sx"}, .peer = {"rx"}},
        {.name = "crc asked by rx -c", .tvx = {"sx"}, .peer = {"rx", "-c"}, .logName = "XmodemCRC"},
        {.name = "sxc", .tvx = {"sxc"}, .peer = {"rx", "-c"}, .logName = "XmodemCRC"},
        {.name = "1k blocks",
         .tvx = {"sxk"},
         .peer = {"rx", "-c"},
         .block = 1024,
         .logName = "Xmodem1K"},
    };
    for (const XmodemCase& row : cases) {
        SCOPED_TRACE(row.name);
        E2eSession session;
        ASSERT_TRUE(session.LinkReady());
        const TestFile file = XmodemFile();
        WriteHostFile(session.OnDrive(file.name), file.bytes, file.mtime);
        std::vector<std::string> peer = row.peer;
        peer.push_back(file.name);
        std::vector<std::string> tvx = row.tvx;
        tvx.insert(tvx.end(), {"fnm=C:\\odd.bin", "fln=C:\\XFER.LOG"});
        session.StartPeer(peer);
        session.StartTvx(tvx);
        session.Finish();
        EXPECT_EQ(session.TvxExit, 0) << session.TvxErrors;
        EXPECT_EQ(session.PeerExit, 0) << E2eSession::Tail(session.PeerErrors);
        ExpectPaddedReceived(session.OnPeer(file.name), file, row.block, FillCharacter);
        EXPECT_EQ(LogLines(session.OnDrive("XFER.LOG")),
                  std::vector<std::string>{std::string(row.logName) + " transmit C:\\ODD.BIN"});
    }
}

TEST(XmodemEndToEnd, FromSxToTvx) {
    TVX_REQUIRE_TVX_RUNS_TRANSFERS();
    const XmodemCase cases[] = {
        // Both ask for CRC-16 first and are one engine; only a sender names the CRC form.
        {.name = "rx", .tvx = {"rx"}, .peer = {"sx"}},
        {.name = "rxc", .tvx = {"rxc"}, .peer = {"sx"}},
        {.name = "rxk from sx -k",
         .tvx = {"rxk"},
         .peer = {"sx", "-k"},
         .block = 1024,
         .logName = "Xmodem1K"},
    };
    // Not here: rxg, since lrzsz's sx never answers the streaming request "G".
    for (const XmodemCase& row : cases) {
        SCOPED_TRACE(row.name);
        E2eSession session;
        ASSERT_TRUE(session.LinkReady());
        const TestFile file = XmodemFile();
        WriteHostFile(session.OnPeer(file.name), file.bytes, file.mtime);
        std::filesystem::create_directory(session.OnDrive("IN"));
        std::vector<std::string> peer = row.peer;
        peer.push_back(file.name);
        std::vector<std::string> tvx = row.tvx;
        tvx.insert(tvx.end(), {"fnm=C:\\IN\\odd.bin", "fln=C:\\XFER.LOG"});
        session.StartPeer(peer);
        session.StartTvx(tvx);
        session.Finish();
        EXPECT_EQ(session.TvxExit, 0) << session.TvxErrors;
        EXPECT_EQ(session.PeerExit, 0) << E2eSession::Tail(session.PeerErrors);
        ExpectPaddedReceived(session.OnDrive("IN/ODD.BIN"), file, row.block, FillCharacter);
        EXPECT_EQ(LogLines(session.OnDrive("XFER.LOG")),
                  std::vector<std::string>{std::string(row.logName) + " receive C:\\IN\\ODD.BIN"});
    }
}

struct YmodemCase {
    const char* name;
    std::vector<std::string> tvx = {};
    std::vector<std::string> peer = {};
    const char* logName = "Ymodem";
    // lrzsz waits a second or two at each end of file, so most rows move only the odd sizes.
    bool wholeBatch = false;
};

// The odd sizes of the batch, for the rows that need no more.
std::vector<TestFile> ShortBatch() {
    std::vector<TestFile> files = BatchFiles(false);
    return {files[2], files[3]};
}

// Ymodem's header block carries name, size and date: every file arrives whole and dated.
TEST(YmodemEndToEnd, BatchFromTvxToRb) {
    TVX_REQUIRE_TVX_RUNS_TRANSFERS();
    const YmodemCase cases[] = {
        {.name = "sy to rb", .tvx = {"sy"}, .peer = {"rb"}, .wholeBatch = true},
        {.name = "sy to rz --ymodem", .tvx = {"sy"}, .peer = {"rz", "--ymodem"}},
        {.name = "sy n1k to rb", .tvx = {"sy", "n1k"}, .peer = {"rb"}},
    };
    // Not here: syg, since no lrzsz receiver asks for the streaming form with "G".
    for (const YmodemCase& row : cases) {
        SCOPED_TRACE(row.name);
        E2eSession session;
        ASSERT_TRUE(session.LinkReady());
        const std::vector<TestFile> files =
            row.wholeBatch ? BatchFiles(false) : std::vector<TestFile>{ShortBatch()[0]};
        WriteList(session, files);
        std::vector<std::string> tvx = row.tvx;
        tvx.insert(tvx.end(), {"@fl=C:\\LIST.TXT", "fln=C:\\XFER.LOG"});
        session.StartPeer(row.peer);
        session.StartTvx(tvx);
        session.Finish();
        EXPECT_EQ(session.TvxExit, 0) << session.TvxErrors;
        EXPECT_EQ(session.PeerExit, 0) << E2eSession::Tail(session.PeerErrors);
        std::vector<std::string> expectedLog;
        for (const TestFile& file : files) {
            ExpectReceived(session.OnPeer(file.name), file);
            expectedLog.push_back(std::string(row.logName) + " transmit C:\\" + Upper(file.name));
        }
        EXPECT_EQ(LogLines(session.OnDrive("XFER.LOG")), expectedLog);
    }
}

// Runs one batch from an lrzsz sender into tvx and checks the files; returns tvx's log.
std::vector<std::string> ReceiveYmodemBatch(const YmodemCase& row,
                                            const std::vector<TestFile>& files) {
    E2eSession session;
    EXPECT_TRUE(session.LinkReady());
    if (!session.LinkReady())
        return {};
    std::filesystem::create_directory(session.OnDrive("IN"));
    std::vector<std::string> peer = row.peer;
    for (const std::string& name : WritePeerFiles(session, files))
        peer.push_back(name);
    std::vector<std::string> tvx = row.tvx;
    tvx.insert(tvx.end(), {"dd=C:\\IN", "fln=C:\\XFER.LOG"});
    session.StartPeer(peer);
    session.StartTvx(tvx);
    session.Finish();
    EXPECT_EQ(session.TvxExit, 0) << session.TvxErrors;
    EXPECT_EQ(session.PeerExit, 0) << E2eSession::Tail(session.PeerErrors);
    for (const TestFile& file : files)
        ExpectReceived(session.OnDrive("IN/" + Upper(file.name)), file);
    return LogLines(session.OnDrive("XFER.LOG"));
}

std::vector<std::string> ReceiveLog(const YmodemCase& row, const std::vector<TestFile>& files) {
    std::vector<std::string> lines;
    for (const TestFile& file : files)
        lines.push_back(std::string(row.logName) + " receive C:\\IN\\" + Upper(file.name));
    return lines;
}

const YmodemCase YmodemSenders[] = {
    {.name = "sb to ry", .tvx = {"ry"}, .peer = {"sb"}, .wholeBatch = true},
    {.name = "sz --ymodem to ry", .tvx = {"ry"}, .peer = {"sz", "--ymodem"}},
    {.name = "sb to ryg", .tvx = {"ryg"}, .peer = {"sb"}, .logName = "YmodemG"},
};

TEST(YmodemEndToEnd, BatchFromSbToTvx) {
    TVX_REQUIRE_TVX_RUNS_TRANSFERS();
    for (const YmodemCase& row : YmodemSenders) {
        SCOPED_TRACE(row.name);
        const std::vector<TestFile> files = row.wholeBatch ? BatchFiles(false) : ShortBatch();
        const std::vector<std::string> log = ReceiveYmodemBatch(row, files);
        const std::vector<std::string> expected = ReceiveLog(row, files);
        EXPECT_EQ(log, expected);
    }
}

// The empty header block that ends a batch is no file: it must not be logged as one.
TEST(YmodemEndToEnd, BatchEndIsNotLoggedAsAFailedFile) {
    TVX_REQUIRE_TVX_RUNS_TRANSFERS();
    const YmodemCase& row = YmodemSenders[0];
    const std::vector<TestFile> files = BatchFiles(false);
    EXPECT_EQ(ReceiveYmodemBatch(row, files), ReceiveLog(row, files));
}

} // namespace
} // namespace tvx::test
