// DOS names on the host: host errors as DOS numbers, masks, and resolving DOS paths.
#include "platform/files/dos_paths.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "harness/temp_drive.h"

namespace tvx {
namespace {

// The same host error can become different DOS numbers, so each row pairs an error with the call
// that met it. ENOENT gives 2 for Open and Delete but 3 for Create, Search and Directory, and EIO
// gives 161, 160 or 162 for Read, Write or Close.
TEST(DosPaths, HostErrorsBecomeDosNumbers) {
    struct Row {
        int hostError;
        HostCall call;
        DosError expected;
    };
    const Row rows[] = {
        {.hostError = ENOENT, .call = HostCall::Open, .expected = 2},
        {.hostError = ENOENT, .call = HostCall::Delete, .expected = 2},
        {.hostError = ENOENT, .call = HostCall::Create, .expected = 3},
        {.hostError = ENOENT, .call = HostCall::Search, .expected = 3},
        {.hostError = ENOENT, .call = HostCall::Directory, .expected = 3},
        {.hostError = ENOTDIR, .call = HostCall::Open, .expected = 3},
        {.hostError = ENAMETOOLONG, .call = HostCall::Open, .expected = 3},
        {.hostError = ELOOP, .call = HostCall::Open, .expected = 3},
        {.hostError = EMFILE, .call = HostCall::Open, .expected = 4},
        {.hostError = ENFILE, .call = HostCall::Create, .expected = 4},
        {.hostError = EACCES, .call = HostCall::Open, .expected = 5},
        {.hostError = EPERM, .call = HostCall::SetTime, .expected = 5},
        {.hostError = EISDIR, .call = HostCall::Open, .expected = 5},
        {.hostError = ETXTBSY, .call = HostCall::Open, .expected = 5},
        {.hostError = EOVERFLOW, .call = HostCall::Open, .expected = 5},
        {.hostError = EBADF, .call = HostCall::Read, .expected = 6},
        {.hostError = EBADF, .call = HostCall::Close, .expected = 6},
        {.hostError = ENOMEM, .call = HostCall::Search, .expected = 8},
        {.hostError = ENOSPC, .call = HostCall::Write, .expected = 101},
        {.hostError = ENOSPC, .call = HostCall::Create, .expected = 101},
        {.hostError = EDQUOT, .call = HostCall::Write, .expected = 101},
        {.hostError = EFBIG, .call = HostCall::Truncate, .expected = 101},
        {.hostError = EROFS, .call = HostCall::Create, .expected = 150},
        {.hostError = ESPIPE, .call = HostCall::Seek, .expected = 156},
        {.hostError = EINVAL, .call = HostCall::Seek, .expected = 156},   // seek before the start
        {.hostError = EINVAL, .call = HostCall::Truncate, .expected = 5}, // truncate a read handle
        {.hostError = EIO, .call = HostCall::Read, .expected = 161},
        {.hostError = EIO, .call = HostCall::Write, .expected = 160},
        {.hostError = EIO, .call = HostCall::Close, .expected = 162},
        {.hostError = EPROTO, .call = HostCall::Open, .expected = 162}, // anything else
    };
    for (const Row& row : rows) {
        // The rows share one pair of checks, so the two traces tell which row failed.
        // strerrorname_np is a glibc extension that yields the symbolic name, such as "ENOENT".
        SCOPED_TRACE(strerrorname_np(row.hostError));
        SCOPED_TRACE(static_cast<int>(row.call));
        EXPECT_EQ(DosErrorFromHost(row.hostError, row.call), row.expected);
        // The test does not set errno itself, so this value has to come from the argument of the
        // conversion just made. Many host errors share the number 5, and LastHostError still tells
        // them apart.
        EXPECT_EQ(LastHostError(), row.hostError);
    }
}

// A mask has to cover the whole name. The dot is special only in part: "*.*" also takes "README"
// and "FILE.*" takes "FILE", both without a dot, while "*.TXT" does not take "README".
TEST(DosPaths, Masks) {
    struct Row {
        const char* name;
        const char* mask;
        bool matches;
    };
    // A star may have to give up an early match: in "abcabc" against "*abc" the first "abc" leaves
    // three characters over, so the star must stretch across them and let the second "abc" match.
    // A question mark stands for exactly one character, so "a?" takes "ab" but neither "a" nor
    // "abc".
    const Row rows[] = {
        {.name = "report.txt", .mask = "*.*", .matches = true},
        {.name = "README", .mask = "*.*", .matches = true},
        {.name = ".profile", .mask = "*.*", .matches = true},
        {.name = "a.b.c", .mask = "*.*", .matches = true},
        {.name = "README", .mask = "*", .matches = true},
        {.name = "x.tar.gz", .mask = "*", .matches = true},
        {.name = "report.txt", .mask = "REPORT.TXT", .matches = true},
        {.name = "Report.Txt", .mask = "report.txt", .matches = true},
        {.name = "report.txt", .mask = "REPORT.TX", .matches = false},
        {.name = "report.txt", .mask = "*.TXT", .matches = true},
        {.name = "report.txt2", .mask = "*.TXT", .matches = false},
        {.name = "a.b.txt", .mask = "*.txt", .matches = true},
        {.name = "README", .mask = "*.TXT", .matches = false},
        {.name = "FILE", .mask = "FILE.*", .matches = true},
        {.name = "FILE.ZIP", .mask = "file.*", .matches = true},
        {.name = "FILES", .mask = "FILE.*", .matches = false},
        {.name = "ab", .mask = "a?", .matches = true},
        {.name = "a", .mask = "a?", .matches = false},
        {.name = "abc", .mask = "a?", .matches = false},
        {.name = "DATA1.ZIP", .mask = "DATA?.ZIP", .matches = true},
        {.name = "data12.zip", .mask = "DATA?.ZIP", .matches = false},
        {.name = "aXbXc", .mask = "a*b*c", .matches = true},
        {.name = "aXbXd", .mask = "a*b*c", .matches = false},
        {.name = "abcabc", .mask = "*abc", .matches = true},
        {.name = "x", .mask = "**", .matches = true},
        {.name = "", .mask = "*", .matches = true},
        {.name = "x", .mask = "", .matches = false},
        {.name = "\xE9t\xE9", .mask = "\xC9T\xC9", .matches = false}, // only ASCII letters fold
        {.name = "[a]", .mask = "[A]", .matches = true},              // no character classes
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " ~ " + row.mask);
        EXPECT_EQ(MatchesMask(row.name, row.mask), row.matches);
    }
}

TEST(DosPaths, NamesCompareIgnoringAsciiCase) {
    EXPECT_TRUE(SameNameIgnoringCase("Report.TXT", "rEPORT.txt"));
    EXPECT_FALSE(SameNameIgnoringCase("report.txt", "report.txt "));
    // 0xE9 and 0xC9 differ by 0x20, just as 'a' and 'A' do, so folding by that bit alone would
    // wrongly make them equal.
    EXPECT_FALSE(SameNameIgnoringCase("\xE9", "\xC9"));
    EXPECT_FALSE(SameNameIgnoringCase("@", "`")); // differ by the case bit, but not letters
}

TEST(DosPaths, HostPathHelpers) {
    EXPECT_EQ(NormalHostPath("/"), "/");
    EXPECT_EQ(NormalHostPath("//srv//in/"), "/srv/in");
    EXPECT_EQ(NormalHostPath("/srv/./in/../out"), "/srv/out");
    // Climbing above the root stays at the root here, whereas ResolveDosPath answers error 3 for
    // the same attempt.
    EXPECT_EQ(NormalHostPath("/../.."), "/");
    // The root already ends in a slash, so joining must not add a second one and give "//srv".
    EXPECT_EQ(JoinHostPath("/", "srv"), "/srv");
    EXPECT_EQ(JoinHostPath("/srv", "in"), "/srv/in");
    EXPECT_EQ(DosPathOfHost("/"), "\\");
    EXPECT_EQ(DosPathOfHost("/srv/in"), "\\srv\\in");
}

// A real directory tree under /tmp, removed afterwards; drive Q maps to its root.
class DosPathsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The rows that expect error 15 for drive R need it unmapped, whatever the environment
        // held when the test program started.
        unsetenv("TVX_DRIVE_R");
        // The current host directory outlives the fixture object, so a test that moves it would
        // otherwise affect the next one.
        SavedDir = CurrentHostDir();
    }
    void TearDown() override {
        SetCurrentHostDir(SavedDir);
        unsetenv("TVX_DRIVE_R");
    }
    // An empty argument would leave a trailing slash after Root, so the tests use Root itself for
    // the top of the tree.
    std::string Host(const std::string& relative) const { return Root + "/" + relative; }
    void MakeDir(const std::string& relative) const {
        std::filesystem::create_directories(Host(relative));
    }
    // The temporary stream is closed at the end of the statement, so the one-byte file is complete
    // on return. The parent directory has to exist already, because opening a stream creates none.
    void MakeFile(const std::string& relative) const { std::ofstream(Host(relative)) << "x"; }
    DosError Resolve(std::string_view dosPath, PathUse use, std::string& hostPath) const {
        return ResolveDosPath(dosPath, use, hostPath);
    }

    // Members are initialised in the order they are declared, so Drive must stay above Root, which
    // reads its path.
    test::TempDrive Drive{"tvx-paths", 'Q'};
    std::string Root = Drive.Root();
    std::string SavedDir;
};

