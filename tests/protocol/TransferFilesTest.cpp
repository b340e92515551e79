// The file side of a transfer on real temporary directories: name lists and masks, block reads
// through the read-ahead window, received files, the write-behind buffer and whole-file checks.
#include "protocol/transfer_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "harness/memory_line.h"
#include "harness/temp_drive.h"
#include "platform/files/dos_files.h"
#include "port/serial_port.h"
#include "support/block_checks.h"
#include "support/errors.h"
#include "support/memory.h"

namespace tvx {
namespace {

using test::MemoryLine;
using test::ScopedInt14Driver;

// The codes the port's error handler saw, in full.
std::vector<ErrorCode>& HandledCodes() {
    // One list per thread, made on first use, because the handler gets no context argument through
    // which a test could pass its own. It outlives a test, so SetUp clears it, and tests clear it
    // again after steps whose codes they do not want to count.
    static thread_local std::vector<ErrorCode> codes;
    return codes;
}
void RecordCode(SerialPort& /*port*/, ErrorCode& code) {
    // The handler leaves the code as it came, so what a test later finds in LastError is the
    // library's own doing.
    HandledCodes().push_back(code);
}

// What the status hook saw at each call.
struct StatusSeen {
    std::string FilePath;
    std::int32_t FileSize;
    ErrorCode Error;
};
std::vector<StatusSeen>& StatusCalls() {
    static thread_local std::vector<StatusSeen> calls;
    return calls;
}
void RecordStatus(TransferProtocol& protocol, bool /*starting*/, bool /*ending*/) {
    // The values are copied during the call because they change afterwards: after a rename the
    // hook sees 9910 in LastError, while the test finds 0 once CreateTargetFile has returned.
    StatusCalls().push_back({protocol.FilePath, protocol.FileSize, LastError});
}

// The smallest engine: the base with a CRC-32 check, so that whole-file checks can be read.
class FileEngine final : public TransferProtocol {
  public:
    FileEngine(SerialPort& port, std::uint16_t options) : TransferProtocol(port, options) {}
    void CheckAdd(std::uint8_t byte) override {
        // CheckValue holds the raw CRC register, without the final inversion. Tests that compare
        // with a published CRC-32 therefore invert the result themselves.
        CheckValue = Crc32Step(byte, CheckValue);
        ++BytesChecked;
    }
    // Counts on across checks; a test that wants the bytes of one check sets it to 0 first.
    std::uint64_t BytesChecked = 0;
};

// Bytes that differ from block to block and from window to window, so that a block from the
// wrong offset shows.
std::string Pattern(std::size_t size) {
    std::string data(size, '\0');
    // Without the i / 256 term the bytes would repeat every 256 positions and a block from the
    // wrong offset could look right. With it, byte 256 is 1 and byte 8192 is 32, where byte 0 is
    // 0. The pattern repeats after 65536 bytes, more than the largest file made from it here.
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 131 + i / 256) & 0xFF);
    return data;
}

std::string Repeated(std::size_t count, char c) {
    return std::string(count, c);
}

std::size_t OpenDescriptors() {
    std::size_t count = 0;
    // Walking the directory takes a descriptor of its own, which is counted too. Counts are
    // compared with one another, so this extra one cancels out; the number alone is one too high.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

struct BlockRead {
    bool End;
    std::uint16_t Count;
    std::string Data; // the whole buffer, as large as asked
};

// A port on the in-memory line, an engine over it, and drive C: on a fresh directory that is
// also the current one.
class TransferFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A failed ASSERT ends SetUp and skips the test body, but TearDown still runs. It copes
        // with a half-finished fixture, because Engine and Port are then still null.
        ASSERT_FALSE(Drive.Root().empty());
        Port = SerialPort::Open(0, 4096, 4096);
        ASSERT_NE(Port, nullptr) << "LastError " << LastError;
        Port->InstallErrorHandler(RecordCode);
        MakeEngine(0);
        HandledCodes().clear();
        StatusCalls().clear();
        // Taken last, so that whatever the port, the engine and the drive hold open belongs to the
        // baseline and ExpectNothingHeld measures just the files of the test.
        DescriptorsAtStart = OpenDescriptors();
    }
    void TearDown() override {
        // Switched off first, so that a failure left armed by a test that stopped early cannot hit
        // the cleanup or the next test.
        FailMemoryRequest(0);
        // The engine was built on a reference to the port, so it has to go before the port is
        // deleted.
        Engine.reset();
        delete Port;
        // The fill byte is shared by the whole program; tests that set 0xEE would otherwise change
        // what later tests see.
        BlockFillChar = 0x1A;
    }

    void MakeEngine(std::uint16_t options) {
        // The options go in through the constructor, so other options mean a new engine. The old
        // one is destroyed after the new one is built, and with it go its name list, mask,
        // directory and hooks. That is why the status hook is set again here.
        Engine = std::make_unique<FileEngine>(*Port, options);
        Engine->SetStatusHook(RecordStatus);
    }

    // Takes host names with forward slashes: the DOS path C:\IN\A.TXT is Host("IN/A.TXT").
    std::string Host(const std::string& relative) const { return Drive.Root() + "/" + relative; }
    void MakeDir(const std::string& relative) const {
        std::filesystem::create_directories(Host(relative));
    }
    void MakeFile(const std::string& relative, const std::string& contents) const {
        // The temporary stream closes at the end of the statement, so the contents are on the disk
        // on return. An existing file is emptied and rewritten in place, so a handle already open
        // on it sees the new contents.
        std::ofstream(Host(relative), std::ios::binary) << contents;
    }
    std::string Contents(const std::string& relative) const {
        // A missing file gives the same empty text as an empty one; where the difference matters a
        // test must ask Exists or list the directory.
        std::ifstream in(Host(relative), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool Exists(const std::string& relative) const {
        return std::filesystem::exists(Host(relative));
    }
    std::size_t EntriesInRoot() const {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(Drive.Root()))
            ++count;
        return count;
    }

    BlockRead ReadAt(std::int32_t position, std::uint16_t count) {
        Engine->FilePos = position;
        std::string buffer(count, '\0');
        // The count goes in as the block size and comes back as the number of real data bytes. The
        // whole buffer is returned all the same, so that tests can also check the fill bytes after
        // the data.
        std::uint16_t got = count;
        bool end = Engine->ReadFileBlock(reinterpret_cast<std::uint8_t*>(buffer.data()), got);
        return {end, got, buffer};
    }
    // Places the bytes at `position` as an engine does: set FilePos, write, advance it.
    bool WriteAt(std::int32_t position, const std::string& data) {
        Engine->FilePos = position;
        bool failed = Engine->WriteFileBlock(reinterpret_cast<const std::uint8_t*>(data.data()),
                                             static_cast<std::uint16_t>(data.size()));
        // FilePos moves on success alone, so after a failed write it still names the block that
        // was not taken. The 16-bit count above limits one write to 65535 bytes.
        if (!failed)
            Engine->FilePos += static_cast<std::int32_t>(data.size());
        return failed;
    }
    // Drives the source side directly, without a transfer around it. A failed ASSERT in here ends
    // this helper but not the test that called it.
    void OpenToSend(const std::string& path) {
        Engine->FilePath = path;
        Engine->OpenSourceFile();
        ASSERT_EQ(LastError, 0);
        ASSERT_TRUE(Engine->FileIsOpen);
    }
    void CreateToReceive(const std::string& path) {
        Engine->FilePath = path;
        // Action 2 overwrites, so tests that run many rows over the same OUT.DAT start each row
        // with an empty file.
        Engine->SetExistingFileAction(2);
        Engine->CreateTargetFile();
        ASSERT_EQ(LastError, 0);
        ASSERT_TRUE(Engine->FileIsOpen);
    }
    // Nothing of a file kept by the object, and no descriptor more than at the start.
    void ExpectNothingHeld() const {
        EXPECT_FALSE(Engine->FileIsOpen);
        EXPECT_EQ(Engine->DiskBuffer, nullptr);
        EXPECT_EQ(Engine->DataFile, NoFileHandle);
        // The field checks alone would pass if the object forgot a handle without closing it;
        // comparing the descriptor count catches that leak.
        EXPECT_EQ(OpenDescriptors(), DescriptorsAtStart);
    }

    // First, so that it goes last: the files are closed before the drive is removed.
    test::TempDrive Drive{"tvx-files"};
    MemoryLine Line;
    // Declared after Line because it is built on Line.A(). Members go in reverse order, so the
    // driver is removed before the line it points to, and both are still there when TearDown
    // deletes the port.
    ScopedInt14Driver Driver{Line.A()};
    SerialPort* Port = nullptr;
    std::unique_ptr<FileEngine> Engine;
    std::size_t DescriptorsAtStart = 0;
};

