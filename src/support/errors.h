// Error codes: the one code every layer leaves in LastError, and the text for any code.
#pragma once

#include <cstdint>
#include <string>

namespace tvx {

using ErrorCode = std::uint16_t;

// Every code the program knows, each once: its name, its number and its message. An empty
// message means the code has none of its own, and ErrorText names it by number. Sorted by
// number.
#define TVX_ERROR_CODES(X)                                                                         \
    X(NoError, 0, "Ok")                                                                            \
    /* DOS */                                                                                      \
    X(FileNotFound, 2, "File not found")                                                           \
    X(PathNotFound, 3, "Path not found")                                                           \
    X(TooManyOpenFiles, 4, "Too many open files")                                                  \
    X(AccessDenied, 5, "File access denied")                                                       \
    X(InvalidHandle, 6, "Invalid file handle")                                                     \
    X(NoMemory, 8, "Insufficient memory")                                                          \
    X(InvalidDrive, 15, "Invalid drive")                                                           \
    X(NoMoreFiles, 18, "No more files")                                                            \
    X(ReadBeyondEnd, 100, "Attempt to read beyond end of file")                                    \
    X(DiskFull, 101, "Disk is full")                                                               \
    X(FileNotAssigned, 102, "File not Assigned")                                                   \
    X(FileNotOpen, 103, "File not open")                                                           \
    X(FileNotOpenForInput, 104, "File not open for input")                                         \
    X(FileNotOpenForOutput, 105, "File not open for output")                                       \
    X(InvalidPackedFormat, 106, "Invalid format for packed window")                                \
    X(WriteProtected, 150, "Disk is write-protected")                                              \
    X(UnknownUnit, 151, "Unknown disk unit")                                                       \
    X(DriveNotReady, 152, "Drive is not ready")                                                    \
    X(UnknownCommand, 153, "Unknown command")                                                      \
    X(DataError, 154, "Data error")                                                                \
    X(BadRequestLength, 155, "Bad request structure length")                                       \
    X(SeekError, 156, "Seek error")                                                                \
    X(UnknownMedia, 157, "Unknown media type")                                                     \
    X(SectorNotFound, 158, "Disk sector not found")                                                \
    X(OutOfPaper, 159, "Printer is out of paper")                                                  \
    X(WriteFault, 160, "Device write error")                                                       \
    X(ReadFault, 161, "Device read error")                                                         \
    X(GeneralFailure, 162, "General failure")                                                      \
    /* the port */                                                                                 \
    X(NoSlots, 2900, "Cannot open port, no slots available")                                       \
    X(Overrun, 2901, "UART receiver overrun")                                                      \
    X(ParityError, 2902, "UART receiver parity error")                                             \
    X(FramingError, 2903, "UART receiver framing error")                                           \
    X(TransmitFailed, 2910, "Int14 transmit failed")                                               \
    X(ReceiveFailed, 2911, "Int14 receive failed")                                                 \
    X(BlockShort, 2920, "Block shorter than requested")                                            \
    X(NoRoom, 2921, "No room for new char in buffer")                                              \
    X(NoCharacters, 2922, "No characters to get")                                                  \
    X(TimedOut, 2923, "Timed out waiting for data")                                                \
    X(StringShort, 2924, "String shorter than requested")                                          \
    X(StringTooLong, 2925, "String longer than 255")                                               \
    X(UserAbort, 2926, "User aborted while waiting")                                               \
    X(TableFull, 2930, "No room in table to add new entry")                                        \
    X(NoModemCommand, 2931, "Modem - no command registered")                                       \
    X(EventFileFailed, 2940, "Failed to open or write to the event file")                          \
    X(TraceFileFailed, 2941, "Failed to open or write to the trace file")                          \
    X(OpenRefused, 2960, "")                                                                       \
    X(PortNotServed, 8900, "Out-of-range port number")                                             \
    X(OutOfRange, 8901, "General out-of-range error")                                              \
    X(PortNotOpen, 8902, "Port not open")                                                          \
    X(BadBaud, 8903, "Bad baud rate for this device")                                              \
    X(GeneralProgrammingError, 8904, "General programming error")                                  \
    X(NoDeviceLayer, 8905, "No device layer installed")                                            \
    X(NoUart, 8906, "No UART at this address")                                                     \
    X(BadParityOption, 8907, "Bad parity option for this device")                                  \
    X(NoEndOfListMarker, 8909, "No end of list marker found in file list")                         \
    X(BufferedPortsOnly, 8910, "Operation only allowed on buffered ports")                         \
    X(NotSupportedByDevice, 8911, "Function not supported by device-layer")                        \
    /* the protocols */                                                                            \
    X(InitFailed, 9900, "Xmodem init failed")                                                      \
    X(InitCanceled, 9901, "Xmodem init was canceled on request")                                   \
    X(CancelRequested, 9902, "Cancel requested")                                                   \
    X(DuplicateBlock, 9903, "Duplicate block received")                                            \
    X(WrongBlockNumber, 9904, "Wrong block number received")                                       \
    X(MaskDirectoryNotFound, 9905, "Directory not found in protocol transmit")                     \
    X(NoMatchingFiles, 9906, "No matching files in protocol transmit")                             \
    X(LongPacket, 9907, "Long packet received during protocol")                                    \
    X(EndOfTransmittedFile, 9908, "End of transmitted file")                                       \
    X(HandshakeInProgress, 9909, "Protocol handshake in progress")                                 \
    X(IncomingFileRenamed, 9910, "Incoming file was renamed")                                      \
    X(IncomingFileExists, 9911, "Incomming file already exists")                                   \
    X(BadHeaderSize, 9912, "Header has bad file size")                                             \
    X(BadHeaderDate, 9913, "Header has bad date/time")                                             \
    X(UnexpectedChar, 9914, "Unexpected char during protocol")                                     \
    X(BadCheck, 9915, "Incorrect CRC or checksum received")                                        \
    X(NoSearchMask, 9916, "No search mask specified for transmit")                                 \
    X(NoReceiveName, 9917, "No filename specified for receive")                                    \
    X(AsciiReceiveEnds, 9918, "ASCII receive - Press <ESC> to end")                                \
    X(FileRejected, 9919, "Received file rejected")                                                \
    X(TooManyErrors, 9920, "Too many errors received during protocol")                             \
    X(GotCrcE, 9925, "Zmodem - got CrcE DataSubpacket")                                            \
    X(GotCrcW, 9926, "Zmodem - got CrcW DataSubpacket")                                            \
    X(GotCrcQ, 9927, "Zmodem - got CrcQ DataSubpacket")                                            \
    X(GotCrcG, 9928, "Zmodem - got CrcG DataSubpacket")                                            \
    X(GotGarbage, 9929, "Zmodem - got garbage from remote")                                        \
    X(SkipFile, 9930, "Zmodem - skip file")                                                        \
    X(BadFilePosition, 9931, "Zmodem - bad file position")                                         \
    X(NoLocalFile, 9932, "Zmodem - specified file does not exist")                                 \
    X(MayNotOverwrite, 9933, "Zmodem - not allowed to overwrite file")                             \
    X(NoHandshake, 9934, "Zmodem - never got proper handshake")                                    \
    X(NoFilesToReceive, 9935, "Zmodem - no files to receive")                                      \
    X(HeaderReceived, 9937, "")                                                                    \
    X(NoHeaderYet, 9938, "")                                                                       \
    /* modems */                                                                                   \
    X(UnexpectedModemData, 9940, "Unexpected data in modem result")                                \
    X(ModemConnect, 9941, "Modem response - CONNECT")                                              \
    X(ModemRing, 9942, "Modem response - RING")                                                    \
    X(ModemNoCarrier, 9943, "Modem response - NO CARRIER")                                         \
    X(ModemNoDialtone, 9944, "Modem response - NO DIALTONE")                                       \
    X(ModemBusy, 9945, "Modem response - BUSY")                                                    \
    X(ModemNoAnswer, 9947, "Modem response - NO ANSWER")                                           \
    X(ModemRinging, 9948, "Modem response - RINGING")                                              \
    X(ModemVoice, 9949, "Modem response - VOICE")                                                  \
    X(ModemError, 9950, "Modem returned error (or other misc errors)")                             \
    /* archives */                                                                                 \
    X(UnknownCompression, 9960, "Unknown compression method")                                      \
    X(FileEncrypted, 9961, "Cannot extract, file is encrypted")                                    \
    X(ArchiveCorrupted, 9962, "Bad CRC, file is probably corrupted")                               \
    X(CannotCreateOutput, 9963, "Unable to create output file")                                    \
    X(BadArchiveFormat, 9964, "Bad archive file format")                                           \
    X(NotLzhFile, 9965, "Not an LZH file")                                                         \
    X(NotZipFile, 9966, "Not a ZIP file")

// Turns one list entry into a typed constant and drops its text: X(FileNotFound, 2, "File not
// found") becomes an ErrorCode named FileNotFound with value 2. Being inline, each constant is one
// entity however many source files include this header. The plain "=" lets a number above 65535
// wrap to 16 bits instead of being an error by rule: 70000 would become 4464. At the end of the
// list the order check in errors.cpp would then stop the build, because it compares the values
// after the wrap.
#define TVX_NAME_ERROR_CODE(name, code, text) inline constexpr ErrorCode name = code;
// The message table in errors.cpp expands the same list and refers to these constants by name, so
// a new code needs just one X line, put in its place by number. A repeated name fails here as a
// redefinition; a repeated or misplaced number fails the static_assert there. Numbers must stay
// below 10000, because ErrorText reduces its argument modulo SoftErrorOffset and could never match
// a larger one. Entries with an empty text, such as OpenRefused, still get a constant but are left
// out of the lookup table, so ErrorText(2960) gives "Unknown error code 2960".
TVX_ERROR_CODES(TVX_NAME_ERROR_CODE)
#undef TVX_NAME_ERROR_CODE

// Codes of 10000 and above are the soft form of the code 10000 lower: the same condition,
// met where the caller may go on.
inline constexpr ErrorCode SoftErrorOffset = 10000;

// Expects a plain code from the list. Soft(FileNotFound) is 10002; ErrorText takes it modulo
// 10000, finds 2 and returns "File not found", so soft codes need no table entries of their own.
// The result differs from the plain code, so a comparison with FileNotFound does not match
// Soft(FileNotFound): code that accepts both forms must test for both. Soft(NoError) is 10000,
// which is not zero although its text is "Ok". For a code without a message the soft number is
// shown: Soft(OpenRefused) reads "Unknown error code 12960".
constexpr ErrorCode Soft(ErrorCode code) {
    // Both 16-bit operands are promoted to int, so the sum itself is exact and the cast narrows it
    // back. The highest listed code, 9966, gives 19966, well within 16 bits. The largest argument
    // that fits is 55535; from 55536 on the result wraps, and 55536 itself would come out as 0,
    // the value of NoError.
    return static_cast<ErrorCode>(SoftErrorOffset + code);
}

// Program-wide values are thread_local: a test that runs a sender and a receiver
// in one process gives each side its own thread, so each has its own copy,
// exactly as two programs would.
extern thread_local constinit ErrorCode LastError;

// The message for any 16-bit code; never fails.
std::string ErrorText(ErrorCode code);

} // namespace tvx
