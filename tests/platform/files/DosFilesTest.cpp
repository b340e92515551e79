// DOS file services on real temporary directories: handles, limits, times, search and the
// per-thread current directory.
#include "platform/files/dos_files.h"
#include "platform/files/dos_paths.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "harness/temp_drive.h"

namespace tvx {
namespace {

// An empty string stands for a failed getcwd. The host's own call is used, not the DOS service, so
// that the fixture can check the service against it.
std::string ProcessDirectory() {
    char buffer[4096];
    return getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
}

// A rooted DOS path for a host path: "/tmp/x" is "\tmp\x".
std::string DosPathOf(std::string host) {
    // The argument is a copy, so the swap in place leaves the caller's string alone. Only
    // separators change and the case of letters stays, which lets results of GetCurrentDir be
    // compared exactly.
    for (char& c : host)
        if (c == '/')
            c = '\\';
    return host;
}

// A real directory tree under /tmp, removed afterwards; drive Q maps to its root.
class DosFilesTest : public ::testing::Test {
  protected:
    // Drive R must be unmapped because several tests expect error 15 for it whatever the
    // environment says. The current directory is saved because it belongs to the thread, so a
    // ChangeDir in one test would otherwise still hold in the next one run on that thread.
    void SetUp() override {
        unsetenv("TVX_DRIVE_R");
        ASSERT_EQ(GetCurrentDir(SavedDir), 0);
        ProcessDirAtStart = ProcessDirectory();
    }
    // Runs before the fixture's members are destroyed, so handles are closed and the thread has
    // left the temporary tree before Drive goes away.
    void TearDown() override {
        for (FileHandle h : Open)
            DosClose(h);
        EXPECT_EQ(ChangeDir(SavedDir), 0);
        // Checks after each test of this fixture that no DOS call moved the working directory of
        // the whole process.
        EXPECT_EQ(ProcessDirectory(), ProcessDirAtStart);
        unsetenv("TVX_DRIVE_R");
    }