// --- Name lists ---------------------------------------------------------------------------

// The list's bytes up to and including its first 0.
std::string ListText(const NameList& list) {
    const auto* bytes = reinterpret_cast<const char*>(list.Bytes);
    // The text is built from the full capacity because a list may lack its end marker; then all of
    // it is returned. The 0 is kept in the result, so the expected texts are written with the s
    // suffix, which does not stop at an embedded 0.
    std::string text(bytes, list.Capacity);
    std::size_t end = text.find('\0');
    return end == std::string::npos ? text : text.substr(0, end + 1);
}
// Every byte after the first 0 is 0, as in a list just made.
bool RestIsZero(const NameList& list) {
    std::string text(reinterpret_cast<const char*>(list.Bytes), list.Capacity);
    std::size_t end = text.find('\0');
    // False for a list without any 0. Otherwise it finds bytes that a refused append might have
    // left behind the end marker.
    return end != std::string::npos && text.find_first_not_of('\0', end) == std::string::npos;
}

TEST(NameLists, AppendNameStoresEntriesWholeUpToTheCapacity) {
    using namespace std::string_literals;
    struct Row {
        const char* name;
        std::uint16_t capacity;
        std::vector<std::string> names;
        ErrorCode error; // after the last append
        std::string bytes;
    };
    // The capacity includes the end marker: "ABCD;EFGH" is nine bytes plus the 0 and just fits in
    // 10, while "ABCD;EFGHI" needs 11 and is refused whole with 10008. An empty name adds nothing
    // but its separator, and an empty list has no separator yet, so there it leaves no trace.
    const Row rows[] = {
        {.name = "two names", .capacity = 500, .names = {"A", "B"}, .error = 0, .bytes = "A;B\0"s},
        {.name = "an empty name after a name makes an empty entry",
         .capacity = 500,
         .names = {"A", "", "B"},
         .error = 0,
         .bytes = "A;;B\0"s},
        {.name = "an empty name on an empty list adds nothing",
         .capacity = 500,
         .names = {"", "B"},
         .error = 0,
         .bytes = "B\0"s},
        {.name = "a name of 100 characters is kept whole",
         .capacity = 500,
         .names = {Repeated(100, 'L')},
         .error = 0,
         .bytes = Repeated(100, 'L') + "\0"s},
        {.name = "a name beyond a string's 255 characters keeps 255",
         .capacity = 500,
         .names = {Repeated(300, 'M')},
         .error = 0,
         .bytes = Repeated(255, 'M') + "\0"s},
        {.name = "a name that just fits",
         .capacity = 10,
         .names = {"ABCD", "EFGH"},
         .error = 0,
         .bytes = "ABCD;EFGH\0"s},
        {.name = "a name one byte too long leaves the list as it was",
         .capacity = 10,
         .names = {"ABCD", "EFGHI"},
         .error = 10008,
         .bytes = "ABCD\0"s},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NameList list;
        CreateNameList(list, row.capacity);
        ASSERT_EQ(LastError, 0);
        for (const std::string& name : row.names)
            AppendName(list, name);
        EXPECT_EQ(LastError, row.error);
        EXPECT_EQ(ListText(list), row.bytes);
        EXPECT_TRUE(RestIsZero(list));
        ReleaseNameList(list, row.capacity);
        EXPECT_EQ(list.Bytes, nullptr);
    }
}

TEST(NameLists, AppendNameNeedsTheEndMarker) {
    NameList list;
    CreateNameList(list, 16);
    // No byte is 0, so the search for the end has to stop at the capacity. The append reports 8909
    // and must not write, as there is no known place to write to.
    std::memset(list.Bytes, 'X', 16);
    AppendName(list, "A");
    EXPECT_EQ(LastError, 8909);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(list.Bytes), 16), Repeated(16, 'X'));
    ReleaseNameList(list, 16);

    // A list that was never created reports the same code as a damaged one.
    NameList none;
    AppendName(none, "A");
    EXPECT_EQ(LastError, 8909);
}

TEST(NameLists, CreateNameListWithoutMemoryYieldsNoList) {
    // Makes the first memory request from here on fail; the argument 0 switches this off again.
    FailMemoryRequest(1);
    NameList list;
    CreateNameList(list, 500);
    FailMemoryRequest(0);
    EXPECT_EQ(LastError, 8);
    EXPECT_EQ(list.Bytes, nullptr);
    // The capacity is cleared along with the pointer, so the failed list is as good as one never
    // made and the append below refuses it.
    EXPECT_EQ(list.Capacity, 0);
    AppendName(list, "A");
    EXPECT_EQ(LastError, 8909);
}

