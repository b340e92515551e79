// TVX_COM<n> values read into line targets.
#include "platform/line/line_target.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tvx {
namespace {

using Kind = LineTarget::Kind;

// Checks how a text value becomes a line target, first by handing strings straight to
// ParseLineTarget, then through LineTargetOfCom, which takes the value from the environment. Each
// accepted row compares eight fields of the result, so a field that its form does not use must
// come back with its default. The last test changes one environment variable step by step, and its
// steps depend on that order.
TEST(LineTarget, ReadsEveryForm) {
    struct Row {
        const char* name;
        const char* value;
        Kind kind;
        std::string path = {};
        // -1 means no descriptor was named. "fd:5" expects 5 in both fields, since a single number
        // serves both directions.
        int read = -1, write = -1;
        std::string host = {}, port = {};
        bool local = false, telnet = false;
    };
    const Row rows[] = {
        {.name = "device",
         .value = "/dev/ttyUSB0",
         .kind = Kind::Device,
         .path = "/dev/ttyUSB0",
         .read = -1,
         .write = -1},
        {.name = "pty, local",
         .value = "/dev/pts/7,local",
         .kind = Kind::Device,
         .path = "/dev/pts/7",
         .read = -1,
         .write = -1,
         .local = true},
        {.name = "stdio", .value = "stdio", .kind = Kind::Stdio, .read = 0, .write = 1},
        {.name = "one descriptor",
         .value = "fd:5",
         .kind = Kind::Descriptors,
         .read = 5,
         .write = 5},
        {.name = "two descriptors, telnet",
         .value = "fd:3,4,telnet",
         .kind = Kind::Descriptors,
         .read = 3,
         .write = 4,
         .telnet = true},
        {.name = "tcp",
         .value = "tcp:bbs.example:2323,telnet,local",
         .kind = Kind::Tcp,
         .read = -1,
         .write = -1,
         .host = "bbs.example",
         .port = "2323",
         .local = true,
         .telnet = true},
        {.name = "tcp v6",
         .value = "tcp:[::1]:23",
         .kind = Kind::Tcp,
         .read = -1,
         .write = -1,
         .host = "::1",
         .port = "23"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string why;
        auto target = ParseLineTarget(row.value, why);
        // Stops here on a refusal, because the lines below dereference the target.
        ASSERT_TRUE(target.has_value()) << why;
        EXPECT_EQ(target->TargetKind, row.kind);
        EXPECT_EQ(target->Path, row.path);
        EXPECT_EQ(target->ReadDescriptor, row.read);
        EXPECT_EQ(target->WriteDescriptor, row.write);
        EXPECT_EQ(target->Host, row.host);
        EXPECT_EQ(target->Port, row.port);
        EXPECT_EQ(target->Local, row.local);
        EXPECT_EQ(target->Telnet, row.telnet);
    }
}

TEST(LineTarget, RefusesMalformedValuesWithAReason) {
    // Each value breaks in its own place: a missing, non-numeric or negative descriptor, an empty
    // host, a missing port, or an unknown word after the comma.
    for (const char* value : {"", "fd:", "fd:x", "fd:-1", "fd:3,x", "tcp:host", "tcp::23",
                              "tcp:host:", "/dev/ttyS0,fast"}) {
        SCOPED_TRACE(value);
        std::string why;
        EXPECT_FALSE(ParseLineTarget(value, why).has_value());
        EXPECT_FALSE(why.empty());
    }
}

TEST(LineTarget, ComNumberReadsTheEnvironmentWithTheSerialDeviceAsDefault) {
    // Cleared first, so a value inherited from the shell cannot hide the default. Device numbers
    // start at 0, so COM3 gives ttyS2.
    unsetenv("TVX_COM3");
    std::string why;
    auto fallback = LineTargetOfCom(3, why);
    ASSERT_TRUE(fallback.has_value());
    EXPECT_EQ(fallback->Path, "/dev/ttyS2");

    setenv("TVX_COM3", "stdio,local", 1);
    auto fromEnvironment = LineTargetOfCom(3, why);
    ASSERT_TRUE(fromEnvironment.has_value());
    EXPECT_EQ(fromEnvironment->TargetKind, Kind::Stdio);
    EXPECT_TRUE(fromEnvironment->Local);

    // A variable that is set but malformed is an error and does not fall back to the serial
    // device. The reason has to name the variable.
    setenv("TVX_COM3", "fd:nope", 1);
    EXPECT_FALSE(LineTargetOfCom(3, why).has_value());
    EXPECT_NE(why.find("TVX_COM3"), std::string::npos);
    unsetenv("TVX_COM3");
}

} // namespace
} // namespace tvx
