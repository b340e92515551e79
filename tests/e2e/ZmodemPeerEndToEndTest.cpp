// The Zmodem engine against an independent peer, lrzsz's sz and rz, over a pseudo-terminal.
#include "zmodem/zmodem_engine.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include "harness/memory_line.h"
#include "harness/pty_pair.h"
#include "platform/line/host_int14_driver.h"
#include "port/serial_port.h"

namespace tvx::test {
namespace {

constexpr std::int64_t Date2001 = 1000000000; // 9 September 2001 01:46:40 UTC

std::string RandomData(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (char& c : data)
        c = static_cast<char>(random());
    return data;
}

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::int64_t Mtime(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mtime;
}

std::string Program(const char* name) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
        const std::string path = std::string(dir) + name;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return {};
}

// A peer program on the pseudo-terminal's slave, its standard input and output, in `dir`.
class PeerProcess {
  public:
    PeerProcess(const std::string& slavePath, const std::string& dir,
                std::vector<std::string> arguments) {
        pid_ = fork();
        if (pid_ != 0)
            return;
        const int line = open(slavePath.c_str(), O_RDWR);
        if (line < 0 || chdir(dir.c_str()) != 0)
            _exit(126);
        dup2(line, 0);
        dup2(line, 1);
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, 2);
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ~PeerProcess() {
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            Wait();
        }
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // The exit status; a peer still running once our side has ended is stopped.
    int Wait() {
        int status = 0;
        for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
            usleep(100'000);
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    pid_t pid_ = -1;
    bool waited_ = false;
};

class ZmodemPeerEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        if (Program("sz").empty() || Program("rz").empty())
            GTEST_FAIL() << "lrzsz (sz, rz) is needed: tools/test installs it";
        char pattern[] = "/tmp/tvx-zpeer-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        Root = pattern;
        std::filesystem::create_directories(Root + "/ours");
        std::filesystem::create_directories(Root + "/theirs");
        ASSERT_EQ(setenv("TVX_DRIVE_Z", (Root + "/ours").c_str(), 1), 0);
        ASSERT_TRUE(Pty.Ok());
        // Our side of the cable is the master: a byte pipe with no line discipline.
        ASSERT_EQ(setenv("TVX_COM1", ("fd:" + std::to_string(Pty.master)).c_str(), 1), 0);
    }
    void TearDown() override {
        unsetenv("TVX_DRIVE_Z");
        unsetenv("TVX_COM1");
        std::filesystem::remove_all(Root);
    }
    void MakeFile(const std::string& path, const std::string& contents) const {
        std::ofstream(path, std::ios::binary) << contents;
        utimbuf times{static_cast<time_t>(Date2001), static_cast<time_t>(Date2001)};
        ASSERT_EQ(utime(path.c_str(), &times), 0);
    }

    // Runs our engine on COM1 to the end of the batch; gives its LastError. The line stays
    // open until the peer has ended: closing the master would throw away what it has not
    // read yet, the last "OO" among it.
    ErrorCode RunOurs(PeerProcess& peer, int& peerStatus, bool sending,
                      const std::vector<std::string>& names, bool bigBlocks) {
        HostInt14Driver driver;
        ScopedInt14Driver installed(driver);
        SerialPort* port = SerialPort::Open(0, 16384, 16384);
        EXPECT_NE(port, nullptr) << "LastError " << LastError;
        if (port == nullptr) {
            peerStatus = peer.Wait();
            return LastError;
        }
        ZmodemEngine* engine = ZmodemEngine::Create(*port, bigBlocks ? ZmodemBigBuffers : 0);
        EXPECT_NE(engine, nullptr);
        engine->SetBigBlocks(bigBlocks);
        engine->SetFileManagement(false, false, 7);
        NameList list;
        CreateNameList(list, 500);
        for (const std::string& name : names)
            AppendName(list, name);
        engine->SetNameList(&list);
        engine->SetNextFileHook(NextFromList);
        if (sending) {
            engine->RunSend();
        } else {
            EXPECT_TRUE(engine->SetTargetDir("Z:\\"));
            // The half-second pause before each invitation is for slow peers, not this one.
            const std::uint8_t delay = ReceiveStartDelay;
            ReceiveStartDelay = 1;
            // Now and then the sender's closing "OO" never reaches a pseudo-terminal's
            // master; the batch is over by then, so waiting a minute for it proves nothing.
            engine->FinWait = 18;
            engine->RunReceive();
            ReceiveStartDelay = delay;
        }
        const ErrorCode result = LastError;
        // What the engine wrote last ("OO") leaves as the port is served.
        for (int i = 0; i < 100 && port->OutputCount() > 0; ++i)
            port->WaitForLine(55);
        peerStatus = peer.Wait();
        delete engine;
        ReleaseNameList(list, 500);
        delete port;
        return result;
    }