TEST_F(TransferFilesTest, NextFromListWalksTheEntriesAndStartsAgainForEverySend) {
    using namespace std::string_literals;
    struct Row {
        const char* name;
        std::uint16_t capacity;
        std::string bytes; // from the start of the list; the rest is 0
        std::vector<std::string> entries;
        ErrorCode endError;
    };
    // An entry and its end must lie within 256 positions. 255 characters plus the separator or the
    // 0 just fit; 256 characters do not. In the last row 2 + 98 bytes fill the capacity of 100, so
    // there is no 0 at all. In both faulty lists the good entry before the fault is still
    // delivered.
    const Row rows[] = {
        {.name = "two names",
         .capacity = 500,
         .bytes = "A;B"s,
         .entries = {"A", "B"},
         .endError = 0},
        {.name = "an empty entry",
         .capacity = 500,
         .bytes = "A;;B"s,
         .entries = {"A", "", "B"},
         .endError = 0},
        {.name = "an empty last entry",
         .capacity = 500,
         .bytes = "A;"s,
         .entries = {"A", ""},
         .endError = 0},
        {.name = "an empty list", .capacity = 500, .bytes = ""s, .entries = {}, .endError = 0},
        {.name = "entries of 255 characters",
         .capacity = 600,
         .bytes = Repeated(255, 'L') + ";" + Repeated(255, 'M'),
         .entries = {Repeated(255, 'L'), Repeated(255, 'M')},
         .endError = 0},
        {.name = "no end marker within 256 positions",
         .capacity = 600,
         .bytes = "A;" + Repeated(256, 'X'),
         .entries = {"A"},
         .endError = 8909},
        {.name = "no end marker before the end of the list",
         .capacity = 100,
         .bytes = "A;" + Repeated(98, 'X'),
         .entries = {"A"},
         .endError = 8909},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NameList list;
        CreateNameList(list, row.capacity);
        std::memcpy(list.Bytes, row.bytes.data(), row.bytes.size());
        Engine->SetNameList(&list);
        Engine->SetNextFileHook(NextFromList);
        HandledCodes().clear();
        // Two rounds on the same list: BeginSendBase has to put the walk back to the first entry,
        // also after a round that ended with an error.
        for (int send = 0; send < 2; ++send) {
            Engine->BeginSendBase();
            std::vector<std::string> names;
            std::string name = "stale";
            // The size check stops a walk that would never end: after one name too many the loop
            // gives up and the comparison below fails, instead of the test hanging.
            while (Engine->NextFile(name) && names.size() <= row.entries.size())
                names.push_back(name);
            EXPECT_EQ(names, row.entries);
            // The call that finds no further entry also empties the name, so the initial "stale"
            // must not survive even when the list is empty.
            EXPECT_EQ(name, "");
            EXPECT_EQ(LastError, row.endError);
        }
        std::vector<ErrorCode> wanted;
        if (row.endError != 0)
            wanted = {row.endError, row.endError};
        // Each of the two rounds reports its fault once; a regular end of the list reports
        // nothing.
        EXPECT_EQ(HandledCodes(), wanted);
        ReleaseNameList(list, row.capacity);
    }
}

// --- Wildcard masks -----------------------------------------------------------------------

TEST_F(TransferFilesTest, NextFromMaskFindsFilesInNameOrder) {
    // B is made before A so that name order differs from the order of creation, and D.TXT is a
    // directory whose name matches *.TXT and must still not be delivered.
    MakeDir("SRC");
    MakeFile("SRC/B.TXT", "b");
    MakeFile("SRC/A.TXT", "a");
    MakeFile("SRC/C.DAT", "c");
    MakeDir("SRC/D.TXT");
    struct Row {
        const char* name;
        std::string mask;
        std::vector<std::string> names;
        ErrorCode endError;
    };
    // A found name is the directory part of the mask as written plus the file name, so SRC\?.DAT
    // gives SRC\C.DAT with no drive added. A missing directory (9905) is told apart from a
    // directory without a match (9906).
    const Row rows[] = {
        {.name = "no mask", .mask = "", .names = {}, .endError = 9916},
        {.name = "nothing matches", .mask = "C:\\SRC\\*.ZIP", .names = {}, .endError = 9906},
        {.name = "no such directory", .mask = "C:\\NODIR\\*.*", .names = {}, .endError = 9905},
        {.name = "files, not directories",
         .mask = "C:\\SRC\\*.TXT",
         .names = {"C:\\SRC\\A.TXT", "C:\\SRC\\B.TXT"},
         .endError = 0},
        {.name = "a relative mask", .mask = "SRC\\?.DAT", .names = {"SRC\\C.DAT"}, .endError = 0},
        {.name = "a rooted mask",
         .mask = "\\" + Drive.Root().substr(1) + "\\SRC\\A*",
         .names = {"\\" + Drive.Root().substr(1) + "\\SRC\\A.TXT"},
         .endError = 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // No next-file hook is set in this test: it relies on a new engine taking its names from
        // the mask.
        Engine->SetFileMask(row.mask);
        for (int send = 0; send < 2; ++send) {
            Engine->BeginSendBase();
            std::vector<std::string> names;
            std::string name;
            while (Engine->NextFile(name) && names.size() <= row.names.size())
                names.push_back(name);
            EXPECT_EQ(names, row.names);
            // Checked before the extra NextFile call below, which might set LastError again.
            EXPECT_EQ(LastError, row.endError);
            // The end of the matches stays the end.
            EXPECT_FALSE(Engine->NextFile(name));
        }
    }
}

// --- Names of received files --------------------------------------------------------------

TEST_F(TransferFilesTest, TargetDirAndReceiveName) {
    struct Row {
        const char* name;
        std::string dir;
        bool accepted;
        std::string receiveName;
        std::string path;
    };
    // The limit is 67 characters: "C:\" and 64 more are taken, 65 more are refused. A backslash is
    // put between directory and name unless the directory is empty or ends in a backslash or a
    // colon. The directory is upper-cased, while the received name keeps its case.
    const Row rows[] = {
        {.name = "a directory, upper-cased",
         .dir = "c:\\in",
         .accepted = true,
         .receiveName = "report.txt",
         .path = "C:\\IN\\report.txt"},
        {.name = "a directory with its backslash",
         .dir = "C:\\IN\\",
         .accepted = true,
         .receiveName = "REPORT.TXT",
         .path = "C:\\IN\\REPORT.TXT"},
        {.name = "a drive",
         .dir = "c:",
         .accepted = true,
         .receiveName = "R.TXT",
         .path = "C:R.TXT"},
        {.name = "none", .dir = "", .accepted = true, .receiveName = "R.TXT", .path = "R.TXT"},
        {.name = "67 characters",
         .dir = "C:\\" + Repeated(64, 'd'),
         .accepted = true,
         .receiveName = "R.TXT",
         .path = "C:\\" + Repeated(64, 'D') + "\\R.TXT"},
        {.name = "68 characters are refused, the old directory stays",
         .dir = "C:\\" + Repeated(65, 'd'),
         .accepted = false,
         .receiveName = "R.TXT",
         .path = "C:\\OLD\\R.TXT"},
        {.name = "a long name is joined whole",
         .dir = "C:\\IN",
         .accepted = true,
         .receiveName = Repeated(90, 'N'),
         .path = "C:\\IN\\" + Repeated(90, 'N')},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row starts from C:\OLD, so a refused directory shows as the old one staying in
        // place, and an accepted empty one shows as the old one gone.
        ASSERT_TRUE(Engine->SetTargetDir("C:\\OLD"));
        EXPECT_EQ(Engine->SetTargetDir(row.dir), row.accepted);
        Engine->SetReceiveName(row.receiveName);
        EXPECT_EQ(Engine->GetFilePath(), row.path);
    }
}

// Every place that used to cut a name to 79 characters keeps it whole, and every place that
// opens one refuses it: a cut name here would denote the other file.
TEST_F(TransferFilesTest, OverlongPathsAreRefusedNeverCut) {
    const std::string cut = "C:\\" + Repeated(76, 'D'); // 79 characters
    const std::string whole = cut + "X.TXT";            // 84 characters
    // On the disk the first name is exactly what the long path would become if cut to 79
    // characters. Any place that cut it would find a real file and use it without an error, which
    // the contents checked at the end would reveal.
    MakeFile(Repeated(76, 'D'), "the other file");
    MakeFile(Repeated(76, 'D') + "X.TXT", "the long one");
    ASSERT_EQ(cut.size(), MaxFilePath);

    NameList list;
    CreateNameList(list, 500);
    AppendName(list, whole);
    Engine->SetNameList(&list);
    Engine->SetNextFileHook(NextFromList);
    Engine->BeginSendBase();
    std::string name;
    EXPECT_TRUE(Engine->NextFile(name));
    EXPECT_EQ(name, whole);
    // The engine still holds a pointer to this list. That does no harm because the hook is changed
    // to NextFromMask before the next name is asked for.
    ReleaseNameList(list, 500);

    // The mask matches just the longer file, as the other name ends in D.
    Engine->SetFileMask("C:\\D*X.TXT");
    Engine->SetNextFileHook(NextFromMask);
    Engine->BeginSendBase();
    EXPECT_TRUE(Engine->NextFile(name));
    EXPECT_EQ(name, whole);

    ASSERT_TRUE(Engine->SetTargetDir("C:\\"));
    Engine->SetReceiveName(Repeated(76, 'D') + "X.TXT");
    EXPECT_EQ(Engine->GetFilePath(), whole);

    HandledCodes().clear();
    // Opens the path that SetReceiveName has just built; nothing sets FilePath in between.
    Engine->OpenSourceFile();
    EXPECT_EQ(LastError, 3);
    ExpectNothingHeld();

    Engine->SetExistingFileAction(2);
    Engine->CreateTargetFile();
    EXPECT_EQ(LastError, 3);
    ExpectNothingHeld();

    // A value no check would give by chance: a check that cannot open its file has to hand back
    // the old CheckValue unchanged.
    Engine->CheckValue = 0x12345678;
    EXPECT_EQ(Engine->FileCheckValue(whole, 0), 0x12345678u);
    EXPECT_EQ(LastError, 3); // the soft code, reduced in a transfer
    EXPECT_EQ(Engine->BytesChecked, 0u);
    // Both opens report 3 as it is, while the check reports 10003. LastError drops the 10000
    // because BeginSendBase has put the port into a transfer; outside one the full code stays.
    EXPECT_EQ(HandledCodes(), (std::vector<ErrorCode>{3, 3, 10003}));

    EXPECT_EQ(Contents(Repeated(76, 'D')), "the other file");
    EXPECT_EQ(Contents(Repeated(76, 'D') + "X.TXT"), "the long one");
    // Still two entries, so the refused CreateTargetFile has not made a file under a shortened
    // name either.
    EXPECT_EQ(EntriesInRoot(), 2u);
    ExpectNothingHeld();
}

// --- Sending: the read-ahead window ---------------------------------------------------------

TEST_F(TransferFilesTest, OpenSourceFileRefusals) {
    MakeDir("SRC");
    struct Row {
        const char* name;
        std::string path;
        ErrorCode error;
    };
    // An empty name counts as a file not found, and a directory as access denied (5), not as a
    // missing file.
    const Row rows[] = {
        {.name = "no name", .path = "", .error = 2},
        {.name = "no such file", .path = "C:\\NONE.TXT", .error = 2},
        {.name = "no such directory", .path = "C:\\NODIR\\A.TXT", .error = 3},
        {.name = "a directory", .path = "C:\\SRC", .error = 5},
        {.name = "an unmapped drive", .path = "Q:\\A.TXT", .error = 15},
    };
    // Drive letters are mapped through environment variables, so one set outside the test would
    // turn the last row into another error.
    unsetenv("TVX_DRIVE_Q");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Engine->FilePath = row.path;
        Engine->OpenSourceFile();
        EXPECT_EQ(LastError, row.error);
        ExpectNothingHeld();
    }
}

