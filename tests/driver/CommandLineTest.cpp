// The command line: keywords, values, ranges, file names and path checks.
#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "driver/error_screens.h"
#include "driver/transfer_settings.h"
#include "harness/temp_drive.h"
#include "platform/files/dos_files.h"
#include "port/port_options.h"

namespace tvx {
namespace {

namespace fs = std::filesystem;
using Record = TransferSettingsRecord;

// Drive C: is a fresh directory holding a few files and directories, and the
// current directory is its root.
class CommandLineTest : public ::testing::Test {
  protected:
    // The directories come first because an output stream does not create the parent of
    // "lists/out.lst". The host names are in small letters or mixed case, while tests type paths
    // such as C:\LOGS\TVX.LOG in capitals and still expect them to be found.
    void SetUp() override {
        fs::create_directories(root_ / "lists");
        fs::create_directories(root_ / "Logs");
        for (const char* name : {"a.zip", "b.zip", "notes.txt", "lists/out.lst"})
            std::ofstream(root_ / name) << "x";
        // These globals are shared by the whole test process, so values left by an earlier test
        // are dropped here.
        ResetSettings();
        DefaultPortOptions = InitialPortOptions;
        RangeErrorName.clear();
    }

    // The environment outlives a test, so the variable is removed even when a failed assertion
    // ends the port test early.
    void TearDown() override { unsetenv("TVX_TEST_PORT"); }

    // Reads one command line from a clean state and returns its error code, 0 for success. The
    // results stay in TransferSettings and DefaultPortOptions until the next call resets them, so
    // a test must check or copy them first. RangeErrorName is not reset here; a test that checks
    // it has to clear it.
    static std::uint8_t Read(std::vector<std::string> arguments) {
        ResetSettings();
        DefaultPortOptions = InitialPortOptions;
        return ReadCommandLine(arguments);
    }