    std::string Root;
    PtyPair Pty;
};

struct PeerFile {
    const char* name;
    std::size_t size;
};
constexpr PeerFile Batch[] = {
    {.name = "empty.bin", .size = 0},
    {.name = "one.bin", .size = 1},
    {.name = "odd.bin", .size = 4097},
    {.name = "big.bin", .size = 300'000},
};

TEST_F(ZmodemPeerEndToEnd, OurSenderToRz) {
    for (const bool bigBlocks : {false, true}) {
        SCOPED_TRACE(bigBlocks ? "8K blocks" : "1K blocks");
        std::filesystem::remove_all(Root + "/theirs");
        std::filesystem::create_directories(Root + "/theirs");
        std::vector<std::string> names;
        unsigned seed = 1;
        for (const PeerFile& file : Batch) {
            MakeFile(Root + "/ours/" + file.name, RandomData(file.size, seed++));
            names.push_back(std::string("Z:\\") + file.name);
        }
        PeerProcess peer(Pty.slavePath, Root + "/theirs", {Program("rz"), "-q", "-b"});
        int peerStatus = -1;
        EXPECT_EQ(RunOurs(peer, peerStatus, true, names, bigBlocks), 0);
        EXPECT_EQ(peerStatus, 0);
        for (const PeerFile& file : Batch) {
            SCOPED_TRACE(file.name);
            // Our names go out in lower case.
            const std::string received = Root + "/theirs/" + file.name;
            EXPECT_EQ(Contents(received), Contents(Root + "/ours/" + file.name));
            EXPECT_EQ(Mtime(received), Date2001);
        }
    }
}

TEST_F(ZmodemPeerEndToEnd, SzToOurReceiver) {
    struct Case {
        const char* name;
        bool theirs8K; // sz -8
        bool ours8K;   // our 8K buffers and blocks
    };
    const Case cases[] = {
        {.name = "1K blocks", .theirs8K = false, .ours8K = false},
        {.name = "8K blocks", .theirs8K = true, .ours8K = true},
        {.name = "8K sender, our 1K receiver", .theirs8K = true, .ours8K = false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(Root + "/ours");
        std::filesystem::create_directories(Root + "/ours");
        std::vector<std::string> arguments = {Program("sz"), "-q", "-b"};
        if (row.theirs8K)
            arguments.push_back("-8");
        unsigned seed = 11;
        for (const PeerFile& file : Batch) {
            MakeFile(Root + "/theirs/" + file.name, RandomData(file.size, seed++));
            arguments.push_back(file.name);
        }
        PeerProcess peer(Pty.slavePath, Root + "/theirs", arguments);
        int peerStatus = -1;
        EXPECT_EQ(RunOurs(peer, peerStatus, false, {}, row.ours8K), 0);
        EXPECT_EQ(peerStatus, 0);
        for (const PeerFile& file : Batch) {
            SCOPED_TRACE(file.name);
            std::string stored = file.name;
            for (char& c : stored)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            const std::string received = Root + "/ours/" + stored;
            EXPECT_EQ(Contents(received), Contents(Root + "/theirs/" + file.name));
            EXPECT_EQ(Mtime(received), Date2001);
        }
    }
}

} // namespace
} // namespace tvx::test