TEST_F(TransferFilesTest, OpenSourceFileTakesSizeAndDateAndShowsThem) {
    MakeFile("SEND.DAT", Pattern(300));
    // UTIME_OMIT leaves the access time alone. The modification time is an even second, so packing
    // it into two-second steps loses nothing.
    const struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                                      {.tv_sec = 1700000000, .tv_nsec = 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Host("SEND.DAT").c_str(), times, 0), 0);
    // The lower-case path has to find SEND.DAT: names are matched without regard to case.
    OpenToSend("C:\\send.dat");
    EXPECT_EQ(Engine->FileSize, 300);
    EXPECT_EQ(Engine->BytesLeft, 300);
    EXPECT_EQ(Engine->FileDate, PackUnixTime(1700000000));
    ASSERT_EQ(StatusCalls().size(), 1u);
    EXPECT_EQ(StatusCalls()[0].FileSize, 300);

    // Open again while open: a batch engine may have opened it already.
    Engine->FilePath = "C:\\NONE.TXT";
    Engine->OpenSourceFile();
    EXPECT_EQ(LastError, 0);
    EXPECT_TRUE(Engine->FileIsOpen);
    EXPECT_EQ(Engine->FileSize, 300);

    Engine->CloseSourceFile();
    ExpectNothingHeld();
    // A second close is harmless, so an engine may close on every way out without asking whether
    // the file is still open.
    Engine->CloseSourceFile();
    ExpectNothingHeld();
}

TEST_F(TransferFilesTest, ReadFileBlockReadsWholeFilesBlockByBlock) {
    BlockFillChar = 0xEE; // the program-wide fill, not a constant
    struct Row {
        std::int32_t size;
        std::uint16_t block;
        std::uint16_t lastCount; // of the block that ends the file
    };
    // The end shows when the 8192-byte window cannot be filled. A file of 256 bytes leaves it
    // short, so its second block is full and is already marked as the last. A file of 8192 bytes
    // fills it exactly, so another read is needed and that one has no data. For 30000 bytes, three
    // blocks of 8192 leave 5424.
    const Row rows[] = {
        {.size = 300, .block = 128, .lastCount = 44},
        {.size = 256, .block = 128, .lastCount = 128},
        {.size = 0, .block = 128, .lastCount = 0},
        {.size = 20000, .block = 1000, .lastCount = 1000},
        {.size = 20000, .block = 1024, .lastCount = 544},
        // A full window does not show the end: the next block does.
        {.size = 8192, .block = 8192, .lastCount = 0},
        {.size = 30000, .block = 8192, .lastCount = 5424},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.size << " bytes in blocks of " << row.block);
        const std::string data = Pattern(row.size);
        MakeFile("SEND.DAT", data);
        OpenToSend("SEND.DAT");
        std::string sent;
        BlockRead read;
        do {
            // The next position is the number of bytes received so far, as an engine would advance
            // it.
            read = ReadAt(static_cast<std::int32_t>(sent.size()), row.block);
            ASSERT_EQ(LastError, 0);
            ASSERT_LE(read.Count, row.block);
            sent += read.Data.substr(0, read.Count);
            // The rest of a short block must hold the fill byte: the last block of 300 bytes has
            // 44 data bytes and 84 of fill. The buffer started as zeros, so an untouched tail
            // would show.
            ASSERT_EQ(read.Data.substr(read.Count), Repeated(row.block - read.Count, '\xEE'));
        } while (!read.End && sent.size() <= data.size());
        EXPECT_EQ(read.Count, row.lastCount);
        EXPECT_EQ(sent, data);
        // Past the block that held the end nothing is data.
        read = ReadAt(row.size, row.block);
        EXPECT_TRUE(read.End);
        EXPECT_EQ(read.Count, 0);
        Engine->CloseSourceFile();
    }
    ExpectNothingHeld();
}

