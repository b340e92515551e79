// The command line: the keyword table in its order of testing, and its checks.
#include "driver/command_line.h"

#include <cstdlib>

#include "driver/error_screens.h"
#include "driver/transfer_settings.h"
#include "platform/files/dos_files.h"
#include "port/port_options.h"
#include "support/strings.h"

namespace tvx {

namespace {

// CheckPath cuts off the drive and the first dot before this set is applied, so a colon or dot
// found here is a surplus one: "A.B.C" fails on its second dot. Directory text is tested with its
// dots still in place, so "SUB.DIR\X" is refused too.
constexpr std::string_view BadNameChars = " +=/[]\":;,?*<>|.";

// Exact compares the whole token, which keeps "SX" from taking "SXC". Contains accepts the text
// anywhere in the token, not only at its start, so the order of the table matters most for those
// entries.
enum class Match { Exact, Contains };

enum class Action {
    DszMode,
    ClearUse1K,
    ClearRaiseDtr,
    ClearRaiseRts,
    ClearRelaxed,
    AddPortClearMask,
    AddDefaultPortOptions,
    AddHandshakeLines,
    Parity,
    SetRelaxed,
    Protocol,
    FileList,
    DszFileList,
    Number,
    ZmodemOverride,
    ZmodemSkipNoLocal,
    ZmodemRecover,
    ZmodemBigBlocks,
    ZmodemOption,
    AddProtocolOptions,
    DestinationDir,
    LogName,
    ComPort,
    FileName,
    Irq,
};

// A numeric keyword: its range, its error code and how the value is stored.
struct NumberRule {
    std::int32_t Low;
    std::int32_t High;
    std::uint8_t Error;
    void (*Store)(std::int32_t value);
};

// One row of the table. Matches reads Text and Matching, Apply switches on Act, and the remaining
// members matter only to the actions that read them, so most rows leave them at their defaults.
struct Keyword {
    std::string_view Text;
    Match Matching;
    Action Act;
    // Flags: the amount added. Protocols: the protocol number, and Sending
    // in Extra. ZmodemOption: the option.
    std::uint16_t Value = 0;
    bool Extra = false;
    // Number keywords: the name for "Range Error - " and the rule.
    std::string_view RangeName = {};
    NumberRule Rule = {};
};

// The member is a template argument, so each instance is a plain function whose address fits
// NumberRule::Store, whatever the field's type. The cast narrows without checking; ReadNumber must
// have tested the range first.
template <auto Member> void Store(std::int32_t value) {
    using Field = std::remove_reference_t<decltype(TransferSettings.*Member)>;
    TransferSettings.*Member = static_cast<Field>(value);
}

// For the serial line values: besides the field it sets LineGiven, as ReadParity does, so BD=,
// STB=, DTB= and PAR= all leave the same mark.
template <auto Member> void StoreLine(std::int32_t value) {
    Store<Member>(value);
    TransferSettings.LineGiven = true;
}

using R = TransferSettingsRecord;

// In the order of testing: the first match handles the token. "STD=" comes
// before "TD=", whose text it contains.
constexpr Keyword Keywords[] = {
    {"DSZ", Match::Exact, Action::DszMode},
    {"N1K", Match::Exact, Action::ClearUse1K},
    {"IDT", Match::Exact, Action::ClearRaiseDtr},
    {"IRT", Match::Exact, Action::ClearRaiseRts},
    {"NRX", Match::Exact, Action::ClearRelaxed},
    {"RPG", Match::Exact, Action::AddPortClearMask, 1},
    {"RD", Match::Exact, Action::AddPortClearMask, 2},
    {"EPP", Match::Exact, Action::AddPortClearMask, 4},
    {"ROC", Match::Exact, Action::AddPortClearMask, 16},
    {"DMC", Match::Exact, Action::AddPortClearMask, 32},
    {"RMO", Match::Exact, Action::AddPortClearMask, 64},
    {"IDC", Match::Exact, Action::AddDefaultPortOptions, 8},
    {"HUD", Match::Exact, Action::AddHandshakeLines, 1},
    {"HUR", Match::Exact, Action::AddHandshakeLines, 2},
    {"HRD", Match::Exact, Action::AddHandshakeLines, 4},
    {"HRC", Match::Exact, Action::AddHandshakeLines, 8},
    {"HDA", Match::Exact, Action::AddHandshakeLines, 16},
    {"HSA", Match::Exact, Action::AddHandshakeLines, 64},
    {"HRA", Match::Exact, Action::AddHandshakeLines, 32},
    {"HCA", Match::Exact, Action::AddHandshakeLines, 128},
    {"PAR=", Match::Contains, Action::Parity},
    {"SXR", Match::Exact, Action::SetRelaxed},
    {"SX", Match::Exact, Action::Protocol, 0, true},
    {"RX", Match::Exact, Action::Protocol, 0, false},
    {"SXC", Match::Exact, Action::Protocol, 1, true},
    {"RXC", Match::Exact, Action::Protocol, 1, false},
    {"SXK", Match::Exact, Action::Protocol, 2, true},
    {"RXK", Match::Exact, Action::Protocol, 2, false},
    {"SXG", Match::Exact, Action::Protocol, 3, true},
    {"RXG", Match::Exact, Action::Protocol, 3, false},
    {"SY", Match::Exact, Action::Protocol, 4, true},
    {"SYB", Match::Exact, Action::Protocol, 4, true},
    {"RY", Match::Exact, Action::Protocol, 4, false},
    {"RYB", Match::Exact, Action::Protocol, 4, false},
    {"SYG", Match::Exact, Action::Protocol, 5, true},
    {"SYH", Match::Exact, Action::Protocol, 5, true},
    {"RYG", Match::Exact, Action::Protocol, 5, false},
    {"RYH", Match::Exact, Action::Protocol, 5, false},
    {"SZ", Match::Exact, Action::Protocol, 6, true},
    {"RZ", Match::Exact, Action::Protocol, 6, false},
    {"@FL=", Match::Contains, Action::FileList},
    {"@", Match::Contains, Action::DszFileList},
    {"INP=", Match::Contains, Action::Number, 0, false, "INP", {0, 65535, 37, Store<&R::InSize>}},
    {"OTB=", Match::Contains, Action::Number, 0, false, "OTB", {0, 65535, 38, Store<&R::OutSize>}},
    {"ZOV", Match::Exact, Action::ZmodemOverride},
    {"ZKN", Match::Exact, Action::ZmodemSkipNoLocal},
    {"RZR", Match::Exact, Action::ZmodemRecover},
    {"Z8K", Match::Exact, Action::ZmodemBigBlocks},
    {"ZF1", Match::Exact, Action::ZmodemOption, 1},
    {"ZF2", Match::Exact, Action::ZmodemOption, 2},
    {"ZF3", Match::Exact, Action::ZmodemOption, 3},
    {"ZF4", Match::Exact, Action::ZmodemOption, 4},
    {"ZF5", Match::Exact, Action::ZmodemOption, 5},
    {"ZF6", Match::Exact, Action::ZmodemOption, 6},
    {"ZF7", Match::Exact, Action::ZmodemOption, 7},
    {"GID", Match::Exact, Action::AddProtocolOptions, 1},
    {"GHD", Match::Exact, Action::AddProtocolOptions, 2},
    {"GRL", Match::Exact, Action::AddProtocolOptions, 4},
    {"DHW=",
     Match::Contains,
     Action::Number,
     0,
     false,
     "DHW",
     {0, 65535, 19, Store<&R::DefaultStartWait>}},
    {"DHR=",
     Match::Contains,
     Action::Number,
     0,
     false,
     "DHR",
     {0, 65535, 20, Store<&R::DefaultStartRetries>}},
    {"DTT=",
     Match::Contains,
     Action::Number,
     0,
     false,
     "DTT",
     {0, 65535, 21, Store<&R::TransmitWaitTicks>}},
    {"SI=",
     Match::Contains,
     Action::Number,
     0,
     false,
     "SI",
     {0, 65535, 22, Store<&R::StatusPeriodTicks>}},
    {"BFC=", Match::Contains, Action::Number, 0, false, "BFC", {0, 255, 23, Store<&R::BlockFill>}},
    {"GHO=", Match::Contains, Action::Number, 0, false, "GHO", {0, 255, 24, Store<&R::ZoneHours>}},
    {"STD=",
     Match::Contains,
     Action::Number,
     0,
     false,
     "STD",
     {0, 65535, 29, Store<&R::Turnaround>}},
    {"TD=", Match::Contains, Action::Number, 0, false, "td", {0, 255, 25, Store<&R::ReceiveDelay>}},
    {"DD=", Match::Contains, Action::DestinationDir},
    {"FLN=", Match::Contains, Action::LogName},
    {"OH=", Match::Contains, Action::Number, 0, false, "OH", {0, 65535, 28, Store<&R::Overhead>}},
    {"SAB=",
     Match::Contains,
     Action::Number,
     0,
     false,
     "SAB",
     {0, 115200, 30, Store<&R::ActualBps>}},
    {"BD=", Match::Contains, Action::Number, 0, false, "BD", {0, 115200, 34, StoreLine<&R::Baud>}},
    {"STB=", Match::Contains, Action::Number, 0, false, "STB", {1, 2, 40, StoreLine<&R::StopBits>}},
    {"DTB=", Match::Contains, Action::Number, 0, false, "DTB", {5, 8, 41, StoreLine<&R::DataBits>}},
    {"SOO=",
     Match::Contains,
     Action::Number,
     0,
     false,
     "SOO",
     {0, 2, 31, Store<&R::ExistingAction>}},
    {"COM=", Match::Contains, Action::ComPort},
    {"FNM=", Match::Contains, Action::FileName},
    {"IRQ=", Match::Contains, Action::Irq},
};

// Keyword texts are written in upper case and ReadCommandLine upper-cases each argument, so a
// plain comparison is enough here.
bool Matches(const Keyword& keyword, std::string_view token) {
    if (keyword.Matching == Match::Exact)
        return token == keyword.Text;
    return token.find(keyword.Text) != std::string_view::npos;
}

// The characters after the first `mark`, to the end of the token.
std::string_view After(std::string_view token, char mark) {
    // Only the first mark splits, so later ones stay in the value: "FNM=A=B" gives "A=B". A token
    // without the mark gives an empty view. The result points into the token and must not outlive
    // it.
    std::size_t at = token.find(mark);
    return at == std::string_view::npos ? std::string_view{} : token.substr(at + 1);
}

// Adds rather than ORs. From a word of 0, RPG and EPP give 1 + 4 = 5, but a keyword given twice is
// counted twice. The cast brings the int sum back to 16 bits, wrapping at 65536.
std::uint16_t Added(std::uint16_t word, std::uint16_t amount) {
    return static_cast<std::uint16_t>(word + amount);
}

// Searches the whole token for a parity name, so "PAR=EVENPARITY" stores 2. When no name is found
// the settings stay untouched and only the error name is set.
std::uint8_t ReadParity(std::string_view token) {
    struct ParityName {
        std::string_view Name;
        std::uint8_t Parity;
    };
    // In this order: the first name found wins.
    constexpr ParityName Names[] = {
        {"NOPARITY", 0}, {"ODDPARITY", 1}, {"EVENPARITY", 2}, {"SPACEPARITY", 4}, {"MARKPARITY", 3},
    };
    for (const ParityName& name : Names) {
        if (token.find(name.Name) != std::string_view::npos) {
            TransferSettings.Parity = name.Parity;
            TransferSettings.LineGiven = true;
            return 0;
        }
    }
    RangeErrorName = "PAR";
    return 39;
}

// Handles every Action::Number row: the row supplies the limits, the error code and the function
// that stores the value, so a new numeric keyword needs only a row here and an entry for its code
// in the error screen's table.
std::uint8_t ReadNumber(const Keyword& keyword, std::string_view token) {
    // Set before the test so that the error screen can name the keyword. It stays set after an
    // accepted value, which does no harm because only range errors show it.
    RangeErrorName = std::string(keyword.RangeName);
    std::int32_t value = TextToLong(After(token, '='));
    // Both limits are inclusive, and the test works on the full 32-bit value before Store narrows
    // it. "BFC=256" returns 23 and leaves BlockFill as it was.
    if (value < keyword.Rule.Low || value > keyword.Rule.High)
        return keyword.Rule.Error;
    keyword.Rule.Store(value);
    return 0;
}

// Drops CheckPath's reason, since each caller reports its own code: 26 for DD=, 27 for FLN=, 43
// for @FL= and 48 for a bare "@".
bool PathRefused(std::string_view path) {
    return CheckPath(path) != 0;
}

// A list named after "@FL=" or "@" must be a sound path or an existing file.
std::uint8_t ReadFileList(std::string_view name, std::uint8_t error) {
    // Both tests must fail for a refusal. A sound path is accepted without looking for the file,
    // while one that CheckPath refuses, such as a name of nine characters, still passes if the
    // search finds it.
    if (PathRefused(name) && !FileExists(name))
        return error;
    TransferSettings.UseFileList = true;
    TransferSettings.ListFile = std::string(name);
    return 0;
}

// Takes two forms: "COM=3" gives the number itself, and "COM=%NAME%" reads it from an environment
// variable. A literal number outside 1 to 36 is an error; a number from the environment is never
// refused here but mapped to a port value.
std::uint8_t ReadComPort(std::string_view token) {
    RangeErrorName = "COM";
    std::size_t open = token.find('%');
    if (open == std::string_view::npos) {
        std::int32_t number = TextToLong(After(token, '='));
        if (number < 1 || number > 36)
            return 33;
        TransferSettings.ComPort = static_cast<std::uint8_t>(number);
        return 0;
    }
    std::size_t close = token.find('%', open + 1);
    // Without the closing "%" the variable's name has no end: refuse it
    // rather than guess where it ends.
    if (close == std::string_view::npos)
        return 33;
    // For "COM=%ABC%", open is 4 and close is 8, so three characters from position 5 give "ABC".
    // The token is already upper-cased, so the variable is looked up under its upper-case name.
    std::string variable(token.substr(open + 1, close - open - 1));
    // getenv needs a terminated string, hence the copy above. It returns null for an unset
    // variable, which counts as 0 here, as does the empty name in "%%".
    const char* text = variable.empty() ? nullptr : std::getenv(variable.c_str());
    std::int32_t number = text ? TextToLong(text) : 0;
    // Judged before it is narrowed to the 8-bit field: 258 must not become
    // COM2. Above 36 the run takes COM1; 0 or less leaves a port that fails
    // to open.
    if (number > 36)
        TransferSettings.ComPort = NoComPort;
    else
        TransferSettings.ComPort = static_cast<std::uint8_t>(number < 0 ? 0 : number);
    return 0;
}

// Reads "IRQ=5\$3F8" as interrupt 5 and hexadecimal base 3F8. Both parts are checked before either
// field is written, so a refused token changes neither.
std::uint8_t ReadIrq(std::string_view token) {
    RangeErrorName = "IRQ";
    std::string_view value = After(token, '=');
    std::size_t backslash = value.find('\\');
    // Without a backslash, substr up to npos takes the whole value. The number is therefore judged
    // first: "IRQ=99" returns 35, and "IRQ=5" passes this test but returns 36 for its missing
    // base.
    std::int32_t irq = TextToLong(value.substr(0, backslash));
    if (irq < 0 || irq > 15)
        return 35;
    if (backslash == std::string_view::npos)
        return 36;
    std::string_view base = value.substr(backslash + 1);
    // The base is hexadecimal whether or not its "$" is written.
    std::string hex;
    // "3F8" and "$3F8" both become "$3F8", so IsNumber sees a single form. With nothing after the
    // backslash hex stays empty instead of becoming a lone "$".
    if (!base.empty()) {
        hex = '$';
        hex.append(base.front() == '$' ? base.substr(1) : base);
    }
    if (!IsNumber(hex))
        return 36;
    TransferSettings.Irq = static_cast<std::uint8_t>(irq);
    TransferSettings.BaseAddress = HexTextToLong(base);
    return 0;
}

// Reached only when no keyword matched. DszMode is set by the DSZ token itself, so "DSZ" must
// stand before the bare names on the command line; a name ahead of it returns 3.
std::uint8_t ReadBareName(std::string_view token) {
    if (!TransferSettings.DszMode || !FileExists(token))
        return 3;
    TransferSettings.FileNames.emplace_back(token);
    return 0;
}

// Returns 0 or an error screen code. Each case returns by itself, so the 3 at the end is met only
// by an action without a case: a new Action needs one here or its keyword is reported as an
// invalid parameter.
std::uint8_t Apply(const Keyword& keyword, std::string_view token) {
    TransferSettingsRecord& s = TransferSettings;
    switch (keyword.Act) {
    case Action::DszMode:
        s.DszMode = true;
        return 0;
    case Action::ClearUse1K:
        s.Use1K = false;
        return 0;
    case Action::ClearRaiseDtr:
        s.RaiseDtr = false;
        return 0;
    case Action::ClearRaiseRts:
        s.RaiseRts = false;
        return 0;
    case Action::ClearRelaxed:
        s.Relaxed = false;
        return 0;
    case Action::AddPortClearMask:
        s.PortClearMask = Added(s.PortClearMask, keyword.Value);
        return 0;
    case Action::AddDefaultPortOptions:
        DefaultPortOptions = Added(DefaultPortOptions, keyword.Value);
        return 0;
    case Action::AddHandshakeLines:
        s.HandshakeLines = Added(s.HandshakeLines, keyword.Value);
        return 0;
    case Action::Parity:
        return ReadParity(token);
    case Action::SetRelaxed:
        s.Relaxed = true;
        return 0;
    case Action::Protocol:
        // Protocol 0 is a real choice (SX and RX), so NoProtocol marks "none yet". A second
        // protocol keyword is refused even when it repeats the first.
        if (s.Protocol != NoProtocol)
            return 1;
        s.Protocol = static_cast<std::uint8_t>(keyword.Value);
        s.Sending = keyword.Extra;
        return 0;
    case Action::FileList:
        return ReadFileList(After(token, '='), 43);
    case Action::DszFileList:
        // Like bare names, this form works only after DSZ has been read. "@FL=" has no such
        // condition, and its row comes earlier in the table because its text also contains "@".
        if (!s.DszMode)
            return 47;
        return ReadFileList(After(token, '@'), 48);
    case Action::Number:
        return ReadNumber(keyword, token);
    case Action::ZmodemOverride:
        s.ZmodemOverride = true;
        return 0;
    case Action::ZmodemSkipNoLocal:
        s.ZmodemSkipNoLocal = true;
        return 0;
    case Action::ZmodemRecover:
        s.ZmodemRecover = true;
        return 0;
    case Action::ZmodemBigBlocks:
        s.ZmodemBigBlocks = true;
        return 0;
    case Action::ZmodemOption:
        // ZF1 to ZF7 exclude one another: the first one replaces NoByteSetting, and any further
        // one, even the same, returns 2.
        if (s.ZmodemOption != NoByteSetting)
            return 2;
        s.ZmodemOption = static_cast<std::uint8_t>(keyword.Value);
        return 0;
    case Action::AddProtocolOptions:
        s.ProtocolOptions = Added(s.ProtocolOptions, keyword.Value);
        return 0;
    case Action::DestinationDir:
        // CheckPath treats the last part as a file name. For "DD=C:\DL\IN" the directory C:\DL
        // must exist, while IN is judged only by its form. A trailing backslash leaves no name and
        // is refused.
        if (PathRefused(After(token, '=')))
            return 26;
        s.DestinationDir = std::string(After(token, '='));
        return 0;
    case Action::LogName:
        if (PathRefused(After(token, '=')))
            return 27;
        s.LogName = std::string(After(token, '='));
        s.LogNameGiven = true;
        return 0;
    case Action::ComPort:
        return ReadComPort(token);
    case Action::FileName:
        // May be given repeatedly, each adding a name. Unlike a bare name it needs no DSZ mode and
        // is not looked up here.
        s.FileNames.emplace_back(After(token, '='));
        return 0;
    case Action::Irq:
        return ReadIrq(token);
    }
    return 3;
}

// The first matching row is final: when its value is refused the error is returned, and neither
// later rows nor the bare name reading are tried.
std::uint8_t ReadToken(std::string_view token) {
    for (const Keyword& keyword : Keywords) {
        if (Matches(keyword, token))
            return Apply(keyword, token);
    }
    return ReadBareName(token);
}

} // namespace

// The views point into the constant table, which lives as long as the program, so callers may keep
// them.
std::vector<std::string_view> KeywordTexts() {
    std::vector<std::string_view> texts;
    for (const Keyword& keyword : Keywords)
        texts.push_back(keyword.Text);
    return texts;
}

// Arguments are applied from left to right and reading stops at the first error. What earlier
// arguments stored stays in TransferSettings, as nothing is rolled back.
std::uint8_t ReadCommandLine(std::span<const std::string> arguments) {
    for (const std::string& argument : arguments) {
        std::uint8_t error = ReadToken(UpperCased(argument));
        if (error != 0)
            return error;
    }
    return 0;
}

void ParseCommandLine(std::span<const std::string> arguments) {
    std::uint8_t error = ReadCommandLine(arguments);
    if (error != 0)
        ReportCommandLineError(error);
}

bool FileExists(std::string_view name) {
    SearchRec rec;
    bool found = FindFirst(name, AnyFileAttr, rec) == 0;
    // The result is saved first so that the search can be closed on both outcomes.
    FindClose(rec);
    return found;
}

bool NameCharsValid(std::string_view text, bool allowBackslash) {
    if (text.find_first_of(BadNameChars) != std::string_view::npos)
        return false;
    return allowBackslash || text.find('\\') == std::string_view::npos;
}

// Splits "C:\DL\LIST.TXT" into drive "C:", directory "\DL", name "LIST" and extension "TXT", then
// tests the parts in the order of the codes, so the first failure decides.
std::uint8_t CheckPath(std::string_view path) {
    std::string_view drive;
    std::string_view rest = path;
    std::size_t colon = path.find(':');
    if (colon != std::string_view::npos) {
        // Only upper-case letters count as drives, so callers must pass upper-cased text. A second
        // colon stays in the rest and is caught by the character tests.
        if (colon != 1 || path[0] < 'A' || path[0] > 'Z')
            return 1;
        drive = path.substr(0, 2);
        rest = path.substr(2);
    }
    std::string_view dir;
    std::string_view name = rest;
    std::size_t backslash = rest.rfind('\\');
    if (backslash != std::string_view::npos) {
        dir = rest.substr(0, backslash);
        name = rest.substr(backslash + 1);
    }
    std::string_view ext;
    std::size_t dot = name.find('.');
    if (dot != std::string_view::npos) {
        ext = name.substr(dot + 1);
        name = name.substr(0, dot);
    }
    if (!NameCharsValid(dir, true))
        return 2;
    std::string directory = std::string(drive) + std::string(dir);
    // Entering the directory is the test of its existence, so the current one is remembered and
    // restored. If it can't be read, the || stops before anything is changed. A bare file name has
    // no directory and skips this.
    if (!directory.empty()) {
        std::string remembered;
        if (GetCurrentDir(remembered) != 0 || ChangeDir(directory) != 0)
            return 3;
        ChangeDir(remembered);
    }
    // Only a path lacking both parts fails here: "SUB\" returns 4, while ".TXT" goes on with an
    // empty name.
    if (name.empty() && ext.empty())
        return 4;
    if (!NameCharsValid(std::string(name) + std::string(ext), false))
        return 5;
    if (name.size() > 8)
        return 6;
    if (ext.size() > 3)
        return 7;
    return 0;
}

} // namespace tvx
