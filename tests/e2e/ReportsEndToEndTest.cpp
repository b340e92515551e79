// What the built tvx writes on stderr without a terminal: one line per report, the port named as
// the user gave it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/e2e_session.h"

namespace tvx::test {
namespace {

// The variable a "COM=%...%" value names; the test process leaves it unset.
constexpr const char* PortVariable = "TVX_E2E_REPORTS_PORT";

// The lines of a text that ends each with a line end; a missing last line end is a failure.
std::vector<std::string> StderrLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "a report without a line end: " << text.substr(start);
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// tvx stops before the line is used, with its record on stderr and exit code 0.
TEST(ReportsEndToEnd, APortThatCannotBeUsedIsNamedAsGiven) {
    unsetenv(PortVariable);
    const std::string fromVariable = std::string("com=%") + PortVariable + "%";
    struct Case {
        const char* name;
        std::vector<std::string> tvx;
        std::vector<std::string> environment = {};
        const char* errors;
    };
    const Case cases[] = {
        {.name = "COM 0 from an unset variable",
         .tvx = {"sz", fromVariable, "fnm=C:\\X"},
         .errors = "tvx: COM0: no such port (COM1 to COM36)\n"},
        {.name = "COM 0 from a variable",
         .tvx = {"sz", fromVariable, "fnm=C:\\X"},
         .environment = {std::string(PortVariable) + "=0"},
         .errors = "tvx: COM0: no such port (COM1 to COM36)\n"},
        {.name = "a valid port whose device is missing",
         .tvx = {"sz", "com=2", "fnm=C:\\X"},
         .environment = {"TVX_COM2=/nonexistent/ttyE2E"},
         .errors = "tvx: COM2 (/nonexistent/ttyE2E): No such file or directory\n"},
        {.name = "COM 0 on the command line",
         .tvx = {"sz", "com=0", "fnm=C:\\X"},
         .errors = "\nTVX has detected a command line error!!!!!!\n\n"
                   "Type       : Range Error - COM\n\n"
                   "Solution   : Valid range is 1 - 36\n\n"},
        {.name = "COM 99 on the command line",
         .tvx = {"sz", "com=99", "fnm=C:\\X"},
         .errors = "\nTVX has detected a command line error!!!!!!\n\n"
                   "Type       : Range Error - COM\n\n"
                   "Solution   : Valid range is 1 - 36\n\n"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        E2eSession session;
        ASSERT_TRUE(session.LinkReady());
        session.StartTvx(row.tvx, row.environment);
        session.Finish();
        EXPECT_EQ(session.TvxExit, 0);
        EXPECT_EQ(session.TvxErrors, row.errors);
    }
}

// More names than the 500-byte name list holds: each name left out is reported on a line of its
// own, and the names that fitted are sent all the same.
TEST(ReportsEndToEnd, ANameListThatOverflowsReportsEachNameLeftOutOnItsOwnLine) {
    TVX_REQUIRE_TVX_RUNS_TRANSFERS();
    E2eSession session;
    ASSERT_TRUE(session.LinkReady());
    std::vector<std::string> tvx = {"dsz", "sz"};
    constexpr int NameCount = 20;
    for (int i = 0; i < NameCount; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "a-long-name-for-the-list-%02d.txt", i);
        WriteHostFile(session.OnDrive(name), "contents " + std::to_string(i), 1600000000);
        tvx.push_back(name);
    }
    session.StartPeer({"rz"});
    session.StartTvx(tvx, {"DSZLOG=C:\\DSZ.LOG"});
    session.Finish();
    EXPECT_EQ(session.TvxExit, 0) << session.TvxErrors;
    EXPECT_EQ(session.PeerExit, 0) << E2eSession::Tail(session.PeerErrors);

    const std::vector<std::string> lines = StderrLines(session.TvxErrors);
    const std::size_t sent = HostDirNames(session.PeerDir().Path()).size();
    EXPECT_GT(sent, 0u);
    EXPECT_GE(lines.size(), 2u) << "too few names left out to show the reports apart";
    EXPECT_EQ(lines.size() + sent, static_cast<std::size_t>(NameCount)) << session.TvxErrors;
    for (const std::string& line : lines)
        EXPECT_EQ(line, "Error during processing (10008): Insufficient memory");
}

} // namespace
} // namespace tvx::test