TEST_F(TransferFilesTest, ReadFileBlockPastTheEndGivesNoData) {
    BlockFillChar = 0xEE;
    struct Position {
        std::int32_t at;
        std::uint16_t count;
    };
    struct Row {
        const char* name;
        std::int32_t size;
        std::vector<Position> before; // reads inside the data, each a whole block
        Position read;
        std::uint16_t count; // real data bytes of that read
    };
    // The count covers real data alone, so reading 8192 bytes at 200 of a 300-byte file gives 100,
    // and at 8320 of 9000 gives 680. Near LargestFileSize, position plus block size passes the
    // limit, so the comparison with the end must not overflow. A negative position is treated as
    // being past the end.
    const Row rows[] = {
        {.name = "at the end of whole blocks",
         .size = 256,
         .before = {{0, 128}},
         .read = {256, 128},
         .count = 0},
        {.name = "past the end, inside the window",
         .size = 300,
         .before = {{0, 128}},
         .read = {1000, 128},
         .count = 0},
        {.name = "past the end, beyond the window",
         .size = 300,
         .before = {{0, 128}},
         .read = {100000, 128},
         .count = 0},
        {.name = "past the end on the first read",
         .size = 300,
         .before = {},
         .read = {5000, 128},
         .count = 0},
        {.name = "at the largest position",
         .size = 300,
         .before = {{0, 128}},
         .read = {LargestFileSize - 10, 128},
         .count = 0},
        {.name = "a negative position", .size = 300, .before = {}, .read = {-5, 128}, .count = 0},
        {.name = "a larger block over the end keeps no fill bytes as data",
         .size = 300,
         .before = {{0, 128}},
         .read = {200, 8192},
         .count = 100},
        {.name = "a larger block over an end found in a later window",
         .size = 9000,
         .before = {{8192, 128}},
         .read = {8320, 8192},
         .count = 680},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string data = Pattern(row.size);
        MakeFile("SEND.DAT", data);
        OpenToSend("SEND.DAT");
        for (const Position& p : row.before) {
            // These reads fill the window first, and they must not show the end, since the read
            // under test is to find it.
            BlockRead read = ReadAt(p.at, p.count);
            EXPECT_FALSE(read.End);
            EXPECT_EQ(read.Data, data.substr(p.at, p.count));
        }
        BlockRead read = ReadAt(row.read.at, row.read.count);
        EXPECT_TRUE(read.End);
        EXPECT_EQ(LastError, 0);
        ASSERT_EQ(read.Count, row.count);
        if (row.count > 0) {
            EXPECT_EQ(read.Data.substr(0, row.count), data.substr(row.read.at, row.count));
        }
        EXPECT_EQ(read.Data.substr(row.count), Repeated(row.read.count - row.count, '\xEE'));
        // The window is still sound.
        read = ReadAt(0, 128);
        EXPECT_FALSE(read.End);
        EXPECT_EQ(read.Data, data.substr(0, 128));
        Engine->CloseSourceFile();
    }
}

TEST_F(TransferFilesTest, ReadFileBlockResendsFromTheWindowAndRefillsAfterAJumpBack) {
    const std::string data = Pattern(20000);
    MakeFile("SEND.DAT", data);
    OpenToSend("SEND.DAT");
    // The first read fills the window from position 3000 on.
    EXPECT_EQ(ReadAt(3000, 1000).Data, data.substr(3000, 1000));
    // From here on the disk says otherwise: what comes from the window is what was read.
    MakeFile("SEND.DAT", Repeated(20000, 'Q'));
    struct Step {
        const char* name;
        std::int32_t at;
        std::string wanted;
    };
    // Pattern bytes come from the window and Q bytes from the disk. Position 4000 lies inside the
    // window. Position 1000 lies before its start, so it must be refilled; a window that began at
    // 0 would still give the old pattern there.
    const Step steps[] = {
        {.name = "a resend at the same position", .at = 3000, .wanted = data.substr(3000, 1000)},
        {.name = "on inside the window", .at = 4000, .wanted = data.substr(4000, 1000)},
        {.name = "a jump back reads the disk", .at = 1000, .wanted = Repeated(1000, 'Q')},
        {.name = "a jump forward past the window", .at = 15000, .wanted = Repeated(1000, 'Q')},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        BlockRead read = ReadAt(step.at, 1000);
        EXPECT_FALSE(read.End);
        EXPECT_EQ(read.Count, 1000);
        EXPECT_EQ(read.Data, step.wanted);
    }
}