    // Must stay above root_, which is initialised from it: members are constructed in declaration
    // order.
    test::TempDrive drive_{"tvx-cmdline"};
    fs::path root_ = drive_.Root();
};

TEST_F(CommandLineTest, LetterCaseDoesNotMatter) {
    ASSERT_EQ(Read({"sz", "com=2", "fnm=file.zip"}), 0);
    // A copy, because the second Read resets the global record.
    Record lower = TransferSettings;
    ASSERT_EQ(Read({"SZ", "COM=2", "FNM=FILE.ZIP"}), 0);
    EXPECT_EQ(TransferSettings, lower);
    // The first run was given file.zip and the second FILE.ZIP, so equal records mean that both
    // were stored in capitals.
    EXPECT_EQ(TransferSettings.FileNames, std::vector<std::string>{"FILE.ZIP"});
    EXPECT_EQ(TransferSettings.Protocol, 6);
    EXPECT_TRUE(TransferSettings.Sending);
    EXPECT_EQ(TransferSettings.ComPort, 2);
}

TEST_F(CommandLineTest, ErrorsAndTheRefusedKeywordsName) {
    struct Row {
        const char* name;
        std::vector<std::string> arguments;
        std::uint8_t error;
        // The keyword expected in RangeErrorName; with an empty string the row leaves the name
        // unchecked.
        const char* rangeName;
    };
    // Several limits are tried one step too far: 65536 is one more than 16 bits hold, and 115201
    // is one above the accepted 115200. The irq rows have two stages: 16 is refused with 35
    // although its base is good, while a missing or unreadable base gives 36. Tokens are taken
    // from left to right, so a dsz after @OUT.LST comes too late and the result is still 47.
    const Row rows[] = {
        {"second protocol", {"sz", "rz"}, 1, ""},
        {"same protocol twice", {"sz", "sz"}, 1, ""},
        {"second file management", {"zf1", "zf7"}, 2, ""},
        {"no keyword", {"rxr"}, 3, ""},
        {"file name outside dsz mode", {"sz", "a.zip"}, 3, ""},
        {"dsz name that does not exist", {"dsz", "nofile.zip"}, 3, ""},
        {"dhw", {"dhw=65536"}, 19, "DHW"},
        {"dhr", {"dhr=-1"}, 20, "DHR"},
        {"dtt", {"dtt=70000"}, 21, "DTT"},
        {"si", {"si=65536"}, 22, "SI"},
        {"bfc", {"bfc=300"}, 23, "BFC"},
        {"gho", {"gho=256"}, 24, "GHO"},
        {"td in lower case", {"td=999"}, 25, "td"},
        {"dd ending in a backslash", {"dd=C:\\DOWNLOAD\\"}, 26, ""},
        {"dd under a missing directory", {"dd=C:\\NOSUCH\\IN"}, 26, ""},
        {"fln name too long", {"fln=C:\\LOGS\\TOOLONGNAME.LOG"}, 27, ""},
        {"oh", {"oh=65536"}, 28, "OH"},
        {"std", {"std=65536"}, 29, "STD"},
        {"sab", {"sab=115201"}, 30, "SAB"},
        {"soo", {"soo=3"}, 31, "SOO"},
        {"com too high", {"com=40"}, 33, "COM"},
        {"com not a number", {"com=x"}, 33, "COM"},
        {"com zero", {"com=0"}, 33, "COM"},
        {"com with one percent sign", {"com=%PORT"}, 33, "COM"},
        {"bd", {"bd=115201"}, 34, "BD"},
        {"irq 16", {"irq=16\\2f8"}, 35, "IRQ"},
        {"irq without a backslash", {"irq=5"}, 36, "IRQ"},
        {"irq with a bad base", {"irq=5\\xyz"}, 36, "IRQ"},
        {"inp", {"inp=70000"}, 37, "INP"},
        {"otb", {"otb=65536"}, 38, "OTB"},
        {"par without a name", {"par=xyz"}, 39, "PAR"},
        {"stb", {"stb=3"}, 40, "STB"},
        {"stb zero", {"stb=0"}, 40, "STB"},
        {"dtb", {"dtb=9"}, 41, "DTB"},
        {"list path refused", {"@fl=C:\\NOSUCH\\OUT.LST"}, 43, ""},
        {"at list outside dsz mode", {"@OUT.LST"}, 47, ""},
        {"dsz after the at list", {"sz", "@OUT.LST", "dsz"}, 47, ""},
        {"at list path refused", {"dsz", "@C:\\NOSUCH\\OUT.LST"}, 48, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The com rows follow one another, so a name left by one would let the next pass even if
        // nothing had been stored for it.
        RangeErrorName.clear();
        EXPECT_EQ(Read(row.arguments), row.error);
        if (*row.rangeName != '\0') {
            EXPECT_EQ(RangeErrorName, row.rangeName);
        }
    }
}

TEST_F(CommandLineTest, AcceptedValues) {
    struct Row {
        const char* name;
        std::vector<std::string> arguments;
        // Called with the global record after a successful Read, so each row can look at the
        // fields that matter to it.
        std::function<void(const Record&)> check;
    };
    // How a number is read depends on its form and keyword: bd=$9600 is hexadecimal because of the
    // dollar sign and gives 38400, and dtt=x counts as 0 instead of failing.
    const Row rows[] = {
        {"sxr chooses no protocol",
         {"sxr"},
         [](const Record& s) {
             // Because sxr leaves the protocol unchosen, it can stand beside sx, as in the next
             // row, without being refused as a second protocol.
             EXPECT_EQ(s.Protocol, NoProtocol);
             EXPECT_TRUE(s.Relaxed);
         }},
        {"relaxed xmodem send",
         {"sx", "sxr"},
         [](const Record& s) {
             // Protocol 0 is what sx selects, so a zero here must not be taken to mean that no
             // protocol was given.
             EXPECT_EQ(s.Protocol, 0);
             EXPECT_TRUE(s.Sending);
             EXPECT_TRUE(s.Relaxed);
         }},
        {"nrx clears relaxed", {"sxr", "nrx"}, [](const Record& s) { EXPECT_FALSE(s.Relaxed); }},
        {"ymodem-g receive",
         {"ryh"},
         [](const Record& s) {
             // The direction is kept apart from the protocol number, so both have to be checked.
             EXPECT_EQ(s.Protocol, 5);
             EXPECT_FALSE(s.Sending);
         }},
        {"one file management option",
         {"zf3"},
         [](const Record& s) { EXPECT_EQ(s.ZmodemOption, 3); }},
        {"std before td",
         {"std=500"},
         [](const Record& s) {
             // The keyword std ends in the letters td. The 500 must reach Turnaround and leave
             // ReceiveDelay at 9, which would fail if the token were taken for td.
             EXPECT_EQ(s.Turnaround, 500);
             EXPECT_EQ(s.ReceiveDelay, 9);
         }},
        {"td", {"td=0"}, [](const Record& s) { EXPECT_EQ(s.ReceiveDelay, 0); }},
        {"inp 40000", {"inp=40000"}, [](const Record& s) { EXPECT_EQ(s.InSize, 40000); }},
        {"bd 115200",
         {"bd=115200"},
         [](const Record& s) {
             // This is the highest rate accepted, since 115201 is refused with 34. Giving a rate
             // also sets LineGiven, as parity, stop bits and data bits do.
             EXPECT_EQ(s.Baud, 115200);
             EXPECT_TRUE(s.LineGiven);
         }},
        {"bd hexadecimal", {"bd=$9600"}, [](const Record& s) { EXPECT_EQ(s.Baud, 0x9600); }},
        {"even parity",
         {"par=evenparity"},
         [](const Record& s) {
             EXPECT_EQ(s.Parity, 2);
             EXPECT_TRUE(s.LineGiven);
         }},
        {"mark parity", {"par=markparity"}, [](const Record& s) { EXPECT_EQ(s.Parity, 3); }},
        {"space parity", {"par=spaceparity"}, [](const Record& s) { EXPECT_EQ(s.Parity, 4); }},
        {"a non-number reads as 0",
         {"dtt=x"},
         [](const Record& s) { EXPECT_EQ(s.TransmitWaitTicks, 0); }},
        {"stop and data bits",
         {"stb=2", "dtb=7"},
         [](const Record& s) {
             EXPECT_EQ(s.StopBits, 2);
             EXPECT_EQ(s.DataBits, 7);
             EXPECT_TRUE(s.LineGiven);
         }},
        {"irq and base",
         {"irq=5\\2f8"},
         [](const Record& s) {
             // The part after the backslash is read as hexadecimal without needing a dollar sign:
             // 2f8 gives 0x2F8, which is 760. The next row shows that the dollar sign is allowed
             // too.
             EXPECT_EQ(s.Irq, 5);
             EXPECT_EQ(s.BaseAddress, 0x2F8);
         }},
        {"irq and base with dollar",
         {"irq=5\\$2F8"},
         [](const Record& s) { EXPECT_EQ(s.BaseAddress, 0x2F8); }},
        {"irq with empty base",
         {"irq=7\\"},
         [](const Record& s) {
             // An empty base after the backslash is accepted as 0, whereas irq=5 with no backslash
             // at all is refused with 36.
             EXPECT_EQ(s.Irq, 7);
             EXPECT_EQ(s.BaseAddress, 0);
         }},
        {"flags add each time",
         {"hud", "hud", "rpg", "rd", "dmc", "gid", "grl"},
         [](const Record& s) {
             // Repeating a flag is not harmless: each hud adds 1, so two of them make 2, the value
             // of a different bit. In the next row eight different flags, given once each, add up
             // to 255.
             EXPECT_EQ(s.HandshakeLines, 2);
             EXPECT_EQ(s.PortClearMask, 35);
             EXPECT_EQ(s.ProtocolOptions, 5);
         }},
        {"every handshake flag",
         {"hud", "hur", "hrd", "hrc", "hda", "hsa", "hra", "hca"},
         [](const Record& s) { EXPECT_EQ(s.HandshakeLines, 255); }},
        {"switches",
         {"n1k", "idt", "irt", "zov", "zkn", "rzr", "z8k", "dsz"},
         [](const Record& s) {
             // The first three keywords turn a setting off and the other five turn one on, so the
             // expectations are split the same way.
             EXPECT_FALSE(s.Use1K);
             EXPECT_FALSE(s.RaiseDtr);
             EXPECT_FALSE(s.RaiseRts);
             EXPECT_TRUE(s.ZmodemOverride && s.ZmodemSkipNoLocal && s.ZmodemRecover &&
                         s.ZmodemBigBlocks && s.DszMode);
         }},
        {"values of the other numbers",
         {"dhw=1", "dhr=2", "si=3", "bfc=0", "gho=5", "oh=6", "sab=2400", "soo=0", "otb=512"},
         [](const Record& s) {
             EXPECT_EQ(s.DefaultStartWait, 1);
             EXPECT_EQ(s.DefaultStartRetries, 2);
             EXPECT_EQ(s.StatusPeriodTicks, 3);
             EXPECT_EQ(s.BlockFill, 0);
             EXPECT_EQ(s.ZoneHours, 5);
             EXPECT_EQ(s.Overhead, 6);
             EXPECT_EQ(s.ActualBps, 2400);
             EXPECT_EQ(s.ExistingAction, 0);
             EXPECT_EQ(s.OutSize, 512);
             // None of these nine keywords counts as a line setting, not even sab, although it
             // takes a speed.
             EXPECT_FALSE(s.LineGiven);
         }},
        // Each name its own entry, in order: joined, "fnm=a fnm=b" named a file "AB".
        {"fnm values are names of their own",
         {"fnm=a", "fnm=b"},
         [](const Record& s) {
             // The extra parentheses keep the comma inside the braces from splitting the macro's
             // arguments.
             EXPECT_EQ(s.FileNames, (std::vector<std::string>{"A", "B"}));
         }},
        {"dd whose last part need not exist",
         {"dd=C:\\DOWNLOAD"},
         [](const Record& s) { EXPECT_EQ(s.DestinationDir, "C:\\DOWNLOAD"); }},
        {"dd in an existing directory",
         {"dd=C:\\LISTS\\IN"},
         [](const Record& s) { EXPECT_EQ(s.DestinationDir, "C:\\LISTS\\IN"); }},
        {"fln",
         {"fln=C:\\LOGS\\TVX.LOG"},
         [](const Record& s) {
             EXPECT_EQ(s.LogName, "C:\\LOGS\\TVX.LOG");
             EXPECT_TRUE(s.LogNameGiven);
         }},
        {"file list without dsz",
         {"@fl=C:\\LISTS\\OUT.LST"},
         [](const Record& s) {
             // The @fl= form works without dsz, while a bare @name outside dsz mode is refused
             // with 47.
             EXPECT_TRUE(s.UseFileList);
             EXPECT_EQ(s.ListFile, "C:\\LISTS\\OUT.LST");
         }},
        {"at list in dsz mode",
         {"dsz", "sz", "@OUT.LST"},
         [](const Record& s) {
             EXPECT_TRUE(s.UseFileList);
             EXPECT_EQ(s.ListFile, "OUT.LST");
         }},
        {"bare names in dsz mode, as terminal programs append them",
         {"dsz", "sz", "a.zip", "B.ZIP", "fnm=c.zip"},
         [](const Record& s) {
             // Bare names and fnm= values share one list, in the order typed. A bare name must
             // match a file, as the refused nofile.zip shows, but C.ZIP is taken from fnm=
             // although the drive has no such file.
             EXPECT_EQ(s.FileNames, (std::vector<std::string>{"A.ZIP", "B.ZIP", "C.ZIP"}));
         }},
        {"a wildcard matching files",
         {"dsz", "*.TXT"},
         [](const Record& s) { EXPECT_EQ(s.FileNames, std::vector<std::string>{"*.TXT"}); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // An assertion rather than an expectation: after a refused token the record is only partly
        // filled, and checking its fields would add misleading failures.
        ASSERT_EQ(Read(row.arguments), 0);
        row.check(TransferSettings);
    }
}

TEST_F(CommandLineTest, IdcAddsToTheDefaultPortOptionsEachTime) {
    ASSERT_EQ(Read({"idc", "idc"}), 0);
    // The total lives in DefaultPortOptions, not in the settings record. Each idc adds 8, so two
    // add 16.
    EXPECT_EQ(DefaultPortOptions, InitialPortOptions + 16);
}

TEST_F(CommandLineTest, NothingIsStoredForTheFailingToken) {
    EXPECT_EQ(Read({"com=3", "bd=2400", "com=99"}), 33);
    // The earlier com=3 was already stored when com=99 was refused, so the record keeps 3.
    // Settings are written token by token, and an error does not undo the ones before it.
    EXPECT_EQ(TransferSettings.ComPort, 3);
    EXPECT_EQ(Read({"bd=9600", "bd=999999"}), 34);
    EXPECT_EQ(TransferSettings.Baud, 9600);
    // No later token is read either.
    EXPECT_EQ(Read({"sz", "rz", "com=5"}), 1);
    // Read had reset the port, so NoComPort shows that com=5, which follows the refused rz, was
    // never reached.
    EXPECT_EQ(TransferSettings.ComPort, NoComPort);
}

TEST_F(CommandLineTest, ComPortFromAnEnvironmentVariable) {
    struct Row {
        const char* name;
        const char* value; // null: unset
        std::uint8_t comPort;
    };
    // A value from the environment is treated more gently than one typed directly: com=40 and
    // com=0 end with error 33, while here 37 gives NoComPort and 0 gives port 0, both without an
    // error. In the 258 row the low byte alone would be 2, since 258 is 256 + 2.
    const Row rows[] = {
        {.name = "in range", .value = "3", .comPort = 3},
        {.name = "unset reads as 0", .value = nullptr, .comPort = 0},
        {.name = "zero", .value = "0", .comPort = 0},
        // Above 36, even where the low byte would name another port.
        {.name = "258 is not COM2", .value = "258", .comPort = NoComPort},
        {.name = "37", .value = "37", .comPort = NoComPort},
        {.name = "negative", .value = "-1", .comPort = 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Both branches are needed: without the explicit unset, the second row would still see the
        // 3 set by the first.
        if (row.value)
            setenv("TVX_TEST_PORT", row.value, 1);
        else
            unsetenv("TVX_TEST_PORT");
        // The token names the variable in small letters but the environment holds it in capitals,
        // so the name has to be raised before the lookup. One percent sign is not enough:
        // com=%PORT is refused with 33.
        ASSERT_EQ(Read({"com=%tvx_test_port%"}), 0);
        EXPECT_EQ(TransferSettings.ComPort, row.comPort);
    }
}

TEST_F(CommandLineTest, NameCharsValid) {
    // The dot is in the list, so a name has to be split from its extension before this check. The
    // colon is refused as well, even with the second argument true; that argument admits the
    // backslash.
    for (char bad : std::string(" +=/[]\":;,?*<>|.")) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(NameCharsValid(std::string("A") + bad + "B", true));
    }
    EXPECT_TRUE(NameCharsValid("DIR\\SUB", true));
    EXPECT_FALSE(NameCharsValid("DIR\\SUB", false));
    // An empty name passes because it holds no forbidden character; a caller that needs a name
    // must test for that separately.
    EXPECT_TRUE(NameCharsValid("", false));
}

TEST_F(CommandLineTest, CheckPathOnARealTree) {
    struct Row {
        const char* path;
        std::uint8_t result;
    };
    // The codes follow the parts of a path: 1 for the drive, 2 for characters in a directory, 3
    // for a directory or drive that is not there, 4 for no name after the last backslash, 5 for
    // characters in the name, 6 for a name over eight characters and 7 for an extension over
    // three. LI+TS does not exist either, yet gives 2, so characters are judged before existence.
    // NEWFILE gives 0 because the file itself need not exist.
    const Row rows[] = {
        {"C:\\LISTS\\OUT.LST", 0},
        {"C:\\LISTS\\NEWFILE", 0},
        {"OUT.LST", 0},
        {"LISTS\\X.Y", 0},
        {"C:NAME.TXT", 0},
        {"1:\\X", 1},
        {"AB:\\X", 1},
        {"C\\D:X", 1},
        {"C:\\LI+TS\\X", 2},
        {"C:\\LISTS.OLD\\X", 2},
        {"C:\\NOSUCH\\X", 3},
        {"Q:\\X", 3},
        {"C:\\LISTS\\", 4},
        {"C:\\", 4},
        {"C:\\LISTS\\A+B", 5},
        {"C:\\LISTS\\A.B.C", 5},
        {"C:\\LISTS\\NINECHARS", 6},
        {"C:\\LISTS\\NAME.LONG", 7},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(CheckPath(row.path), row.result);
    }
    // The check leaves the current directory where it was.
    std::string here;
    ASSERT_EQ(GetCurrentDir(here), 0);
    // The path lies outside the current directory, so a check that entered LISTS without going
    // back would show in the comparison below.
    EXPECT_EQ(CheckPath("C:\\LISTS\\X"), 0);
    std::string after;
    ASSERT_EQ(GetCurrentDir(after), 0);
    EXPECT_EQ(after, here);
}

TEST_F(CommandLineTest, FileExistsHonoursWildcardsAndLetterCase) {
    EXPECT_TRUE(FileExists("A.ZIP"));
    EXPECT_TRUE(FileExists("*.ZIP"));
    EXPECT_TRUE(FileExists("C:\\LISTS\\OUT.LST"));
    // A directory counts as existing too, so a true result does not promise a file that can be
    // opened.
    EXPECT_TRUE(FileExists("LISTS"));
    EXPECT_FALSE(FileExists("*.ARC"));
    // A missing directory is a plain false, the same as a pattern that matches nothing.
    EXPECT_FALSE(FileExists("C:\\NOSUCH\\*.*"));
}

// tvx(1) describes each keyword the command line takes, in bold as it is typed:
// "\fBdhw=" then a font change for the value.
TEST(CommandLine, TheManualDescribesEveryKeyword) {
    std::ifstream page(TVX_MAN_PAGE);
    ASSERT_TRUE(page) << TVX_MAN_PAGE;
    const std::string source{std::istreambuf_iterator<char>(page), {}};
    const std::vector<std::string_view> keywords = KeywordTexts();
    // With an empty list the loop below would pass without checking anything.
    ASSERT_FALSE(keywords.empty());
    for (std::string_view keyword : keywords) {
        std::string typed(keyword);
        for (char& c : typed)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The font change after the keyword keeps a short one from being found inside a longer
        // one: "\fBsx\f" does not match "\fBsxr\f".
        EXPECT_NE(source.find("\\fB" + typed + "\\f"), std::string::npos)
            << "tvx(1) does not describe " << typed;
    }
}

} // namespace
} // namespace tvx
