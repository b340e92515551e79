// The usage screen, the command-line error screen and the port-open messages.
#include "driver/error_screens.h"

#include <string_view>

#include "platform/console/console.h"
#include "platform/console/keyboard.h"
#include "platform/exit_chain.h"
#include "support/errors.h"

namespace tvx {

// Carries the keyword's name from the command line readers to TypeText, beside the code they
// return. Each thread has its own copy, so reading and reporting must happen on the same thread.
thread_local std::string RangeErrorName;

namespace {

constexpr std::string_view Corvane = "Corvane";
constexpr std::string_view VersionText = "1.01d";

// A row without Type is a range error whose text TypeText builds. Solution may be empty too, as
// for code 42.
struct ScreenError {
    std::uint8_t Code;
    // Empty for the range errors: "Range Error - " and the keyword's name.
    std::string_view Type;
    std::string_view Solution;
};

constexpr std::string_view RangeError = "Range Error - ";

// The codes are the literal numbers returned by the command line readers, so a new code there
// needs a row here. The ranges in the texts are written out by hand and must be changed together
// with the limits in the keyword table.
constexpr ScreenError ScreenErrors[] = {
    {1, "Multi Protocols Specified", "Specify 1 Protocol."},
    {2, "Multi ZModem Management Options", "Specify 1 File Management Option."},
    {3, "Invalid Parameter", "Check For Command Line Errors."},
    {19, "", "Valid Range is 0 - 65535"},
    {20, "", "Valid Range is 0 - 65535"},
    {21, "", "Valid Range is 0 - 65535"},
    {22, "", "Valid Range is 0 - 65535"},
    {23, "", "Valid Range is 0 - 255"},
    {24, "", "Valid Range is 0 - 255"},
    {25, "", "Valid Range is 0 - 255"},
    {26, "Invalid Path - DD", "Enter a Valid Path."},
    {27, "Invalid Path and Filename Specified - FLN", "Enter a Valid Path and Filename."},
    {28, "", "Valid Range is 0 - 65535"},
    {29, "", "Valid Range is 0 - 65535"},
    {30, "", "Valid range is 0 - 115200"},
    {31, "", "Valid range is 0 - 2"},
    {33, "", "Valid range is 1 - 36"},
    {34, "", "Valid range is 0 - 115200"},
    {35, "", "Specify a IRQ Value in the range of 0 - 15"},
    {36, "", "Specify a Valid Hexadecimal Value for the Base Address."},
    {37, "", "Valid Range is 0 - 65535"},
    {38, "", "Valid Range is 0 - 65535"},
    {39, "", "Specify NoParity, OddParity, EvenParity, MarkParity, or SpaceParity"},
    {40, "", "Valid range is 1 - 2"},
    {41, "", "Valid range is 5 - 8"},
    {42, "Protocol Setup Failed, Error = ", ""},
    {43, "Invalid path or filename - @FL", "Check Path and Filename."},
    {45, "No Carrier ...", "Check that the proper comport was selected."},
    {47, "Use With DSZ Standards", "Use the dsz command."},
    {48, "Invalid path or filename - @/dsz mode", "Check Path and Filename."},
    {50, "DSZLOG environment variable does not exist.", "Set the DSZLOG environment variable"},
};

// Returns a pointer into the constant table, or null for a code without a row. TypeText and
// ReportCommandLineError both accept the null.
const ScreenError* FindScreenError(std::uint8_t code) {
    for (const ScreenError& error : ScreenErrors) {
        if (error.Code == code)
            return &error;
    }
    return nullptr;
}

// Builds the text after "Type". For "BFC=300" the code is 23, whose row has no Type, so the result
// is "Range Error - BFC". An unknown code gives an empty text.
std::string TypeText(std::uint8_t code, const ScreenError* error) {
    if (error == nullptr)
        return {};
    // This row's Type ends in "Error = ", and the value LastError holds at this moment completes
    // it.
    if (code == 42)
        return std::string(error->Type) + std::to_string(LastError);
    // Cuts the name to three characters at most; substr accepts shorter names such as "SI"
    // unchanged.
    if (error->Type.empty())
        return std::string(RangeError) + RangeErrorName.substr(0, 3);
    return std::string(error->Type);
}

// Three entries a line, starting in columns 1, 26 and 49.
constexpr std::string_view UsageLines[14][3] = {
    {"sxr - send relax xmodem", "sx  - send xmodem", "sxc - send xmodem crc"},
    {"sxk - send xmodem 1k", "sxg - send xmodem 1kG", "rxr - recv relax xmodem"},
    {"rx  - recv xmodem", "rxg - recv xmodem 1kG", "rxk - recv zmodem 1k"},
    {"rxc - recv xmodem crc", "sy  - send ymodem", "syg - send ymodemg"},
    {"syh - send ymodemg btch", "ry  - recv ymodem", "ryg - recv ymodemg"},
    {"ryh - recv ymodemg btch", "n1k - no 1k blocks", "nrx - no relaxed blocks"},
    {"sz  - send zmodem", "rz  - receive zmodem", "rzr - zmodem recover"},
    {"zf1 - writenewerlonger", "zf2 - writecrc", "zf3 - writeappend"},
    {"zf4 - writeclobber", "zf5 - writenewer", "zf6 - writedifferent"},
    {"zf7 - writeprotect", "z8k - 8k Zmodem Pkts", "zkn - skip no file"},
    {"zov - override trans", "dd  - destination dir", "sab - set actual bps"},
    {"@fl - path/name file lst", "com - comport number", "bd  - baud override"},
    {"irq - irq/base override", "fnm - filename", "par - parity type"},
    {"stb - stop bits", "dtb - databits", "dsz - use dsz standards"},
};

// Pads with spaces up to each column. In the first row the 23 characters of "sxr - send relax
// xmodem" get 2 spaces, so the next entry starts in column 26.
std::string UsageLine(const std::string_view (&entries)[3]) {
    constexpr std::size_t Columns[] = {1, 26, 49};
    std::string line;
    for (std::size_t i = 0; i < 3; ++i) {
        // Columns count from 1, so the text before column 26 is 25 characters long. The test also
        // keeps the unsigned subtraction from wrapping when an entry is too long; the next one
        // then follows without a gap. To keep a space between them, a first entry may have 24
        // characters and a second 22.
        if (line.size() < Columns[i] - 1)
            line.append(Columns[i] - 1 - line.size(), ' ');
        line += entries[i];
    }
    return line;
}

struct PortOpenMessage {
    ErrorCode Error;
    std::string_view Message;
};

// Only these errors have a text. ReportPortOpenFailure prints nothing for any other value.
constexpr PortOpenMessage PortOpenMessages[] = {
    {OutOfRange, "Buffer Size Incorrect"},
    {NoMemory, "Not Enough Memory to Initialize Port"},
    {NoUart, "No UART Chip."},
    {NoSlots, "Too Many Ports Opened"},
    {BadBaud, "Invalid Baud Rate for current port"},
    {BadParityOption, "Invalid Parity Specified"},
};

} // namespace

// Shows the type and solution for the code, then stops the program. A code without a row still
// gets the screen, with both texts blank.
void ReportCommandLineError(std::uint8_t code) {
    const ScreenError* error = FindScreenError(code);
    TheScreen().Clear();
    Beep();
    ShowLine();
    ShowLine("TVX has detected a command line error!!!!!!");
    ShowLine();
    ShowLine("Type       : " + TypeText(code, error));
    ShowLine();
    ShowText("Solution   : ");
    // ShowText above left the line open, so both branches must end it: with the solution and a
    // blank line after it, or with nothing more.
    if (error != nullptr && !error->Solution.empty()) {
        ShowLine(error->Solution);
        ShowLine();
    } else {
        ShowLine();
    }
    // Flushed here because StopProgram ends the run and no later call in this function could do
    // it.
    FlushScreen();
    StopProgram(0);
}

// Prints the fourteen rows of UsageLines and waits for Enter, then clears the screen and returns,
// unlike the error screen, which ends the program.
void ShowUsage() {
    TheScreen().Clear();
    ShowLine(std::string(Corvane) + " Protocol Module Version " + std::string(VersionText) +
             " (DigiBoard)");
    ShowLine();
    ShowLine("Command Summary Listing");
    ShowLine();
    for (const auto& entries : UsageLines)
        ShowLine(UsageLine(entries));
    ShowLine();
    ShowLine("For Greater Detail Refer To The Documentation");
    ShowLine();
    ShowText("Press Enter to Continue.......");
    // The prompt has no line end and ReadLine blocks, so the output is flushed first to have the
    // prompt visible during the wait.
    FlushScreen();
    ReadLine();
    TheScreen().Clear();
}

// Reads LastError itself, so it must be called before another operation overwrites the value left
// by the failed open.
void ReportPortOpenFailure() {
    for (const PortOpenMessage& message : PortOpenMessages) {
        if (message.Error == LastError) {
            ShowLine(message.Message);
            return;
        }
    }
}

} // namespace tvx