TEST_F(TransferFilesTest, ReadFileBlockReportsADiskErrorAndReadsAfreshOnTheRetry) {
    const std::string data = Pattern(20000);
    MakeFile("SEND.DAT", data);
    OpenToSend("SEND.DAT");
    EXPECT_EQ(ReadAt(0, 1000).Data, data.substr(0, 1000));
    // The handle turns into one on a directory: the next refill's read fails.
    const int file = dup(Engine->DataFile);
    const int directory = open(Drive.Root().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(file, 0);
    ASSERT_GE(directory, 0);
    ASSERT_GE(dup2(directory, Engine->DataFile), 0);
    // The window from the first read ends at byte 8191, so a block from 8000 to 8999 cannot come
    // from it and forces a refill.
    BlockRead read = ReadAt(8000, 1000);
    // A disk error looks like the end of the file, with the end flag set and no data. A caller has
    // to look at LastError to tell the two apart.
    EXPECT_TRUE(read.End);
    EXPECT_EQ(read.Count, 0);
    EXPECT_NE(LastError, 0);
    EXPECT_EQ(HandledCodes(), std::vector<ErrorCode>{LastError});

    ASSERT_GE(dup2(file, Engine->DataFile), 0);
    // Both extra descriptors must be closed here, or the count in ExpectNothingHeld would be off.
    close(directory);
    close(file);
    // The failed refill must not have marked the window as holding this range, or the retry would
    // deliver stale bytes without touching the disk.
    read = ReadAt(8000, 1000);
    EXPECT_FALSE(read.End);
    EXPECT_EQ(read.Data, data.substr(8000, 1000));
    Engine->CloseSourceFile();
    ExpectNothingHeld();
}

TEST_F(TransferFilesTest, ReadFileBlockWithoutAnOpenFile) {
    // Again the end flag is set together with an error, so a loop that reads until the end stops
    // even when no file was opened.
    BlockRead read = ReadAt(0, 128);
    EXPECT_TRUE(read.End);
    EXPECT_EQ(read.Count, 0);
    EXPECT_EQ(LastError, 103);
}

// --- Receiving: existing files ----------------------------------------------------------------

TEST_F(TransferFilesTest, CreateTargetFileRenamesRefusesOrOverwrites) {
    using Listing = std::map<std::string, std::string>; // name -> contents
    struct Row {
        const char* name;
        Listing existing; // in C:\IN
        std::string file; // the incoming name, in C:\IN
        std::uint8_t action;
        std::vector<ErrorCode> handled;
        ErrorCode error; // LastError afterwards
        std::string path;
        Listing after;
    };
    // Renaming puts $ in place of the first character. It fails with 9911 when that name is taken
    // too, or when nothing stands before the dot; the old file stays untouched either way. The
    // handler sees the codes with 10000 added, while LastError holds the reduced one. A rename is
    // a mere warning: the handler gets 19910 and LastError ends at 0.
    const Row rows[] = {
        {.name = "rename",
         .existing = {{"REPORT.TXT", "old"}},
         .file = "REPORT.TXT",
         .action = ExistingRename,
         .handled = {19910},
         .error = 0,
         .path = "C:\\IN\\$EPORT.TXT",
         .after = {{"REPORT.TXT", "old"}, {"$EPORT.TXT", ""}}},
        {.name = "rename, with the renamed copy there already",
         .existing = {{"REPORT.TXT", "old"}, {"$EPORT.TXT", "first"}},
         .file = "REPORT.TXT",
         .action = ExistingRename,
         .handled = {19911},
         .error = 9911,
         .path = "C:\\IN\\REPORT.TXT",
         .after = {{"REPORT.TXT", "old"}, {"$EPORT.TXT", "first"}}},
        {.name = "rename, without a name before the extension",
         .existing = {{".PROFILE", "old"}},
         .file = ".PROFILE",
         .action = ExistingRename,
         .handled = {19911},
         .error = 9911,
         .path = "C:\\IN\\.PROFILE",
         .after = {{".PROFILE", "old"}}},
        {.name = "rename, a name without an extension",
         .existing = {{"README", "old"}},
         .file = "README",
         .action = ExistingRename,
         .handled = {19910},
         .error = 0,
         .path = "C:\\IN\\$EADME",
         .after = {{"README", "old"}, {"$EADME", ""}}},
        {.name = "fail",
         .existing = {{"REPORT.TXT", "old"}},
         .file = "REPORT.TXT",
         .action = ExistingFail,
         .handled = {19911},
         .error = 9911,
         .path = "C:\\IN\\REPORT.TXT",
         .after = {{"REPORT.TXT", "old"}}},
        {.name = "overwrite",
         .existing = {{"REPORT.TXT", "old"}},
         .file = "REPORT.TXT",
         .action = 2,
         .handled = {},
         .error = 0,
         .path = "C:\\IN\\REPORT.TXT",
         .after = {{"REPORT.TXT", ""}}},
        {.name = "a new file, whatever the action",
         .existing = {},
         .file = "REPORT.TXT",
         .action = ExistingFail,
         .handled = {},
         .error = 0,
         .path = "C:\\IN\\REPORT.TXT",
         .after = {{"REPORT.TXT", ""}}},
        {.name = "no such directory",
         .existing = {},
         .file = "NODIR\\REPORT.TXT",
         .action = ExistingRename,
         .handled = {3},
         .error = 3,
         .path = "C:\\IN\\NODIR\\REPORT.TXT",
         .after = {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The renamed copy from one row would make the next rename fail, so the directory is made
        // anew.
        std::filesystem::remove_all(Host("IN"));
        MakeDir("IN");
        for (const auto& [name, contents] : row.existing)
            MakeFile("IN/" + name, contents);
        // In a transfer, as the engines run it: soft codes reach the handler in full.
        Engine->BeginReceiveBase();
        Engine->SetExistingFileAction(row.action);
        ASSERT_TRUE(Engine->SetTargetDir("C:\\IN"));
        Engine->SetReceiveName(row.file);
        // Cleared after the preparation, so that the lists hold what CreateTargetFile alone has
        // caused.
        HandledCodes().clear();
        StatusCalls().clear();
        Engine->CreateTargetFile();
        EXPECT_EQ(HandledCodes(), row.handled);
        EXPECT_EQ(LastError, row.error);
        EXPECT_EQ(Engine->GetFilePath(), row.path);
        EXPECT_EQ(Engine->FileIsOpen, row.error == 0);
        if (row.error == 0) {
            // The display showed the final name and the warning before the code was cleared.
            ASSERT_EQ(StatusCalls().size(), 1u);
            EXPECT_EQ(StatusCalls()[0].FilePath, row.path);
            EXPECT_EQ(StatusCalls()[0].Error, row.handled.empty() ? 0 : 9910);
        }
        // Also called for the refused rows, where no file is open and the close has nothing to do.
        Engine->CloseTargetFile();
        ExpectNothingHeld();
        Listing after;
        for (const auto& entry : std::filesystem::directory_iterator(Host("IN")))
            after[entry.path().filename()] = Contents("IN/" + entry.path().filename().string());
        EXPECT_EQ(after, row.after);
        // Takes back the transfer state that BeginReceiveBase set on the port, so the next row
        // begins outside a transfer.
        Port->SetInProtocol(false);
    }
}

// --- Receiving: the write-behind buffer -------------------------------------------------------

// A change of the modem lines, as the driver saw it.
struct LineChange {
    bool Rts;
    bool Dtr;
    std::uintmax_t FileLength; // on the disk when the line changed
    // Lets whole vectors of changes be compared with EXPECT_EQ.
    friend bool operator==(const LineChange&, const LineChange&) = default;
};

// A request hook that records each setting of the modem lines, with the length of `path` on
// the disk at that moment.
std::function<bool(Int14Registers&)> LineChangeRecorder(std::string path,
                                                        std::vector<LineChange>& changes) {
    // The path is owned by the hook, but the vector is held by reference. The caller has to remove
    // the hook before its vector goes away.
    return [path = std::move(path), &changes](Int14Registers& r) {
        // AL 1 sets the lines from BL; other values of AL read them and are passed over.
        if (r.Function() == Int14Function::ModemLines && r.AL == 1) {
            // With an error code, file_size does not throw out of the driver call when the file is
            // missing; it returns the largest value, which then shows in the comparison.
            std::error_code ignored;
            changes.push_back({(r.BL & Int14ModemLines::Rts) != 0,
                               (r.BL & Int14ModemLines::Dtr) != 0,
                               std::filesystem::file_size(path, ignored)});
        }
        // The hook just watches: the line still carries out the request, as the Rts checks after
        // the close need.
        return false;
    };
}

TEST_F(TransferFilesTest, WriteFileBlockWritesTheDiskInBufferSizedPieces) {
    struct Row {
        const char* name;
        std::uint16_t options;
        std::vector<LineChange> changes;
    };
    // The changes come in pairs around a disk write: low before it, high after it, and the length
    // shows that the data arrived in between. The first pair writes a full buffer of 8192 bytes,
    // the second the remaining 4608 at the close.
    const Row rows[] = {
        {.name = "RTS low during every disk write",
         .options = DropRtsOnWrite,
         .changes =
             {{false, true, 0}, {true, true, 8192}, {false, true, 8192}, {true, true, 12800}}},
        {.name = "the lines left alone", .options = 0, .changes = {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MakeEngine(row.options);
        // Set before the hook goes in, so these two settings are not recorded.
        Port->SetDtr(true);
        Port->SetRts(true);
        std::vector<LineChange> changes;
        Line.A().SetRequestHook(LineChangeRecorder(Host("OUT.DAT"), changes));
        CreateToReceive("C:\\OUT.DAT");
        const std::string data = Pattern(12800);
        for (std::size_t i = 0; i < 100; ++i) {
            ASSERT_FALSE(WriteAt(static_cast<std::int32_t>(i * 128), data.substr(i * 128, 128)));
            // 64 blocks of 128 bytes fill the buffer exactly and nothing is written yet. The block
            // with index 64 finds no room and causes the first write of 8192 bytes; the length
            // then stays there until the close.
            EXPECT_EQ(std::filesystem::file_size(Host("OUT.DAT")), i < 64 ? 0u : 8192u) << i;
        }
        Engine->CloseTargetFile();
        Line.A().SetRequestHook(nullptr);
        EXPECT_EQ(LastError, 0);
        EXPECT_EQ(changes, row.changes);
        EXPECT_TRUE(Line.A().Rts());
        EXPECT_EQ(Contents("OUT.DAT"), data);
        EXPECT_EQ(Engine->FileSize, 12800);
        struct stat info {};
        ASSERT_EQ(stat(Host("OUT.DAT").c_str(), &info), 0);
        // After the close FileDate is the date the disk gave the file, not one kept from the
        // opening.
        EXPECT_EQ(Engine->FileDate, PackUnixTime(info.st_mtim.tv_sec));
        ExpectNothingHeld();
        // Closing a closed file does nothing.
        Engine->CloseTargetFile();
        EXPECT_EQ(Engine->FileSize, 12800);
    }
}

// The dated close: the buffered data goes out as in any close, RTS low meanwhile, and the date
// is set after it, which the write would otherwise move. A date the disk refuses is no failure;
// any other failure keeps its code, and the file is closed all the same.
TEST_F(TransferFilesTest, CloseTargetFileDatedSetsTheDateAfterTheLastWrite) {
    constexpr std::int64_t Date1990 = 631152000; // 1 January 1990 00:00:00 UTC
    const std::uint32_t packed = PackUnixTime(Date1990);
    const std::string data = Pattern(3000);
    struct Row {
        const char* name;
        std::uint64_t failing; // the close's file operation that is refused (0: none)
        ErrorCode error;
        std::string contents;
        bool dated;
        std::vector<LineChange> changes;
    };
    // The numbers follow the order of file operations in the close: the second writes the data,
    // the third sets the date, the fourth asks the size. A change to that order or an added
    // operation needs new numbers here. After a refused write the close still goes on to the date,
    // so the empty file is dated. RTS is raised again in every row.
    const Row rows[] = {
        {.name = "no fault",
         .failing = 0,
         .error = 0,
         .contents = data,
         .dated = true,
         .changes = {{false, true, 0}, {true, true, 3000}}},
        {.name = "the write refused",
         .failing = 2,
         .error = AccessDenied,
         .contents = "",
         .dated = true,
         .changes = {{false, true, 0}, {true, true, 0}}},
        {.name = "the date refused",
         .failing = 3,
         .error = 0,
         .contents = data,
         .dated = false,
         .changes = {{false, true, 0}, {true, true, 3000}}},
        {.name = "the size refused",
         .failing = 4,
         .error = AccessDenied,
         .contents = data,
         .dated = true,
         .changes = {{false, true, 0}, {true, true, 3000}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MakeEngine(DropRtsOnWrite);
        Port->SetDtr(true);
        Port->SetRts(true);
        std::vector<LineChange> changes;
        Line.A().SetRequestHook(LineChangeRecorder(Host("OUT.DAT"), changes));
        CreateToReceive("C:\\OUT.DAT");
        ASSERT_FALSE(WriteAt(0, data));
        HandledCodes().clear();
        // Armed right before the close, so that the count starts with the close's first operation,
        // and disarmed right after it.
        FailFileOperation(row.failing, AccessDenied);
        Engine->CloseTargetFileDated(packed);
        FailFileOperation(0, NoError);
        Line.A().SetRequestHook(nullptr);
        EXPECT_EQ(LastError, row.error);
        EXPECT_EQ(changes, row.changes);
        EXPECT_TRUE(Line.A().Rts());
        EXPECT_EQ(Contents("OUT.DAT"), row.contents);
        struct stat info {};
        ASSERT_EQ(stat(Host("OUT.DAT").c_str(), &info), 0);
        // Compares with the wanted outcome, so a date that was set although the row refused it
        // fails as well.
        EXPECT_EQ(info.st_mtim.tv_sec == Date1990, row.dated);
        // Size and date are checked just for a close without an error; after a refused size there
        // is no dependable value. With the date refused, FileDate has to be the one the disk
        // shows, not the one asked for.
        if (row.error == 0) {
            EXPECT_EQ(Engine->FileSize, 3000);
            EXPECT_EQ(Engine->FileDate, PackUnixTime(info.st_mtim.tv_sec));
        }
        ExpectNothingHeld();
    }
}

TEST_F(TransferFilesTest, WriteFileBlockAtAnyPosition) {
    struct Write {
        std::int32_t at;
        std::size_t count;
        char byte;
    };
    struct Piece {
        std::size_t count;
        char byte;
    };
    struct Row {
        const char* name;
        std::vector<Write> writes;
        std::vector<Piece> file;
    };
    // Going back drops what the buffer holds from the new position on. In the first row bytes 640
    // to 1279 go, and 128 + 256 new ones make a file of 1024. In the second the 8192 bytes already
    // on disk stay (1000 + 100 + 7092), while the 768 still buffered are lost. A gap reads as
    // zeros, not as the dropped x bytes: 1000 - 128 = 872 of them.
    const Row rows[] = {
        {.name = "a rewrite inside the buffer drops the later buffered bytes",
         .writes = {{0, 1280, 'a'}, {640, 128, 'Z'}, {768, 256, 'Y'}},
         .file = {{640, 'a'}, {128, 'Z'}, {256, 'Y'}}},
        {.name = "a rewrite before the buffer keeps what is on the disk",
         .writes = {{0, 8192, 'a'}, {8192, 768, 'b'}, {1000, 100, 'Z'}},
         .file = {{1000, 'a'}, {100, 'Z'}, {7092, 'a'}}},
        {.name = "a rewrite at the start",
         .writes = {{0, 500, 'a'}, {0, 100, 'Z'}},
         .file = {{100, 'Z'}}},
        {.name = "a jump forward past the buffer leaves a hole",
         .writes = {{0, 128, 'a'}, {20000, 128, 'b'}},
         .file = {{128, 'a'}, {19872, '\0'}, {128, 'b'}}},
        {.name = "a jump forward keeps no dropped bytes",
         .writes = {{0, 1000, 'x'}, {0, 128, 'a'}, {1000, 128, 'b'}},
         .file = {{128, 'a'}, {872, '\0'}, {128, 'b'}}},
        {.name = "a block larger than the buffer",
         .writes = {{0, 100, 'a'}, {100, 9000, 'b'}, {9100, 100, 'c'}},
         .file = {{100, 'a'}, {9000, 'b'}, {100, 'c'}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CreateToReceive("C:\\OUT.DAT");
        for (const Write& write : row.writes)
            EXPECT_FALSE(WriteAt(write.at, Repeated(write.count, write.byte)));
        Engine->CloseTargetFile();
        EXPECT_EQ(LastError, 0);
        std::string wanted;
        for (const Piece& piece : row.file)
            wanted += Repeated(piece.count, piece.byte);
        EXPECT_EQ(Contents("OUT.DAT"), wanted);
        EXPECT_EQ(Engine->FileSize, static_cast<std::int32_t>(wanted.size()));
    }
    ExpectNothingHeld();
}

TEST_F(TransferFilesTest, WriteFileBlockRefusals) {
    struct Row {
        const char* name;
        bool open;
        std::int32_t at;
        ErrorCode error;
    };
    // In the last row the position itself is allowed, but the 128 bytes would end 28 past the
    // largest file size, so it is the end of the block that has to be checked.
    const Row rows[] = {
        {.name = "no open file", .open = false, .at = 0, .error = 103},
        {.name = "a negative position", .open = true, .at = -1, .error = 156},
        {.name = "past the largest file", .open = true, .at = LargestFileSize - 100, .error = 101},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.open)
            CreateToReceive("C:\\OUT.DAT");
        EXPECT_TRUE(WriteAt(row.at, Repeated(128, 'a')));
        EXPECT_EQ(LastError, row.error);
        Engine->CloseTargetFile();
        // In the first row there is no such file, which also reads as empty; in the others nothing
        // of the refused block may reach the disk.
        EXPECT_EQ(Contents("OUT.DAT"), "");
        ExpectNothingHeld();
    }
}

TEST_F(TransferFilesTest, AShortWriteIsAFullDiskAndTheFileStillCloses) {
    MakeEngine(DropRtsOnWrite);
    Port->SetRts(true);
    CreateToReceive("C:\\OUT.DAT");
    // The file size limit stands in for a disk that fills during the write.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit tight = saved;
    // Lower than one buffer of 8192 bytes, so the first write-out stops part of the way. Just the
    // soft limit is lowered, which allows it to be raised again afterwards.
    tight.rlim_cur = 5000;
    // Exceeding the limit raises SIGXFSZ, which would end the test program by default. Ignored,
    // the write fails or comes up short and the code under test gets to handle it.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    if (setrlimit(RLIMIT_FSIZE, &tight) != 0) {
        std::signal(SIGXFSZ, previous);
        GTEST_SKIP() << "cannot limit the file size";
    }
    bool failed = false;
    std::size_t blocks = 0;
    // Stops at the first refused block or after 100. The counter goes up before the result is
    // known, so it includes the block that failed.
    while (!failed && blocks < 100)
        failed = WriteAt(static_cast<std::int32_t>(blocks++ * 128), Repeated(128, 'a'));
    // Kept aside because the close sets LastError again.
    const ErrorCode writeError = LastError;
    Engine->CloseTargetFile();
    const ErrorCode closeError = LastError;
    // Restored before the checks, so that a failing one does not leave the limit in force for
    // later tests.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_TRUE(failed);
    EXPECT_EQ(blocks, 65u); // the first write-out
    EXPECT_EQ(writeError, 101);
    EXPECT_EQ(closeError, 101);
    // Reported twice: by the block that triggered the write-out, and again by the close, which
    // still has data it cannot store.
    EXPECT_EQ(HandledCodes(), (std::vector<ErrorCode>{101, 101}));
    // The failed write must raise RTS again too, or the sender would be held off for good.
    EXPECT_TRUE(Line.A().Rts());
    EXPECT_EQ(Contents("OUT.DAT"), Repeated(5000, 'a'));
    ExpectNothingHeld();
}

// --- Whole-file checks ------------------------------------------------------------------------

std::uint32_t Crc32Register(const std::string& data) {
    // Starts with all ones and leaves out the final inversion, to match the raw register that
    // FileCheckValue returns.
    std::uint32_t crc = 0xFFFFFFFF;
    for (char c : data)
        crc = Crc32Step(static_cast<std::uint8_t>(c), crc);
    return crc;
}

TEST_F(TransferFilesTest, FileCheckValueRunsTheEngineCheckOverTheFile) {
    MakeFile("CHECK.TXT", "123456789");
    // Inverted to get the usual CRC-32 of the nine digits.
    EXPECT_EQ(~Engine->FileCheckValue("CHECK.TXT", 0), 0xCBF43926u); // the CRC-32 check value
    const std::string data = Pattern(20000);
    MakeFile("BIG.DAT", data);
    struct Row {
        const char* name;
        std::int32_t length;
        std::size_t bytes; // checked
    };
    // Length 0 means the whole file, and a length beyond the end stops at the end. A negative
    // length checks nothing and gives the starting value 0xFFFFFFFF. The rows around 8192 cover a
    // check that needs one buffer and one that needs a second.
    const Row rows[] = {
        {.name = "the whole file", .length = 0, .bytes = 20000},
        {.name = "the first bytes", .length = 4, .bytes = 4},
        {.name = "more than one buffer", .length = 9000, .bytes = 9000},
        {.name = "exactly one buffer", .length = 8192, .bytes = 8192},
        {.name = "more than the file", .length = 50000, .bytes = 20000},
        {.name = "a negative length", .length = -1, .bytes = 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Engine->BytesChecked = 0;
        EXPECT_EQ(Engine->FileCheckValue("C:\\big.dat", row.length),
                  Crc32Register(data.substr(0, row.bytes)));
        EXPECT_EQ(LastError, 0);
        EXPECT_EQ(Engine->BytesChecked, row.bytes);
    }
    Engine->CheckValue = 0x12345678;
    EXPECT_EQ(Engine->FileCheckValue("NONE.DAT", 0), 0x12345678u);
    // No transfer is running here, so LastError keeps the full 10002.
    EXPECT_EQ(LastError, 10002);
    ExpectNothingHeld();
}

// --- Memory -----------------------------------------------------------------------------------

TEST_F(TransferFilesTest, EveryOpenEndsCleanlyWhenMemoryRunsOut) {
    MakeDir("IN");
    MakeFile("IN/REPORT.TXT", "old");
    MakeFile("SEND.DAT", "123456789");
    struct Row {
        const char* name;
        std::function<void(FileEngine&)> run;
        ErrorCode error;
        std::function<bool()> done; // after a run that had its memory
    };
    // The done functions look at the engine of the fixture, which is the one passed to run. They
    // keep a run that sets no error from passing when it has done nothing.
    const Row rows[] = {
        {.name = "OpenSourceFile",
         .run =
             [](FileEngine& e) {
                 e.FilePath = "SEND.DAT";
                 e.OpenSourceFile();
             },
         .error = 8,
         .done = [this] { return Engine->FileIsOpen && Engine->FileSize == 9; }},
        {.name = "CreateTargetFile",
         .run =
             [](FileEngine& e) {
                 e.FilePath = "C:\\IN\\REPORT.TXT";
                 e.SetExistingFileAction(ExistingRename);
                 e.CreateTargetFile();
             },
         .error = 8,
         .done = [this] { return Engine->FileIsOpen && Exists("IN/$EPORT.TXT"); }},
        {.name = "FileCheckValue",
         .run =
             [](FileEngine& e) {
                 e.CheckValue = 0x12345678;
                 // The result is stored back so that one field shows both outcomes: the CRC after
                 // success, the old marker after a failure.
                 e.CheckValue = e.FileCheckValue("SEND.DAT", 0);
             },
         .error = 10008,
         .done = [this] { return ~Engine->CheckValue == 0xCBF43926u; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Engine->CheckValue = 0x12345678;
        std::uint64_t failures = 0;
        bool done = false;
        // The run is repeated with its first, second, third request failing and so on. Once n is
        // larger than the number of requests it makes, it succeeds and the loop ends. The bound of
        // 20 stops the loop if that never happens.
        for (std::uint64_t n = 1; n < 20 && !done; ++n) {
            SCOPED_TRACE(testing::Message() << "request " << n << " fails");
            HandledCodes().clear();
            FailMemoryRequest(n);
            row.run(*Engine);
            FailMemoryRequest(0);
            if (LastError == 0) {
                EXPECT_TRUE(row.done());
                done = true;
                continue;
            }
            ++failures;
            EXPECT_EQ(LastError, row.error);
            EXPECT_EQ(HandledCodes(), std::vector<ErrorCode>{row.error});
            ExpectNothingHeld();
            // A failed CreateTargetFile must not leave the renamed file behind: the next attempt
            // would find that name taken and end with 9911 instead of 8.
            EXPECT_FALSE(Exists("IN/$EPORT.TXT"));
            EXPECT_EQ(Engine->CheckValue, 0x12345678u);
        }
        EXPECT_TRUE(done);
        // Without a single failure the run would never have asked for memory, and the row would
        // have proved nothing.
        EXPECT_GE(failures, 1u);
        // The last run left its file open. The test closes both kinds without asking which row it
        // was, as closing a file that is not open does nothing, and removes the renamed file after
        // that.
        Engine->CloseSourceFile();
        Engine->CloseTargetFile();
        std::filesystem::remove(Host("IN/$EPORT.TXT"));
        ExpectNothingHeld();
    }
}

} // namespace
} // namespace tvx