    // Takes a host path with "/" and exact case, unlike the DOS paths given to the services. The
    // tests use it to set up and inspect files without going through the code they test.
    std::string Host(const std::string& relative) const { return Root + "/" + relative; }
    void MakeDir(const std::string& relative) const {
        std::filesystem::create_directories(Host(relative));
    }
    // The parent directory must exist, since ofstream creates none. An existing file is emptied
    // first. The stream is a temporary, so the contents are flushed and the file closed by the end
    // of the statement.
    void MakeFile(const std::string& relative, const std::string& contents = "x") const {
        std::ofstream(Host(relative), std::ios::binary) << contents;
    }
    // A missing file reads as an empty string, just like an empty one; HostExists tells the two
    // apart.
    std::string HostContents(const std::string& relative) const {
        std::ifstream in(Host(relative), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Uses lstat, so a symbolic link counts as existing even when its target does not. The name
    // must match in case wherever the host's file system cares about case.
    bool HostExists(const std::string& relative) const {
        struct stat info {};
        return lstat(Host(relative).c_str(), &info) == 0;
    }
    // Handles still open at the end of a test are closed by TearDown.
    FileHandle Kept(FileHandle h) {
        if (h != NoFileHandle)
            Open.push_back(h);
        return h;
    }
    // The handle leaves the list before it is closed. Left there, TearDown would close the same
    // number again, and by then the host might have given that number to another file.
    void Close(FileHandle h) {
        std::erase(Open, h);
        EXPECT_EQ(DosClose(h), 0);
    }
    // The handle is registered whatever the error says, so an open that succeeds where a test
    // expected a refusal is still closed by TearDown.
    DosError OpenKept(std::string_view path, OpenMode mode, FileHandle& h) {
        DosError error = DosOpen(path, mode, h);
        Kept(h);
        return error;
    }
    DosError CreateKept(std::string_view path, FileHandle& h) {
        DosError error = DosCreate(path, h);
        Kept(h);
        return error;
    }
    // Reads from the handle's current position, not from the start. A read shorter than the buffer
    // marks the end, so a file of exactly 200 bytes takes three reads, the last giving 0.
    // Resetting the count on each pass makes a failing read that leaves it untouched end the loop
    // too.
    std::string ReadAll(FileHandle h) {
        std::string all;
        char buffer[100];
        for (;;) {
            std::uint32_t got = 0;
            EXPECT_EQ(DosRead(h, buffer, sizeof buffer, got), 0);
            all.append(buffer, got);
            if (got < sizeof buffer)
                return all;
        }
    }

    // Must stay above Root: members are initialised in the order they are declared, and Root asks
    // Drive for its path.
    test::TempDrive Drive{"tvx-dos", 'Q'};
    std::string Root = Drive.Root();
    std::string SavedDir;
    std::string ProcessDirAtStart;
    std::vector<FileHandle> Open;
};

TEST_F(DosFilesTest, CreateWriteReadSeekTruncateLength) {
    FileHandle h = NoFileHandle;
    ASSERT_EQ(CreateKept("Q:\\DATA.BIN", h), 0);
    // Stepping by 7 goes through all 256 byte values, as 7 is odd. Zeros, line ends and bytes
    // above 127 are therefore all in the data, and any treatment of it as text would show.
    std::string pattern;
    for (int i = 0; i < 10000; ++i)
        pattern += static_cast<char>(i * 7);
    std::uint32_t done = 0;
    ASSERT_EQ(DosWrite(h, pattern.data(), 10000, done), 0);
    EXPECT_EQ(done, 10000u);
    std::int32_t length = 0;
    ASSERT_EQ(DosFileLength(h, length), 0);
    EXPECT_EQ(length, 10000);

    char buffer[10000];
    // The write left the position at 10000, so without this seek the read would start at the end
    // and get nothing.
    ASSERT_EQ(DosSeek(h, 0), 0);
    ASSERT_EQ(DosRead(h, buffer, 4096, done), 0);
    EXPECT_EQ(done, 4096u);
    EXPECT_EQ(std::string(buffer, 4096), pattern.substr(0, 4096));
    // Asks for more than is left: 10000 - 4096 = 5904 bytes arrive, and the short count comes
    // without an error.
    ASSERT_EQ(DosRead(h, buffer, 10000, done), 0);
    EXPECT_EQ(done, 10000u - 4096u);
    EXPECT_EQ(std::string(buffer, done), pattern.substr(4096));
    // The end of the file is no error either; a count of 0 is the only sign of it.
    ASSERT_EQ(DosRead(h, buffer, 10000, done), 0);
    EXPECT_EQ(done, 0u);

    // DosTruncate takes no length and cuts at the handle's position, so this seek decides the new
    // size.
    ASSERT_EQ(DosSeek(h, 5000), 0);
    ASSERT_EQ(DosTruncate(h), 0);
    ASSERT_EQ(DosFileLength(h, length), 0);
    EXPECT_EQ(length, 5000);
    // Writing past the end leaves a hole of zeros.
    ASSERT_EQ(DosSeek(h, 6000), 0);
    ASSERT_EQ(DosWrite(h, "END", 3, done), 0);
    Close(h);
    std::string contents = HostContents("DATA.BIN");
    // The 5000 bytes kept by the truncation, 1000 zeros for the gap up to 6000, and the 3 bytes of
    // END.
    ASSERT_EQ(contents.size(), 6003u);
    EXPECT_EQ(contents.substr(0, 5000), pattern.substr(0, 5000));
    EXPECT_EQ(contents.substr(5000, 1000), std::string(1000, '\0'));
    EXPECT_EQ(contents.substr(6000), "END");

    // Opening keeps the contents; creating truncates.
    ASSERT_EQ(OpenKept("Q:\\DATA.BIN", OpenMode::ReadWrite, h), 0);
    ASSERT_EQ(DosFileLength(h, length), 0);
    EXPECT_EQ(length, 6003);
    Close(h);
    ASSERT_EQ(CreateKept("Q:\\DATA.BIN", h), 0);
    ASSERT_EQ(DosFileLength(h, length), 0);
    EXPECT_EQ(length, 0);
}

// Both ways of getting a handle must set the close-on-exec flag, or a program started with exec
// would inherit the file. The handle is passed straight to fcntl, so it has to be a host file
// descriptor.
TEST_F(DosFilesTest, HandlesAreClosedOnExec) {
    MakeFile("old");
    FileHandle opened = NoFileHandle;
    FileHandle created = NoFileHandle;
    ASSERT_EQ(OpenKept("Q:\\OLD", OpenMode::Read, opened), 0);
    ASSERT_EQ(CreateKept("Q:\\NEW", created), 0);
    EXPECT_NE(fcntl(opened, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(created, F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(DosFilesTest, CreateKeepsTheNameAsWrittenAndFindsExistingOnesInAnyCase) {
    MakeFile("report.txt", "old contents");
    FileHandle h = NoFileHandle;
    ASSERT_EQ(CreateKept("Q:\\REPORT.TXT", h), 0);
    Close(h);
    // The existing file was found under its own spelling and emptied. A second file spelled
    // REPORT.TXT beside it would leave two names that DOS cannot tell apart.
    EXPECT_EQ(HostContents("report.txt"), "");
    EXPECT_FALSE(HostExists("REPORT.TXT"));
    ASSERT_EQ(CreateKept("Q:\\NEW.TXT", h), 0);
    Close(h);
    EXPECT_TRUE(HostExists("NEW.TXT"));
}

TEST_F(DosFilesTest, NamesMatchWithoutRegardToCaseThroughEveryComponent) {
    MakeDir("Srv/In/Sub");
    MakeFile("Srv/In/Sub/Report.Txt", "deep");
    // Two directories whose names differ only in case: each is found by its exact name.
    MakeDir("Box");
    MakeDir("BOX");
    MakeFile("Box/a.txt", "lower");
    MakeFile("BOX/A.TXT", "upper");
    struct Row {
        const char* path;
        const char* contents;
    };
    // An exact match is preferred one component at a time, not for the path as a whole. In the
    // last two rows the directory is given exactly and the file only in another case: Box\A.TXT
    // must read Box/a.txt, although BOX/A.TXT spells the file name exactly.
    const Row rows[] = {
        {.path = "Q:\\SRV\\IN\\SUB\\REPORT.TXT", .contents = "deep"},
        {.path = "q:\\srv\\in\\sub\\report.txt", .contents = "deep"},
        {.path = "Q:/Srv/IN/sub/Report.TXT", .contents = "deep"},
        {.path = "Q:\\SRV/in\\Sub/REPORT.txt", .contents = "deep"},
        {.path = "Q:\\Box\\A.TXT", .contents = "lower"},
        {.path = "Q:\\BOX\\a.txt", .contents = "upper"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        FileHandle h = NoFileHandle;
        ASSERT_EQ(OpenKept(row.path, OpenMode::Read, h), 0);
        EXPECT_EQ(ReadAll(h), row.contents);
        Close(h);
    }
}

TEST_F(DosFilesTest, RootedAndRelativePaths) {
    MakeDir("Srv/In");
    MakeDir("Srv/Out");
    MakeFile("Srv/In/File.Txt", "in");
    FileHandle h = NoFileHandle;
    // A rooted path without a drive starts at the host root.
    ASSERT_EQ(OpenKept(DosPathOf(Root) + "\\SRV\\IN\\FILE.TXT", OpenMode::Read, h), 0);
    EXPECT_EQ(ReadAll(h), "in");
    Close(h);
    // The same file with host separators and another case: "/" and "\" are both accepted.
    ASSERT_EQ(OpenKept(Root + "/srv/in/file.txt", OpenMode::Read, h), 0);
    Close(h);
    // A relative one at the current directory, with "." and ".." in its directory part.
    ASSERT_EQ(ChangeDir("Q:\\SRV\\OUT"), 0);
    ASSERT_EQ(OpenKept("..\\IN\\FILE.TXT", OpenMode::Read, h), 0);
    EXPECT_EQ(ReadAll(h), "in");
    Close(h);
    ASSERT_EQ(CreateKept(".\\HERE.TXT", h), 0);
    Close(h);
    EXPECT_TRUE(HostExists("Srv/Out/HERE.TXT"));
    // "X:NAME" starts at the drive's root.
    ASSERT_EQ(CreateKept("Q:TOP.TXT", h), 0);
    Close(h);
    // The current directory is still Srv/Out, so finding the file at the top shows that "Q:" did
    // not use it. DOS itself would have taken the drive's current directory.
    EXPECT_TRUE(HostExists("TOP.TXT"));
}

TEST_F(DosFilesTest, OpenAndCreateErrors) {
    MakeDir("Sub");
    MakeFile("plain");
    struct Row {
        const char* path;
        DosError open;
        DosError create;
    };
    // The codes are those of DOS: 2 file not found, 3 path not found, 5 access denied, 15 invalid
    // drive. A missing last component gives 2, while a missing directory, or a plain file used as
    // one, gives 3. Names that lead to a directory give 5 in each spelling. A missing file is the
    // one case that differs between the two calls, as creating it succeeds.
    const Row rows[] = {
        {.path = "Q:\\MISSING.TXT", .open = 2, .create = 0},
        {.path = "Q:\\NOSUCH\\FILE.TXT", .open = 3, .create = 3},
        {.path = "Q:\\PLAIN\\FILE.TXT", .open = 3, .create = 3},
        {.path = "Q:\\SUB", .open = 5, .create = 5},
        {.path = "Q:\\SUB\\", .open = 5, .create = 5},
        {.path = "Q:\\SUB\\.", .open = 5, .create = 5},
        {.path = "Q:\\SUB\\..", .open = 5, .create = 5},
        {.path = "Q:", .open = 5, .create = 5},
        {.path = "R:\\FILE.TXT", .open = 15, .create = 15},
        {.path = "r:FILE.TXT", .open = 15, .create = 15},
        {.path = "", .open = 2, .create = 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        for (OpenMode mode : {OpenMode::Read, OpenMode::Write, OpenMode::ReadWrite}) {
            // A value no failure should leave behind: a refused open has to overwrite it with
            // NoFileHandle, so that a caller who overlooks the error does not go on with a stale
            // handle.
            FileHandle h = 1234;
            EXPECT_EQ(OpenKept(row.path, mode, h), row.open);
            if (row.open != 0) {
                EXPECT_EQ(h, NoFileHandle);
            }
        }
        // Creating comes after the three opens because it makes MISSING.TXT, which the opens must
        // not find.
        FileHandle h = 1234;
        EXPECT_EQ(CreateKept(row.path, h), row.create);
        if (row.create != 0) {
            EXPECT_EQ(h, NoFileHandle);
        }
    }
    // "." and ".." are never file names, wherever the current directory is.
    ASSERT_EQ(ChangeDir("Q:\\SUB"), 0);
    FileHandle h = NoFileHandle;
    EXPECT_EQ(OpenKept(".", OpenMode::Read, h), 5);
    EXPECT_EQ(OpenKept("..", OpenMode::Read, h), 5);
    EXPECT_EQ(CreateKept(".", h), 5);
}

TEST_F(DosFilesTest, ReadOnlyFilesAreRefusedForWritingEvenToRoot) {
    MakeFile("locked.dat", "keep");
    // Clearing the write bits is how a host file becomes read-only to DOS. The host lets root
    // write regardless of these bits, so when the tests run as root the refusals below can come
    // only from the service looking at the mode itself.
    ASSERT_EQ(chmod(Host("locked.dat").c_str(), 0444), 0);
    FileHandle h = NoFileHandle;
    EXPECT_EQ(OpenKept("Q:\\LOCKED.DAT", OpenMode::Write, h), 5);
    EXPECT_EQ(OpenKept("Q:\\LOCKED.DAT", OpenMode::ReadWrite, h), 5);
    EXPECT_EQ(CreateKept("Q:\\LOCKED.DAT", h), 5);
    // The host decides a deletion by the permissions of the directory, not those of the file, and
    // would allow this one. DOS refuses to delete a read-only file, so the service has to check.
    EXPECT_EQ(DosDelete("Q:\\LOCKED.DAT"), 5);
    EXPECT_EQ(HostContents("locked.dat"), "keep");
    ASSERT_EQ(OpenKept("Q:\\LOCKED.DAT", OpenMode::Read, h), 0);
    EXPECT_EQ(ReadAll(h), "keep");
}

TEST_F(DosFilesTest, HandleErrors) {
    MakeFile("plain", "abc");
    char buffer[4];
    // The outputs start at 99 so that a count merely left alone cannot pass for one set to 0, as
    // the failed read below must do.
    std::uint32_t done = 99;
    std::int32_t length = 99;
    std::uint32_t packed = 99;
    EXPECT_EQ(DosRead(NoFileHandle, buffer, 4, done), 6);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(DosWrite(NoFileHandle, buffer, 4, done), 6);
    EXPECT_EQ(DosSeek(NoFileHandle, 0), 6);
    EXPECT_EQ(DosTruncate(NoFileHandle), 6);
    EXPECT_EQ(DosFileLength(NoFileHandle, length), 6);
    EXPECT_EQ(DosGetFileTime(NoFileHandle, packed), 6);
    EXPECT_EQ(DosSetFileTime(NoFileHandle, 0x00210000), 6);
    EXPECT_EQ(DosClose(NoFileHandle), 6);
    // The host's reason for the latest failure stays available beside the DOS code 6, which means
    // an invalid handle.
    EXPECT_EQ(LastHostError(), EBADF);

    // A handle used the other way from how it was opened: access denied, as on DOS.
    FileHandle reading = NoFileHandle;
    FileHandle writing = NoFileHandle;
    ASSERT_EQ(OpenKept("Q:\\PLAIN", OpenMode::Read, reading), 0);
    ASSERT_EQ(OpenKept("Q:\\PLAIN", OpenMode::Write, writing), 0);
    // The host answers a write to a descriptor opened for reading with EBADF, the same as for a
    // descriptor that is not open at all. The two have to be told apart to give 5 here and 6
    // above.
    EXPECT_EQ(DosWrite(reading, "x", 1, done), 5);
    EXPECT_EQ(DosTruncate(reading), 5);
    EXPECT_EQ(DosRead(writing, buffer, 4, done), 5);
    // A negative position has an error of its own, even on a valid handle, and is not taken for a
    // large unsigned offset.
    EXPECT_EQ(DosSeek(reading, -1), 156);
    EXPECT_EQ(HostContents("plain"), "abc");
}

TEST_F(DosFilesTest, FilesAboveTwoGibibytesAreRefused) {
    // 2147483648, one more than a signed 32-bit length can hold. The shift is done on an off_t
    // because 1 << 31 does not fit a positive int.
    constexpr off_t TwoGibibytes = off_t{1} << 31;
    MakeFile("huge.dat", "");
    MakeFile("edge.dat", "");
    ASSERT_EQ(truncate(Host("huge.dat").c_str(), TwoGibibytes), 0); // sparse: costs no disk
    ASSERT_EQ(truncate(Host("edge.dat").c_str(), TwoGibibytes - 1), 0);
    FileHandle h = NoFileHandle;
    for (OpenMode mode : {OpenMode::Read, OpenMode::Write, OpenMode::ReadWrite})
        EXPECT_EQ(OpenKept("Q:\\HUGE.DAT", mode, h), 5);
    // EOVERFLOW tells this refusal from other cases of access denied, which share the DOS code 5.
    EXPECT_EQ(LastHostError(), EOVERFLOW);
    ASSERT_EQ(OpenKept("Q:\\EDGE.DAT", OpenMode::Read, h), 0);
    std::int32_t length = 0;
    ASSERT_EQ(DosFileLength(h, length), 0);
    // One byte less than the limit is 2147483647, the largest value of a 32-bit length, and that
    // file opens as usual.
    EXPECT_EQ(length, LargestFileSize);
    Close(h);
    // A search still lists the big file, with its size held at the largest.
    SearchRec rec;
    ASSERT_EQ(FindFirst("Q:\\HUGE.DAT", 0, rec), 0);
    EXPECT_EQ(rec.Size, LargestFileSize);
}

TEST_F(DosFilesTest, WritingPastTwoGibibytesIsAFullDisk) {
    FileHandle h = NoFileHandle;
    ASSERT_EQ(CreateKept("Q:\\EDGE.DAT", h), 0);
    // Moves far beyond the end of an empty file, leaving room for exactly 4 bytes below the limit.
    // The part skipped over becomes a hole, so hardly any disk is used where the file system
    // supports holes.
    ASSERT_EQ(DosSeek(h, LargestFileSize - 4), 0);
    std::uint32_t written = 0;
    // Of the 10 bytes 4 fit, and the call still returns 0. DOS reports a full disk by a short
    // count and not by an error, so callers must compare the count with what they asked for.
    ASSERT_EQ(DosWrite(h, "0123456789", 10, written), 0);
    EXPECT_EQ(written, 4u);
    std::int32_t length = 0;
    ASSERT_EQ(DosFileLength(h, length), 0);
    EXPECT_EQ(length, LargestFileSize);
    // With no room at all the count is 0 and the call still succeeds; only LastHostError gives the
    // reason.
    ASSERT_EQ(DosWrite(h, "0123456789", 10, written), 0);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(LastHostError(), EFBIG);
    // The limit itself is a valid position, but a single byte written there would make the file
    // too long.
    ASSERT_EQ(DosSeek(h, LargestFileSize), 0);
    ASSERT_EQ(DosWrite(h, "X", 1, written), 0);
    EXPECT_EQ(written, 0u);
    ASSERT_EQ(DosFileLength(h, length), 0);
    EXPECT_EQ(length, LargestFileSize);
}

// A named pipe or a device where a file should be is refused at once: it
// could hang the transfer or swallow what is written.
TEST_F(DosFilesTest, OnlyFilesAreOpened) {
    // A plain host open of a pipe for reading waits until someone opens it for writing, which
    // never happens here. A service that opened it that way before looking at its type would hang
    // the test instead of failing it.
    ASSERT_EQ(mkfifo(Host("pipe").c_str(), 0666), 0);
    FileHandle h = NoFileHandle;
    for (OpenMode mode : {OpenMode::Read, OpenMode::Write, OpenMode::ReadWrite}) {
        EXPECT_EQ(OpenKept("Q:\\PIPE", mode, h), 5);
        EXPECT_EQ(h, NoFileHandle);
    }
    EXPECT_EQ(CreateKept("Q:\\PIPE", h), 5);
    EXPECT_EQ(h, NoFileHandle);
    // A path with a leading backslash and no drive starts at the host root, and case does not
    // matter, so this is /dev/null.
    EXPECT_EQ(OpenKept("\\DEV\\NULL", OpenMode::Read, h), 5);
    EXPECT_EQ(CreateKept("\\DEV\\NULL", h), 5);
}

TEST_F(DosFilesTest, AWriteThatRunsOutOfRoomPartWayIsShort) {
    // The file size limit stands in for a disk that fills during the write.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again afterwards.
    struct rlimit tight = saved;
    tight.rlim_cur = 100;
    // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write fails with EFBIG instead.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    if (setrlimit(RLIMIT_FSIZE, &tight) != 0) {
        std::signal(SIGXFSZ, previous);
        GTEST_SKIP() << "cannot limit the file size";
    }
    FileHandle h = NoFileHandle;
    // No assertion is made while the limit is in force. A failing ASSERT returns from the test at
    // once and would leave the tight limit and the ignored signal to the tests that follow, so the
    // results are kept and checked after both are restored.
    DosError created = CreateKept("Q:\\FULL.DAT", h);
    std::string data(150, 'd');
    std::uint32_t written = 0;
    DosError wrote = DosWrite(h, data.data(), 150, written);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    ASSERT_EQ(created, 0);
    EXPECT_EQ(wrote, 0);
    EXPECT_EQ(written, 100u);
    // The host takes the first 100 of the 150 bytes without complaint and gives EFBIG only when
    // asked to go on from there.
    EXPECT_EQ(LastHostError(), EFBIG);
}

TEST(DosTimes, Packing) {
    struct Row {
        const char* name;
        std::int64_t unixSeconds;
        std::uint32_t packed;
    };
    // The high 16 bits hold the date as year - 1980, month and day in 7, 4 and 5 bits; the low 16
    // hold hours, minutes and seconds / 2 in 5, 6 and 5 bits. For 0x585D6DBD, 0x585D is 44, 2, 29
    // and 0x6DBD is 13, 45, 29, which gives 2024-02-29 13:45:58. Times outside 1980 to 2107 are
    // held at the nearest end, and the INT64 rows check that this works without overflow.
    const Row rows[] = {
        {.name = "DOS epoch", .unixSeconds = 315532800, .packed = 0x00210000},
        {.name = "odd second rounds down", .unixSeconds = 315532801, .packed = 0x00210000},
        {.name = "leap day", .unixSeconds = 1709214358, .packed = 0x585D6DBD},
        {.name = "end of 1999", .unixSeconds = 946684799, .packed = 0x279FBF7D},
        {.name = "past 32-bit time", .unixSeconds = 2147483648, .packed = 0x743319C4},
        {.name = "last packable", .unixSeconds = 4354819199, .packed = 0xFF9FBF7D},
        {.name = "after 2107", .unixSeconds = 4354819200, .packed = 0xFF9FBF7D},
        {.name = "far future", .unixSeconds = INT64_MAX, .packed = 0xFF9FBF7D},
        {.name = "last second of 1979", .unixSeconds = 315532799, .packed = 0x00210000},
        {.name = "Unix epoch", .unixSeconds = 0, .packed = 0x00210000},
        {.name = "before 1970", .unixSeconds = -86400, .packed = 0x00210000},
        {.name = "far past", .unixSeconds = INT64_MIN, .packed = 0x00210000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(PackUnixTime(row.unixSeconds), row.packed);
    }
    EXPECT_EQ(UnpackToUnixTime(0x00210000), 315532800);
    EXPECT_EQ(UnpackToUnixTime(0x585D6DBD), 1709214358);
    // The last packable second, 4354819199, comes back one less, because seconds are stored in
    // steps of two.
    EXPECT_EQ(UnpackToUnixTime(0xFF9FBF7D), 4354819198);
    // Every even second from 1980 on survives the round trip.
    for (std::int64_t t = 315532800; t < 4354819199; t += 86400 * 37 + 3602)
        ASSERT_EQ(UnpackToUnixTime(PackUnixTime(t)), t - t % 2) << t;
    // Fields out of range never wrap: month 0 reads as January, day 0 as the 1st.
    EXPECT_EQ(UnpackToUnixTime(0), 315532800);
    EXPECT_EQ(UnpackToUnixTime(0x00200000 | 0x00010000), 315532800);
}

TEST(DosTimes, CurrentTimeIsUtc) {
    std::int64_t before = time(nullptr);
    std::uint32_t now = CurrentPackedTime();
    std::int64_t after = time(nullptr);
    // Packing rounds an odd second down, so the result may lie just before the first reading. A
    // clock packed in local time would be off by the zone's whole offset and miss this range.
    EXPECT_GE(UnpackToUnixTime(now), before - 2);
    EXPECT_LE(UnpackToUnixTime(now), after);
}

TEST_F(DosFilesTest, FileTimesRoundTripInUtc) {
    FileHandle h = NoFileHandle;
    ASSERT_EQ(CreateKept("Q:\\DATED.TXT", h), 0);
    ASSERT_EQ(DosSetFileTime(h, 0x585D6DBD), 0); // 2024-02-29 13:45:58 UTC
    std::uint32_t packed = 0;
    ASSERT_EQ(DosGetFileTime(h, packed), 0);
    EXPECT_EQ(packed, 0x585D6DBDu);
    Close(h);
    struct stat info {};
    ASSERT_EQ(stat(Host("DATED.TXT").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec, 1709214358);

    // A host time before 1980 reads as 1 January 1980.
    struct timespec old[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                              {.tv_sec = 86400 * 365, .tv_nsec = 0}};
    // Set through the host because a packed DOS time cannot express 1971. UTIME_OMIT leaves the
    // access time as it is.
    ASSERT_EQ(utimensat(AT_FDCWD, Host("DATED.TXT").c_str(), old, 0), 0);
    ASSERT_EQ(OpenKept("Q:\\DATED.TXT", OpenMode::Read, h), 0);
    ASSERT_EQ(DosGetFileTime(h, packed), 0);
    EXPECT_EQ(packed, 0x00210000u);
    // Setting the time through a handle opened for reading works for the file's owner, and
    // leaves the access time alone.
    struct timespec accessed[2] = {{.tv_sec = 1000000000, .tv_nsec = 0},
                                   {.tv_sec = 0, .tv_nsec = UTIME_OMIT}};
    // Gives the access time a known value, so that the check below notices if DosSetFileTime
    // touches it.
    ASSERT_EQ(utimensat(AT_FDCWD, Host("DATED.TXT").c_str(), accessed, 0), 0);
    ASSERT_EQ(DosSetFileTime(h, 0x279FBF7D), 0);
    ASSERT_EQ(stat(Host("DATED.TXT").c_str(), &info), 0);
    // 0x279FBF7D is 1999-12-31 23:59:58, an even second, so it comes back exactly.
    EXPECT_EQ(info.st_mtim.tv_sec, 946684798);
    EXPECT_EQ(info.st_atim.tv_sec, 1000000000);
}

TEST_F(DosFilesTest, CurrentDirectoryRoundTripLeavesTheProcessAlone) {
    MakeDir("Srv/In");
    MakeFile("plain");
    ASSERT_EQ(ChangeDir("Q:\\SRV\\IN"), 0);
    std::string dir;
    ASSERT_EQ(GetCurrentDir(dir), 0);
    // The directory is reported with the host's spelling, Srv\In, not as it was typed, and as a
    // rooted path without a drive letter.
    EXPECT_EQ(dir, DosPathOf(Host("Srv/In")));
    EXPECT_EQ(ProcessDirectory(), ProcessDirAtStart);

    // Remember, change away, change back: what the command line's path check does.
    ASSERT_EQ(ChangeDir("Q:"), 0);
    std::string there;
    ASSERT_EQ(GetCurrentDir(there), 0);
    EXPECT_EQ(there, DosPathOf(Root));
    ASSERT_EQ(ChangeDir(dir), 0);
    ASSERT_EQ(GetCurrentDir(there), 0);
    EXPECT_EQ(there, dir);

    ASSERT_EQ(ChangeDir(".."), 0);
    ASSERT_EQ(GetCurrentDir(there), 0);
    EXPECT_EQ(there, DosPathOf(Host("Srv")));
    // Each component is looked up in any case and ".." undoes the one before it: from Srv the path
    // goes into In, back to Srv and into In again.
    ASSERT_EQ(ChangeDir("in\\..\\IN"), 0);
    ASSERT_EQ(GetCurrentDir(there), 0);
    EXPECT_EQ(there, dir);

    struct Row {
        const char* path;
        DosError error;
    };
    // A plain file is no directory and gives 3, as does a missing one. "Q:\.." gives 3 too, so a
    // path with a drive cannot climb above that drive's root. An empty path gives 3 here but 2
    // when opening a file.
    const Row failures[] = {
        {.path = "Q:\\NOSUCH", .error = 3}, {.path = "Q:\\PLAIN", .error = 3},
        {.path = "Q:\\..", .error = 3},     {.path = "", .error = 3},
        {.path = "R:\\", .error = 15},      {.path = "R:", .error = 15},
    };
    for (const Row& row : failures) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(ChangeDir(row.path), row.error);
        ASSERT_EQ(GetCurrentDir(there), 0);
        EXPECT_EQ(there, dir); // a failed change leaves the current directory
    }
    EXPECT_EQ(ProcessDirectory(), ProcessDirAtStart);
}

TEST_F(DosFilesTest, EachThreadHasItsOwnCurrentDirectory) {
    MakeDir("Send");
    MakeDir("Receive");
    // Moves the main thread away from the process directory, so that the check of startedIn shows
    // a new thread does not inherit its creator's current directory.
    ASSERT_EQ(ChangeDir("Q:\\"), 0);
    // Holds each thread until both have changed directory. Without it one could finish before the
    // other began, and a directory shared between threads might pass unnoticed.
    std::latch bothChanged(2);
    struct Side {
        const char* dir = nullptr;
        std::string startedIn;
        // 99 is not the expected result, so a field its thread never filled in fails the check.
        DosError changed = 99;
        std::string seen;
        DosError created = 99;
    };
    Side sides[2];
    sides[0].dir = "Q:\\SEND";
    sides[1].dir = "Q:\\RECEIVE";
    // The threads only record what they see. The main thread checks it after both joins, when
    // neither Side is being written any more.
    auto run = [&](Side& side) {
        GetCurrentDir(side.startedIn);
        side.changed = ChangeDir(side.dir);
        bothChanged.arrive_and_wait();
        GetCurrentDir(side.seen);
        FileHandle h = NoFileHandle;
        side.created = DosCreate("OUT.TXT", h);
        // Closed directly and not through the fixture, whose Open list has no lock and must not be
        // used by two threads at once.
        DosClose(h);
    };
    std::thread first(run, std::ref(sides[0]));
    std::thread second(run, std::ref(sides[1]));
    first.join();
    second.join();
    for (const Side& side : sides) {
        SCOPED_TRACE(side.dir);
        // A new thread starts in the process working directory.
        EXPECT_EQ(side.startedIn, DosPathOf(ProcessDirAtStart));
        EXPECT_EQ(side.changed, 0);
        EXPECT_EQ(side.created, 0);
    }
    EXPECT_EQ(sides[0].seen, DosPathOf(Host("Send")));
    EXPECT_EQ(sides[1].seen, DosPathOf(Host("Receive")));
    EXPECT_TRUE(HostExists("Send/OUT.TXT"));
    EXPECT_TRUE(HostExists("Receive/OUT.TXT"));
    // Both threads used the same relative name, and neither file ended up in the main thread's
    // directory.
    EXPECT_FALSE(HostExists("OUT.TXT"));
    std::string mine;
    ASSERT_EQ(GetCurrentDir(mine), 0);
    EXPECT_EQ(mine, DosPathOf(Root));
}

// Every name a search returns, in order, or the error that ended it.
std::string SearchAll(std::string_view mask, std::uint8_t attributes) {
    SearchRec rec;
    DosError error = FindFirst(mask, attributes, rec);
    std::string names;
    while (error == 0) {
        names += names.empty() ? "" : " ";
        names += rec.Name;
        error = FindNext(rec);
    }
    // The error is given only when nothing was found. A search that found something must end with
    // NoMoreFiles, so a failure part way through is not taken for the end of the list.
    if (names.empty())
        return "error " + std::to_string(error);
    EXPECT_EQ(error, NoMoreFiles);
    return names;
}

TEST_F(DosFilesTest, SearchMasksAndAttributes) {
    MakeDir("List/SubDir");
    for (const char* name : {"alpha.txt", "Beta.TXT", "gamma", ".hidden", "locked.dat"})
        MakeFile(std::string("List/") + name);
    ASSERT_EQ(mkfifo(Host("List/pipe").c_str(), 0644), 0); // not a DOS file
    ASSERT_EQ(chmod(Host("List/locked.dat").c_str(), 0444), 0);
    struct Row {
        const char* mask;
        std::uint8_t attributes;
        const char* names;
    };
    // Names come in byte order: the dot first, then capitals, then small letters. Ordinary and
    // read-only files are listed whatever the attributes; HiddenAttr and DirectoryAttr add
    // entries, and the other bits add none. As on DOS, "*.*" also matches a name without a dot,
    // such as gamma. Error 18 means no more files, and it is also the answer for ".", ".." and an
    // empty mask, even in an existing directory.
    const Row rows[] = {
        {.mask = "*.*", .attributes = 0, .names = "Beta.TXT alpha.txt gamma locked.dat"},
        {.mask = "*", .attributes = 0, .names = "Beta.TXT alpha.txt gamma locked.dat"},
        {.mask = "*.*",
         .attributes = ReadOnlyAttr | ArchiveAttr | SysFileAttr,
         .names = "Beta.TXT alpha.txt gamma locked.dat"},
        {.mask = "*.*", .attributes = VolumeIdAttr, .names = "Beta.TXT alpha.txt gamma locked.dat"},
        {.mask = "*.*",
         .attributes = DirectoryAttr,
         .names = "Beta.TXT SubDir alpha.txt gamma locked.dat"},
        {.mask = "*.*",
         .attributes = HiddenAttr,
         .names = ".hidden Beta.TXT alpha.txt gamma locked.dat"},
        {.mask = "*.*",
         .attributes = AnyFileAttr,
         .names = ".hidden Beta.TXT SubDir alpha.txt gamma locked.dat"},
        {.mask = "*.TXT", .attributes = 0, .names = "Beta.TXT alpha.txt"},
        {.mask = "?ETA.*", .attributes = 0, .names = "Beta.TXT"},
        {.mask = "GAMMA", .attributes = 0, .names = "gamma"},
        {.mask = "GAMMA.*", .attributes = 0, .names = "gamma"},
        {.mask = "*A*", .attributes = 0, .names = "Beta.TXT alpha.txt gamma locked.dat"},
        {.mask = "SUBDIR", .attributes = 0, .names = "error 18"},
        {.mask = "SUBDIR", .attributes = DirectoryAttr, .names = "SubDir"},
        {.mask = "NOMATCH*", .attributes = AnyFileAttr, .names = "error 18"},
        {.mask = "PIPE", .attributes = AnyFileAttr, .names = "error 18"},
        {.mask = ".", .attributes = AnyFileAttr, .names = "error 18"},
        {.mask = "..", .attributes = AnyFileAttr, .names = "error 18"},
        {.mask = "", .attributes = AnyFileAttr, .names = "error 18"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mask);
        EXPECT_EQ(SearchAll(std::string("Q:\\LIST\\") + row.mask, row.attributes), row.names);
    }
    // The mask's directory part is any path: relative, with "..", "/" or a bare drive.
    ASSERT_EQ(ChangeDir("Q:\\LIST\\SUBDIR"), 0);
    EXPECT_EQ(SearchAll("..\\*.TXT", 0), "Beta.TXT alpha.txt");
    EXPECT_EQ(SearchAll("q:/list/*.txt", 0), "Beta.TXT alpha.txt");
    // The current directory is List/SubDir, yet "Q:" searches the drive's root, where List is the
    // only entry.
    EXPECT_EQ(SearchAll("Q:*.*", DirectoryAttr), "List");
    ASSERT_EQ(ChangeDir(".."), 0);
    EXPECT_EQ(SearchAll("*.TXT", 0), "Beta.TXT alpha.txt");
}

TEST_F(DosFilesTest, SearchRecordsCarryAttributesSizesAndTimes) {
    MakeDir("List/SubDir");
    MakeFile("List/.hidden", "12345");
    MakeFile("List/locked.dat", "123");
    ASSERT_EQ(chmod(Host("List/locked.dat").c_str(), 0444), 0);
    struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                                {.tv_sec = 1709214358, .tv_nsec = 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Host("List/locked.dat").c_str(), times, 0), 0);
    SearchRec rec;
    // The fixed order of names, ".hidden", "SubDir", "locked.dat", lets the test check the records
    // one after another.
    ASSERT_EQ(FindFirst("Q:\\LIST\\*.*", AnyFileAttr, rec), 0);
    EXPECT_EQ(rec.Name, ".hidden");
    // The leading dot of the host name is what makes a file hidden.
    EXPECT_EQ(rec.Attr, HiddenAttr);
    EXPECT_EQ(rec.Size, 5);
    ASSERT_EQ(FindNext(rec), 0);
    EXPECT_EQ(rec.Name, "SubDir");
    EXPECT_EQ(rec.Attr, DirectoryAttr);
    // The size the host keeps for a directory is not passed on.
    EXPECT_EQ(rec.Size, 0);
    ASSERT_EQ(FindNext(rec), 0);
    EXPECT_EQ(rec.Name, "locked.dat");
    // Comes from the missing write bits. The comparison is exact, so an ordinary file must not
    // carry ArchiveAttr as well.
    EXPECT_EQ(rec.Attr, ReadOnlyAttr);
    EXPECT_EQ(rec.Size, 3);
    EXPECT_EQ(rec.Time, 0x585D6DBDu);
    EXPECT_EQ(FindNext(rec), 18);
    // A finished search keeps giving 18 however often it is asked, and the lines below show the
    // same for a record closed once or twice.
    EXPECT_EQ(FindNext(rec), 18);
    FindClose(rec);
    FindClose(rec);
    EXPECT_EQ(FindNext(rec), 18);

    // Closing early, and never closing at all, are both fine.
    ASSERT_EQ(FindFirst("Q:\\LIST\\*.*", AnyFileAttr, rec), 0);
    FindClose(rec);
    EXPECT_EQ(FindNext(rec), 18);
    SearchRec abandoned;
    // This search is left after its first name, .hidden, with two more to come. If the next
    // FindFirst did not drop it, those names could turn up in the new results.
    ASSERT_EQ(FindFirst("Q:\\LIST\\*.*", AnyFileAttr, abandoned), 0);
    // A new search on the same record starts over.
    ASSERT_EQ(FindFirst("Q:\\LIST\\L*", AnyFileAttr, abandoned), 0);
    EXPECT_EQ(abandoned.Name, "locked.dat");
    EXPECT_EQ(FindNext(abandoned), 18);
}

TEST_F(DosFilesTest, SearchErrors) {
    MakeDir("Empty");
    MakeFile("plain");
    // An existing directory with nothing in it gives 18, while a directory part that is missing or
    // is a plain file gives 3.
    EXPECT_EQ(SearchAll("Q:\\EMPTY\\*.*", AnyFileAttr), "error 18");
    EXPECT_EQ(SearchAll("Q:\\NOSUCH\\*.*", AnyFileAttr), "error 3");
    EXPECT_EQ(SearchAll("Q:\\PLAIN\\*.*", AnyFileAttr), "error 3");
    // Wildcards work only in the last component. In the directory part "*" is an ordinary name,
    // and there is no such directory.
    EXPECT_EQ(SearchAll("Q:\\*\\*.*", AnyFileAttr), "error 3");
    EXPECT_EQ(SearchAll("R:\\*.*", AnyFileAttr), "error 15");
    EXPECT_EQ(SearchAll("R:*.*", AnyFileAttr), "error 15");
}

TEST_F(DosFilesTest, Delete) {
    MakeDir("Sub");
    MakeFile("Sub/Gone.Txt");
    MakeFile("Sub/.hidden");
    EXPECT_EQ(DosDelete("Q:\\SUB\\GONE.TXT"), 0);
    EXPECT_FALSE(HostExists("Sub/Gone.Txt"));
    // The directory is still there and only the file is gone, so this is 2; the missing directory
    // below gives 3.
    EXPECT_EQ(DosDelete("Q:\\SUB\\GONE.TXT"), 2);
    EXPECT_EQ(DosDelete("Q:\\NOSUCH\\GONE.TXT"), 3);
    EXPECT_EQ(DosDelete("Q:\\SUB"), 5);
    EXPECT_EQ(DosDelete("Q:\\SUB\\."), 5);
    EXPECT_EQ(DosDelete("Q:\\SUB\\.."), 5);
    EXPECT_EQ(DosDelete("R:\\X"), 15);
    EXPECT_TRUE(HostExists("Sub"));
    ASSERT_EQ(ChangeDir("Q:\\SUB"), 0);
    // A hidden file can be deleted by name with no attribute given, though a search lists it only
    // when HiddenAttr is asked for.
    EXPECT_EQ(DosDelete(".HIDDEN"), 0);
    EXPECT_FALSE(HostExists("Sub/.hidden"));
}

// What a file is created or written as is the file named: a link in the way, dangling or
// not, is refused as a file that may not be written, and what it points to stays as it was.
// Reading follows a link, as sending a linked file should.
TEST_F(DosFilesTest, NoFileIsWrittenThroughASymbolicLink) {
    MakeDir("In");
    MakeDir("Outside");
    MakeFile("Outside/Real.Txt", "the real one");
    ASSERT_EQ(symlink(Host("Outside/Real.Txt").c_str(), Host("In/LIVE.TXT").c_str()), 0);
    // The target is never made. A create that followed this link would produce Outside/New.Txt,
    // which is what the check further down looks for.
    ASSERT_EQ(symlink(Host("Outside/New.Txt").c_str(), Host("In/DANGLING.TXT").c_str()), 0);
    for (const char* name : {"Q:\\IN\\LIVE.TXT", "Q:\\IN\\DANGLING.TXT"}) {
        SCOPED_TRACE(name);
        // The entry itself is examined and not its target, so the dangling link counts as well.
        EXPECT_TRUE(DosIsLink(name));
        FileHandle h = NoFileHandle;
        EXPECT_EQ(CreateKept(name, h), AccessDenied);
        EXPECT_EQ(h, NoFileHandle);
        for (OpenMode mode : {OpenMode::Write, OpenMode::ReadWrite}) {
            // Only the failure is required here, not a particular code, while creating must give
            // AccessDenied for both links.
            EXPECT_NE(OpenKept(name, mode, h), NoError);
            EXPECT_EQ(h, NoFileHandle);
        }
    }
    EXPECT_EQ(HostContents("Outside/Real.Txt"), "the real one");
    EXPECT_FALSE(std::filesystem::exists(Host("Outside/New.Txt")));
    FileHandle h = NoFileHandle;
    ASSERT_EQ(OpenKept("Q:\\IN\\LIVE.TXT", OpenMode::Read, h), NoError);
    EXPECT_EQ(ReadAll(h), "the real one");
    MakeFile("In/Plain.Txt");
    EXPECT_FALSE(DosIsLink("Q:\\IN\\PLAIN.TXT"));
    EXPECT_FALSE(DosIsLink("Q:\\IN\\NOSUCH.TXT"));
}

// An appending handle adds at the end, however many there are, and never truncates.
TEST_F(DosFilesTest, AppendingAddsAtTheEndAndNeverTruncates) {
    MakeFile("Log.Txt", "first\n");
    FileHandle a = NoFileHandle;
    FileHandle b = NoFileHandle;
    ASSERT_EQ(DosAppend("Q:\\LOG.TXT", a), NoError);
    ASSERT_EQ(DosAppend("Q:\\LOG.TXT", b), NoError);
    std::uint32_t written = 0;
    EXPECT_EQ(DosWrite(a, "second\n", 7, written), NoError);
    EXPECT_EQ(DosWrite(b, "third\n", 6, written), NoError);
    // This write shows that the end is found anew each time. Handle a last stopped at 6 + 7 = 13,
    // and b has since written 6 bytes there. Writing at its own old position would overwrite
    // "third"; the right place is 19.
    EXPECT_EQ(DosWrite(a, "fourth\n", 7, written), NoError);
    // These handles came from DosAppend directly and are not in the fixture's list, so the test
    // closes them itself.
    EXPECT_EQ(DosClose(a), NoError);
    EXPECT_EQ(DosClose(b), NoError);
    EXPECT_EQ(HostContents("Log.Txt"), "first\nsecond\nthird\nfourth\n");
    // Appending to a missing file creates it, with the name as written.
    ASSERT_EQ(DosAppend("Q:\\NEW.TXT", a), NoError);
    EXPECT_EQ(DosClose(a), NoError);
    EXPECT_TRUE(HostExists("NEW.TXT"));
    MakeDir("Dir");
    EXPECT_EQ(DosAppend("Q:\\DIR", a), AccessDenied);
}

TEST_F(DosFilesTest, TheSameFileUnderAnyName) {
    MakeDir("Sub");
    MakeFile("Sub/Log.Txt");
    // A hard link gives one file two names in different directories, so comparing paths alone
    // could not answer the second case.
    ASSERT_EQ(link(Host("Sub/Log.Txt").c_str(), Host("Hard.Txt").c_str()), 0);
    ASSERT_EQ(ChangeDir("Q:\\SUB"), 0);
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // NEW.TXT does not exist under either path, so those rows have no file to compare and depend
    // on where the names lead: the same directory and name in any case are equal, and the same
    // name in another directory is not.
    const Case cases[] = {
        {"Q:\\SUB\\LOG.TXT", "log.txt", true},
        {"Q:\\SUB\\LOG.TXT", "Q:\\HARD.TXT", true},
        {"Q:\\SUB\\NEW.TXT", "new.txt", true},
        {"Q:\\SUB\\LOG.TXT", "Q:\\SUB\\OTHER.TXT", false},
        {"Q:\\SUB\\NEW.TXT", "Q:\\NEW.TXT", false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(std::string(row.a) + " and " + row.b);
        EXPECT_EQ(DosSameFile(row.a, row.b), row.same);
    }
}

TEST_F(DosFilesTest, DiskFreeIsThatOfTheCurrentDirectory) {
    ASSERT_EQ(ChangeDir("Q:\\"), 0);
    std::int64_t free = DiskFree();
    EXPECT_GT(free, 0);
    // The figure expected is f_bavail, the blocks an ordinary process may use, times the fragment
    // size. f_bfree would also count blocks the file system reserves for root.
    struct statvfs info {};
    ASSERT_EQ(statvfs(Root.c_str(), &info), 0);
    // Another process may write meanwhile; the figures agree to within a few megabytes.
    std::int64_t expected = static_cast<std::int64_t>(info.f_bavail * info.f_frsize);
    EXPECT_NEAR(static_cast<double>(free), static_cast<double>(expected), 64.0 * 1024 * 1024);
}

// The test hook: the chosen operation fails with the chosen error and leaves the host as it was.
TEST_F(DosFilesTest, TheChosenFileOperationFailsWithTheChosenErrorAndChangesNothing) {
    struct Case {
        const char* name;
        DosError error;
        // The operation on F.TXT, open for reading and writing at its start; what it gives.
        std::function<DosError(FileHandle)> call;
        DosError expected;
    };
    // The calls below capture this and the buffer by reference, so both must outlive the table.
    std::uint32_t count = 0;
    char buffer[8] = {};
    const Case cases[] = {
        {.name = "open",
         .error = AccessDenied,
         .call =
             [&](FileHandle) {
                 // 0 is a possible descriptor, so a failed open must replace it with NoFileHandle
                 // and not leave it there.
                 FileHandle other = 0;
                 DosError error = DosOpen("Q:\\F.TXT", OpenMode::Read, other);
                 EXPECT_EQ(other, NoFileHandle);
                 return error;
             },
         .expected = AccessDenied},
        {.name = "create over a file",
         .error = AccessDenied,
         .call =
             [&](FileHandle) {
                 FileHandle other = 0;
                 DosError error = DosCreate("Q:\\F.TXT", other);
                 EXPECT_EQ(other, NoFileHandle);
                 return error;
             },
         .expected = AccessDenied},
        {.name = "create a new file",
         .error = TooManyOpenFiles,
         .call =
             [&](FileHandle) {
                 FileHandle other = 0;
                 return DosCreate("Q:\\NEW.TXT", other);
             },
         .expected = TooManyOpenFiles},
        {.name = "append",
         .error = WriteProtected,
         .call =
             [&](FileHandle) {
                 FileHandle other = 0;
                 return DosAppend("Q:\\NEW.TXT", other);
             },
         .expected = WriteProtected},
        {.name = "read",
         .error = ReadFault,
         .call =
             [&](FileHandle h) {
                 // Starts at a value that is not 0, so the check shows that a failed read resets
                 // the count.
                 count = 9;
                 DosError error = DosRead(h, buffer, sizeof buffer, count);
                 EXPECT_EQ(count, 0u);
                 return error;
             },
         .expected = ReadFault},
        {.name = "write",
         .error = WriteFault,
         .call = [&](FileHandle h) { return DosWrite(h, "zz", 2, count); },
         .expected = WriteFault},
        {.name = "a full disk is a short write",
         .error = DiskFull,
         .call =
             [&](FileHandle h) {
                 // A chosen DiskFull does not come back as an error. It takes the form of a real
                 // full disk, success with a count of 0, so code that tests the count can be
                 // exercised through the hook.
                 count = 9;
                 DosError error = DosWrite(h, "zz", 2, count);
                 EXPECT_EQ(count, 0u);
                 return error;
             },
         .expected = NoError},
        {.name = "seek",
         .error = SeekError,
         .call = [&](FileHandle h) { return DosSeek(h, 3); },
         .expected = SeekError},
        {.name = "truncate",
         .error = WriteFault,
         .call = [&](FileHandle h) { return DosTruncate(h); },
         .expected = WriteFault},
        {.name = "file length",
         .error = GeneralFailure,
         .call =
             [&](FileHandle h) {
                 std::int32_t length = 9;
                 DosError error = DosFileLength(h, length);
                 EXPECT_EQ(length, 0);
                 return error;
             },
         .expected = GeneralFailure},
        {.name = "get the time",
         .error = GeneralFailure,
         .call =
             [&](FileHandle h) {
                 std::uint32_t packed = 9;
                 return DosGetFileTime(h, packed);
             },
         .expected = GeneralFailure},
        {.name = "set the time",
         .error = AccessDenied,
         .call = [&](FileHandle h) { return DosSetFileTime(h, PackUnixTime(0)); },
         .expected = AccessDenied},
        {.name = "delete",
         .error = AccessDenied,
         .call = [&](FileHandle) { return DosDelete("Q:\\F.TXT"); },
         .expected = AccessDenied},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Written afresh for each row, so no row depends on what an earlier one left.
        MakeFile("F.TXT", "abcdef");
        // Two days in the past, so that any write or change of time during the call shows. With a
        // time of just now, a change could fall on the same clock reading and go unseen.
        std::filesystem::last_write_time(
            Host("F.TXT"), std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));
        const auto written = std::filesystem::last_write_time(Host("F.TXT"));
        FileHandle h = NoFileHandle;
        // Opened before the hook is set, so this open is not counted and the row's own call is
        // operation 1.
        ASSERT_EQ(OpenKept("Q:\\F.TXT", OpenMode::ReadWrite, h), 0);
        FailFileOperation(1, row.error);
        EXPECT_EQ(row.call(h), row.expected);
        // The failed operation counts too, and the call must be one operation, however much work
        // it does inside.
        EXPECT_EQ(FileOperationsMade(), 1u);
        // Switches the hook off, so that the reading and closing below work normally.
        FailFileOperation(0, NoError);
        EXPECT_EQ(HostContents("F.TXT"), "abcdef");
        EXPECT_EQ(std::filesystem::last_write_time(Host("F.TXT")), written);
        EXPECT_FALSE(HostExists("NEW.TXT"));
        // Read without a seek first: all six bytes arrive only if the failed read, write or seek
        // left the position at 0.
        EXPECT_EQ(ReadAll(h), "abcdef") << "the position is where it was";
        Close(h);
    }
}

TEST_F(DosFilesTest, EveryFileOperationCountsOnceAndOnlyTheChosenOneFails) {
    MakeFile("F.TXT", "abc");
    FileHandle h = NoFileHandle;
    // Counting starts here: the open is 1, the length 2 and the first read 3, which fails. The
    // second read is 4 and succeeds, so the failure happens once and does not stick.
    FailFileOperation(3, ReadFault);
    ASSERT_EQ(OpenKept("Q:\\F.TXT", OpenMode::Read, h), 0);
    std::int32_t length = 0;
    EXPECT_EQ(DosFileLength(h, length), 0);
    char buffer[4] = {};
    std::uint32_t got = 0;
    EXPECT_EQ(DosRead(h, buffer, sizeof buffer, got), ReadFault);
    EXPECT_EQ(DosRead(h, buffer, sizeof buffer, got), 0);
    // The failed read consumed nothing, so the next one still gets all three bytes.
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(FileOperationsMade(), 4u);
    EXPECT_TRUE(DosSameFile("Q:\\F.TXT", "Q:\\f.txt"));
    EXPECT_FALSE(DosIsLink("Q:\\F.TXT"));
    EXPECT_EQ(FileOperationsMade(), 4u) << "questions about names are no operations";

    // A failing close releases the handle all the same.
    FailFileOperation(1, GeneralFailure);
    // Removed by hand because the fixture's Close expects success. Left in the list, the number
    // would be closed again by TearDown.
    std::erase(Open, h);
    EXPECT_EQ(DosClose(h), GeneralFailure);
    // fcntl fails on a descriptor that is no longer open, so the host file really was closed.
    EXPECT_EQ(fcntl(h, F_GETFD), -1);

    // Each thread counts its own.
    FailFileOperation(1, ReadFault);
    // Starts as the error the hook would give, so it turns 0 only if the thread ran and its delete
    // succeeded.
    DosError other = ReadFault;
    std::thread([&] { other = DosDelete("Q:\\F.TXT"); }).join();
    EXPECT_EQ(other, 0);
    // The other thread's delete did not use up the failure set here. The chosen error also wins
    // over the 2 this missing file would otherwise give.
    EXPECT_EQ(DosDelete("Q:\\NOSUCH.TXT"), ReadFault);
    // Switched off again because the setting belongs to this thread and could otherwise reach the
    // tests that run after this one.
    FailFileOperation(0, NoError);
}

} // namespace
} // namespace tvx