// "Box" and "BOX" have to be two separate directories, so this test needs a temporary directory on
// a case-sensitive file system.
TEST_F(DosPathsTest, ResolvesFilesAndDirectories) {
    MakeDir("Srv/In");
    MakeDir("Box");
    MakeDir("BOX");
    MakeFile("Srv/In/Report.Txt");
    MakeFile("plain");
    // Paths without a drive start here: "IN\..\..\PLAIN" goes from Srv to Srv/In, back to Srv, up
    // to the root of the tree and then to "plain". "Q:SRV\IN\NEW.TXT" still starts at the drive's
    // root, although no backslash follows the colon.
    SetCurrentHostDir(Host("Srv"));
    struct Row {
        const char* path;
        PathUse use;
        DosError error;
        const char* host; // relative to the tree, "" for its root
    };
    // For PathUse::File only the last name may be missing: "NEW.TXT" resolves with its spelling as
    // typed, but a missing directory before it gives 3, as does a plain file in a directory's
    // place. A file path that ends in a dot name, a backslash or a bare drive gives 5, and an
    // unmapped drive gives 15. The empty path gives 2 for a file and 3 for a directory.
    const Row rows[] = {
        {"Q:\\SRV\\IN\\REPORT.TXT", PathUse::File, 0, "Srv/In/Report.Txt"},
        {"q:/srv/in/report.txt", PathUse::File, 0, "Srv/In/Report.Txt"},
        {"Q:\\SRV\\\\IN\\\\REPORT.TXT", PathUse::File, 0, "Srv/In/Report.Txt"},
        {"Q:SRV\\IN\\NEW.TXT", PathUse::File, 0, "Srv/In/NEW.TXT"},
        {"IN\\REPORT.TXT", PathUse::File, 0, "Srv/In/Report.Txt"},
        {".\\IN\\.\\REPORT.TXT", PathUse::File, 0, "Srv/In/Report.Txt"},
        {"..\\SRV\\IN\\REPORT.TXT", PathUse::File, 0, "Srv/In/Report.Txt"},
        {"IN\\..\\..\\PLAIN", PathUse::File, 0, "plain"},
        {"Q:\\BOX", PathUse::Directory, 0, "BOX"},
        {"Q:\\Box", PathUse::Directory, 0, "Box"},
        {"Q:\\box", PathUse::Directory, 0, "BOX"}, // the first case-insensitive match
        {"Q:\\bOx\\", PathUse::Directory, 0, "BOX"},
        {"Q:", PathUse::Directory, 0, ""},
        {"Q:\\", PathUse::Directory, 0, ""},
        {"Q:\\SRV\\IN\\..\\..", PathUse::Directory, 0, ""},
        {"Q:\\..", PathUse::Directory, 3, nullptr},
        {"Q:..\\X", PathUse::File, 3, nullptr},
        {"Q:\\NOSUCH\\X", PathUse::File, 3, nullptr},
        {"Q:\\NOSUCH", PathUse::Directory, 3, nullptr},
        {"Q:\\PLAIN\\X", PathUse::File, 3, nullptr},
        {"Q:\\PLAIN", PathUse::Directory, 3, nullptr},
        {"R:\\X", PathUse::File, 15, nullptr},
        {"r:", PathUse::Directory, 15, nullptr},
        {"1:\\X", PathUse::File, 15, nullptr},
        {"Q:\\SRV\\.", PathUse::File, 5, nullptr},
        {"Q:\\SRV\\..", PathUse::File, 5, nullptr},
        {".", PathUse::File, 5, nullptr},
        {"Q:\\SRV\\", PathUse::File, 5, nullptr},
        {"Q:", PathUse::File, 5, nullptr},
        {"\\", PathUse::File, 5, nullptr},
        {"", PathUse::File, 2, nullptr},
        {"", PathUse::Directory, 3, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        // The starting text shows that a failed call empties the result instead of leaving the old
        // value in it.
        std::string hostPath = "untouched";
        EXPECT_EQ(Resolve(row.path, row.use, hostPath), row.error);
        if (row.host == nullptr) {
            EXPECT_EQ(hostPath, "");
        } else {
            EXPECT_EQ(hostPath, *row.host == '\0' ? Root : Host(row.host));
        }
    }
}

// A leading backslash without a drive means the host's own root, not the root of drive Q.
TEST_F(DosPathsTest, RootedPathsStartAtTheHostRoot) {
    MakeDir("Srv/In");
    MakeFile("Srv/In/Report.Txt");
    std::string hostPath;
    // DosPathOfHost turns Root into a rooted DOS path, so the lookup walks down from "/" through
    // the real directories before it folds the case of SRV and IN.
    ASSERT_EQ(Resolve(DosPathOfHost(Root) + "\\SRV\\IN\\REPORT.TXT", PathUse::File, hostPath), 0);
    EXPECT_EQ(hostPath, Host("Srv/In/Report.Txt"));
    ASSERT_EQ(Resolve("\\", PathUse::Directory, hostPath), 0);
    EXPECT_EQ(hostPath, "/");
    EXPECT_EQ(Resolve("\\..", PathUse::Directory, hostPath), 3);
}

TEST_F(DosPathsTest, DriveMappingsAreNormalised) {
    MakeDir("Sub");
    std::string hostPath;
    // The doubled slash and the "/./" must vanish from the result, and the lower-case 'r' below
    // must find the variable named with a capital R.
    ASSERT_EQ(setenv("TVX_DRIVE_R", (Root + "//Sub/./").c_str(), 1), 0);
    EXPECT_EQ(DriveRoot('r'), Host("Sub"));
    ASSERT_EQ(Resolve("R:\\..", PathUse::Directory, hostPath), 3); // never above the drive
    // A relative mapping is taken from the process working directory.
    char process[4096];
    ASSERT_NE(getcwd(process, sizeof process), nullptr);
    // The test never creates this directory, so DriveRoot has to name a mapping without requiring
    // that it exists.
    ASSERT_EQ(setenv("TVX_DRIVE_R", "some/dir", 1), 0);
    EXPECT_EQ(DriveRoot('R'), NormalHostPath(std::string(process) + "/some/dir"));
    ASSERT_EQ(setenv("TVX_DRIVE_R", "", 1), 0);
    // A variable set to nothing gives the same empty root as '?', which is no drive letter at all.
    EXPECT_EQ(DriveRoot('R'), "");
    EXPECT_EQ(DriveRoot('?'), "");
}

TEST_F(DosPathsTest, APathEndsAtItsFirstZeroByte) {
    MakeFile("plain");
    std::string hostPath;
    using namespace std::string_view_literals;
    // The sv suffix keeps the bytes behind the zero in the view. A plain literal would be measured
    // up to the zero, and the cut would never be tested.
    ASSERT_EQ(Resolve("Q:\\PLAIN\0\\MORE"sv, PathUse::File, hostPath), 0);
    EXPECT_EQ(hostPath, Host("plain"));
}

TEST_F(DosPathsTest, MatchEntryPrefersTheExactName) {
    MakeFile("Report.txt");
    MakeFile("report.TXT");
    MakeFile("REPORT.txt");
    EXPECT_EQ(MatchEntry(Root, "report.TXT"), "report.TXT");
    // No entry has exactly this spelling, and all three match when case is ignored. 'E' is 0x45
    // and 'e' is 0x65, so "REPORT.txt" sorts before "Report.txt" and "report.TXT", and the answer
    // does not depend on the order in which the host lists the directory.
    EXPECT_EQ(MatchEntry(Root, "REPORT.TXT"), "REPORT.txt"); // byte order: "REPORT" first
    // A name without a match comes back as given, which lets a new file keep the spelling it was
    // asked for. A directory that does not exist is treated the same way below.
    EXPECT_EQ(MatchEntry(Root, "NEW.TXT"), "NEW.TXT");
    EXPECT_EQ(MatchEntry(Host("nosuch"), "X"), "X");
}

} // namespace
} // namespace tvx
