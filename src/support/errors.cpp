// Error codes: the message table and ErrorText.
#include "support/errors.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace tvx {

thread_local constinit ErrorCode LastError = 0;

namespace {

struct ErrorMessage {
    ErrorCode Code;
    std::string_view Text;
};

// Sorted by code, so a lookup is a binary search.
constexpr ErrorMessage ErrorMessages[] = {
    {0, "Ok"},
    {2, "File not found"},
    {3, "Path not found"},
    {4, "Too many open files"},
    {5, "File access denied"},
    {6, "Invalid file handle"},
    {8, "Insufficient memory"},
    {15, "Invalid drive"},
    {18, "No more files"},
    {100, "Attempt to read beyond end of file"},
    {101, "Disk is full"},
    {102, "File not Assigned"},
    {103, "File not open"},
    {104, "File not open for input"},
    {105, "File not open for output"},
    {106, "Invalid format for packed window"},
    {150, "Disk is write-protected"},
    {151, "Unknown disk unit"},
    {152, "Drive is not ready"},
    {153, "Unknown command"},
    {154, "Data error"},
    {155, "Bad request structure length"},
    {156, "Seek error"},
    {157, "Unknown media type"},
    {158, "Disk sector not found"},
    {159, "Printer is out of paper"},
    {160, "Device write error"},
    {161, "Device read error"},
    {162, "General failure"},
    {2900, "Cannot open port, no slots available"},
    {2901, "UART receiver overrun"},
    {2902, "UART receiver parity error"},
    {2903, "UART receiver framing error"},
    {2910, "Int14 transmit failed"},
    {2911, "Int14 receive failed"},
    {2920, "Block shorter than requested"},
    {2921, "No room for new char in buffer"},
    {2922, "No characters to get"},
    {2923, "Timed out waiting for data"},
    {2924, "String shorter than requested"},
    {2925, "String longer than 255"},
    {2926, "User aborted while waiting"},
    {2930, "No room in table to add new entry"},
    {2931, "Modem - no command registered"},
    {2940, "Failed to open or write to the event file"},
    {2941, "Failed to open or write to the trace file"},
    {8900, "Out-of-range port number"},
    {8901, "General out-of-range error"},
    {8902, "Port not open"},
    {8903, "Bad baud rate for this device"},
    {8904, "General programming error"},
    {8905, "No device layer installed"},
    {8906, "No UART at this address"},
    {8907, "Bad parity option for this device"},
    {8909, "No end of list marker found in file list"},
    {8910, "Operation only allowed on buffered ports"},
    {8911, "Function not supported by device-layer"},
    {9900, "Xmodem init failed"},
    {9901, "Xmodem init was canceled on request"},
    {9902, "Cancel requested"},
    {9903, "Duplicate block received"},
    {9904, "Wrong block number received"},
    {9905, "Directory not found in protocol transmit"},
    {9906, "No matching files in protocol transmit"},
    {9907, "Long packet received during protocol"},
    {9908, "End of transmitted file"},
    {9909, "Protocol handshake in progress"},
    {9910, "Incoming file was renamed"},
    {9911, "Incomming file already exists"},
    {9912, "Header has bad file size"},
    {9913, "Header has bad date/time"},
    {9914, "Unexpected char during protocol"},
    {9915, "Incorrect CRC or checksum received"},
    {9916, "No search mask specified for transmit"},
    {9917, "No filename specified for receive"},
    {9918, "ASCII receive - Press <ESC> to end"},
    {9919, "Received file rejected"},
    {9920, "Too many errors received during protocol"},
    {9925, "Zmodem - got CrcE DataSubpacket"},
    {9926, "Zmodem - got CrcW DataSubpacket"},
    {9927, "Zmodem - got CrcQ DataSubpacket"},
    {9928, "Zmodem - got CrcG DataSubpacket"},
    {9929, "Zmodem - got garbage from remote"},
    {9930, "Zmodem - skip file"},
    {9931, "Zmodem - bad file position"},
    {9932, "Zmodem - specified file does not exist"},
    {9933, "Zmodem - not allowed to overwrite file"},
    {9934, "Zmodem - never got proper handshake"},
    {9935, "Zmodem - no files to receive"},
    {9940, "Unexpected data in modem result"},
    {9941, "Modem response - CONNECT"},
    {9942, "Modem response - RING"},
    {9943, "Modem response - NO CARRIER"},
    {9944, "Modem response - NO DIALTONE"},
    {9945, "Modem response - BUSY"},
    {9947, "Modem response - NO ANSWER"},
    {9948, "Modem response - RINGING"},
    {9949, "Modem response - VOICE"},
    {9950, "Modem returned error (or other misc errors)"},
    {9960, "Unknown compression method"},
    {9961, "Cannot extract, file is encrypted"},
    {9962, "Bad CRC, file is probably corrupted"},
    {9963, "Unable to create output file"},
    {9964, "Bad archive file format"},
    {9965, "Not an LZH file"},
    {9966, "Not a ZIP file"},
};

constexpr bool IsSortedByCode() {
    for (std::size_t i = 1; i < std::size(ErrorMessages); ++i) {
        if (ErrorMessages[i - 1].Code >= ErrorMessages[i].Code)
            return false;
    }
    return true;
}
static_assert(IsSortedByCode());

} // namespace

std::string ErrorText(ErrorCode code) {
    ErrorCode base = code % SoftErrorOffset;
    auto* end = std::end(ErrorMessages);
    auto* found = std::lower_bound(std::begin(ErrorMessages), end, base,
                                   [](const ErrorMessage& m, ErrorCode c) { return m.Code < c; });
    if (found != end && found->Code == base)
        return std::string(found->Text);
    // The full code, not its base: a soft code must stay recognisable.
    return "Unknown error code " + std::to_string(code);
}

} // namespace tvx
