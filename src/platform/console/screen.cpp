// The 80 x 25 text screen: DOS console cells, and the renderer of changed runs.
#include "platform/console/screen.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "support/tick_source.h"

namespace tvx {

namespace {

// Code page 437 as Unicode, all 256 characters.
// clang-format off
constexpr char16_t Cp437[256] = {
    u' ',    0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, // 00
    0x25D8,  0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C, // 08
    0x25BA,  0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8, // 10
    0x2191,  0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC, // 18
    u' ',    u'!',   u'"',   u'#',   u'$',   u'%',   u'&',   u'\'',  // 20
    u'(',    u')',   u'*',   u'+',   u',',   u'-',   u'.',   u'/',   // 28
    u'0',    u'1',   u'2',   u'3',   u'4',   u'5',   u'6',   u'7',   // 30
    u'8',    u'9',   u':',   u';',   u'<',   u'=',   u'>',   u'?',   // 38
    u'@',    u'A',   u'B',   u'C',   u'D',   u'E',   u'F',   u'G',   // 40
    u'H',    u'I',   u'J',   u'K',   u'L',   u'M',   u'N',   u'O',   // 48
    u'P',    u'Q',   u'R',   u'S',   u'T',   u'U',   u'V',   u'W',   // 50
    u'X',    u'Y',   u'Z',   u'[',   u'\\',  u']',   u'^',   u'_',   // 58
    u'`',    u'a',   u'b',   u'c',   u'd',   u'e',   u'f',   u'g',   // 60
    u'h',    u'i',   u'j',   u'k',   u'l',   u'm',   u'n',   u'o',   // 68
    u'p',    u'q',   u'r',   u's',   u't',   u'u',   u'v',   u'w',   // 70
    u'x',    u'y',   u'z',   u'{',   u'|',   u'}',   u'~',   0x2302, // 78
    0x00C7,  0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, // 80
    0x00EA,  0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, // 88
    0x00C9,  0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, // 90
    0x00FF,  0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, // 98
    0x00E1,  0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, // A0
    0x00BF,  0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, // A8
    0x2591,  0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, // B0
    0x2555,  0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, // B8
    0x2514,  0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, // C0
    0x255A,  0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, // C8
    0x2568,  0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, // D0
    0x256A,  0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, // D8
    0x03B1,  0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, // E0
    0x03A6,  0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, // E8
    0x2261,  0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, // F0
    0x00B0,  0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0, // F8
};
// clang-format on

constexpr std::uint8_t LightShade = 0xB0;
constexpr std::uint8_t DarkShade = 0xB2;

// The largest frame: a clear, then every cell of every row as its own run
// (a position of at most 8 bytes and a glyph of at most 3), an erase per row,
// the bell and the final cursor position.
constexpr std::size_t FrameCapacity = 8 + Screen::Rows * (Screen::Columns * 11 + 3 + 8) + 1 + 8;

// A gap of unchanged cells costing no more than this is sent within the run
// rather than jumped over with a new cursor position.
constexpr int MergeGapBytes = 6;

// The single byte a PC character goes out as outside a UTF-8 locale. Control
// bytes and the C1 range never reach the terminal raw; a file name from the
// line must not be able to send the terminal a command.
char SingleByteGlyph(std::uint8_t character) {
    if (character == 0)
        return ' ';
    if (character < 0x20 || character == 0x7F || (character >= 0x80 && character < 0xA0))
        return '?';
    if (character == LightShade)
        return '.';
    if (character == DarkShade)
        return '#';
    return static_cast<char>(character);
}

// The bytes Put acts on instead of storing them; all lie below 0x0E, so text leaves at the
// first test.
bool IsCursorControl(char character) {
    const auto byte = static_cast<std::uint8_t>(character);
    return byte < 0x0E && (byte == '\r' || byte == '\n' || byte == '\b' || byte == '\a');
}

int Utf8Length(char32_t codePoint) {
    return codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : 3;
}

// The longest cursor position: ESC [ row ; column H with two digits each.
constexpr std::size_t PositionCapacity = 8;

// Writes the sequence that moves the cursor to `column`, `row` (at most 99)
// and returns its length. By hand rather than with a formatting call, so a
// render stays async-signal-safe.
std::size_t FormatPosition(char* text, int column, int row) {
    std::size_t length = 0;
    auto number = [&](int value) {
        if (value >= 10)
            text[length++] = static_cast<char>('0' + value / 10);
        text[length++] = static_cast<char>('0' + value % 10);
    };
    text[length++] = '\x1b';
    text[length++] = '[';
    number(row);
    text[length++] = ';';
    number(column);
    text[length++] = 'H';
    return length;
}

// How many of `cells` a terminal `size` has room for; all of them when it does not say.
int Visible(int size, int cells) {
    return size > 0 ? std::min(size, cells) : cells;
}

} // namespace

char32_t PcCharacterCodePoint(std::uint8_t pcCharacter) {
    return Cp437[pcCharacter];
}

std::optional<std::uint8_t> PcCharacterOf(char32_t codePoint) {
    for (int character = 0x80; character <= 0xFF; ++character)
        if (Cp437[character] == codePoint)
            return static_cast<std::uint8_t>(character);
    return std::nullopt;
}

Screen::Screen() {
    std::memset(cells_, ' ', sizeof cells_);
    std::memset(shown_, ' ', sizeof shown_);
}

Screen::~Screen() = default;

void Screen::Clear() {
    DrawDeferred();
    std::memset(cells_, ' ', sizeof cells_);
    column_ = 1;
    row_ = 1;
    clearPending_ = true;
    Changed();
    RenderIfDue();
}

void Screen::GotoXY(int column, int row) {
    DrawDeferred();
    column_ = std::clamp(column, 1, Columns);
    row_ = std::clamp(row, 1, Rows);
    Changed();
    RenderIfDue();
}

void Screen::ClearToEndOfLine() {
    DrawDeferred();
    std::memset(&cells_[row_ - 1][column_ - 1], ' ',
                static_cast<std::size_t>(Columns - column_ + 1));
    Changed();
    RenderIfDue();
}

void Screen::Write(std::string_view text) {
    DrawDeferred();
    PutText(text);
    Changed();
    RenderIfDue();
}

void Screen::WriteLine(std::string_view text) {
    DrawDeferred();
    PutText(text);
    Put('\r');
    Put('\n');
    Changed();
    RenderIfDue();
}

void Screen::Bell() {
    bellPending_ = true;
    Changed();
}

char Screen::CellAt(int column, int row) {
    DrawDeferred();
    if (column < 1 || column > Columns || row < 1 || row > Rows)
        return ' ';
    return cells_[row - 1][column - 1];
}

std::string Screen::RowText(int row) {
    DrawDeferred();
    if (row < 1 || row > Rows)
        return {};
    std::string text(cells_[row - 1], Columns);
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

void Screen::Defer(Drawing drawing) {
    if (deferred_ != drawing)
        DrawDeferred();
    deferred_ = drawing;
}

// Taken off first: what the drawing writes finds nothing deferred, and neither does a render
// from a signal handler that interrupts it.
void Screen::RunDeferred() {
    const Drawing drawing = deferred_;
    deferred_ = nullptr;
    ++updateDepth_;
    drawing(*this);
    --updateDepth_;
}

// Characters that are stored as they are go in a row's worth at a time.
void Screen::PutText(std::string_view text) {
    while (!text.empty()) {
        const std::size_t fits =
            std::min(text.size(), static_cast<std::size_t>(Columns - column_ + 1));
        std::size_t stored = 0;
        while (stored < fits && !IsCursorControl(text[stored]))
            ++stored;
        if (stored == 0) {
            Put(static_cast<std::uint8_t>(text.front()));
            text.remove_prefix(1);
            continue;
        }
        std::memcpy(&cells_[row_ - 1][column_ - 1], text.data(), stored);
        column_ += static_cast<int>(stored);
        if (column_ > Columns) {
            column_ = 1;
            LineFeed();
        }
        text.remove_prefix(stored);
    }
}

void Screen::Put(std::uint8_t character) {
    switch (character) {
    case '\r':
        column_ = 1;
        return;
    case '\n':
        LineFeed();
        return;
    case '\b':
        if (column_ > 1)
            --column_;
        return;
    case '\a':
        bellPending_ = true;
        return;
    default:
        break;
    }
    cells_[row_ - 1][column_ - 1] = static_cast<char>(character);
    if (++column_ > Columns) {
        column_ = 1;
        LineFeed();
    }
}

void Screen::LineFeed() {
    if (row_ < Rows) {
        ++row_;
        return;
    }
    std::memmove(cells_[0], cells_[1], sizeof(char) * (Rows - 1) * Columns);
    std::memset(cells_[Rows - 1], ' ', Columns);
}

// Renderer.

void Screen::Attach(ScreenOutput& output, bool utf8) {
    if (!frame_)
        frame_.reset(new (std::nothrow) char[FrameCapacity]);
    if (!frame_)
        return; // no memory for frames: the screen stays unrendered
    output_ = &output;
    utf8_ = utf8;
    resized_.store(false);
    visibleColumns_ = Columns;
    visibleRows_ = Rows;
    TakeSize(output);
    clearPending_ = true;
    bellPending_ = false;
    lastRenderTick_ = -1;
    shownColumn_ = 0;
    shownRow_ = 0;
    Changed();
}

void Screen::Detach() {
    output_ = nullptr;
}

void Screen::Redraw() {
    redrawRequested_.store(true);
}

void Screen::Resized() {
    resized_.store(true);
}

void Screen::TakeSize(ScreenOutput& output) {
    std::optional<TerminalSize> size = output.Size();
    if (!size)
        return;
    visibleColumns_ = Visible(size->Columns, Columns);
    visibleRows_ = Visible(size->Rows, Rows);
}

void Screen::Leave() {
    ScreenOutput* output = output_;
    if (output == nullptr)
        return;
    Render();
    // To column 1 of the last row, then a line feed: below it, or on the
    // terminal's last row a scroll by one instead of staying there. The
    // column is 1 already, so the feed needs no CR, with or without ONLCR.
    int lastRow = LastRowDrawn();
    char text[PositionCapacity + 1];
    std::size_t length = FormatPosition(text, 1, std::max(lastRow, 1));
    if (lastRow > 0)
        text[length++] = '\n';
    output->Send(std::string_view(text, length));
    // The screen's cursor is no longer where the terminal's is.
    shownColumn_ = 0;
    shownRow_ = 0;
}

// What the terminal may show: what was drawn, and what a frame that did not
// go out whole may have drawn in part.
int Screen::LastRowDrawn() const {
    for (int row = visibleRows_; row > 0; --row)
        for (int column = 1; column <= visibleColumns_; ++column)
            if (cells_[row - 1][column - 1] != ' ' || shown_[row - 1][column - 1] != ' ')
                return row;
    return 0;
}

void Screen::RenderIfDue() {
    if (output_ == nullptr || updateDepth_ > 0 ||
        (!dirty_ && deferred_ == nullptr && !redrawRequested_.load(std::memory_order_relaxed) &&
         !resized_.load(std::memory_order_relaxed)))
        return;
    std::int32_t now = CurrentTickSource().Now();
    if (now == lastRenderTick_)
        return;
    lastRenderTick_ = now;
    Render();
}

void Screen::Render() {
    ScreenOutput* output = output_;
    if (output == nullptr || rendering_.exchange(true))
        return;
    DrawDeferred();
    bool redraw = redrawRequested_.exchange(false);
    // Taken after the redraw flag, so that a resize signalled in between
    // still finds its flag set for the next render.
    if (resized_.exchange(false)) {
        TakeSize(*output);
        redraw = true;
    }
    bool clearFirst = clearPending_ || redraw;
    if (dirty_ || clearFirst) {
        std::size_t length = BuildFrame(clearFirst);
        if (length == 0 || output->Send(std::string_view(frame_.get(), length))) {
            std::memcpy(shown_, cells_, sizeof shown_);
            shownColumn_ = column_;
            shownRow_ = row_;
            dirty_ = false;
            clearPending_ = false;
            bellPending_ = false;
            if (length > 0)
                ++renderCount_;
        } else if (redraw) {
            clearPending_ = true;
        }
    }
    rendering_.store(false);
}

std::size_t Screen::BuildFrame(bool clearFirst) {
    frameLength_ = 0;
    // Something else may have written to the terminal since the last frame,
    // so the first run of every frame is positioned.
    terminalColumn_ = 0;
    terminalRow_ = 0;
    if (clearFirst) {
        Append("\x1b[H\x1b[2J");
        terminalColumn_ = 1;
        terminalRow_ = 1;
    }
    for (int row = 1; row <= visibleRows_; ++row)
        AppendRow(row, clearFirst);
    if (bellPending_)
        Append("\a");
    // A cursor beyond the terminal's edge waits at that edge.
    int cursorColumn = std::min(column_, visibleColumns_);
    int cursorRow = std::min(row_, visibleRows_);
    bool cursorMoved = column_ != shownColumn_ || row_ != shownRow_;
    if ((frameLength_ > 0 || cursorMoved) &&
        (terminalColumn_ != cursorColumn || terminalRow_ != cursorRow))
        AppendPosition(cursorColumn, cursorRow);
    return frameLength_;
}

char Screen::ShownAt(int column, int row, bool clearFirst) const {
    return clearFirst ? ' ' : shown_[row - 1][column - 1];
}

void Screen::AppendRow(int row, bool clearFirst) {
    const char* cells = cells_[row - 1];
    const int width = visibleColumns_;
    int lastText = width;
    while (lastText > 0 && cells[lastText - 1] == ' ')
        --lastText;
    // Text that became blanks at the end of the row goes with one erase.
    bool erase = false;
    for (int column = lastText + 1; column <= width && !erase; ++column)
        erase = ShownAt(column, row, clearFirst) != ' ';
    int limit = erase ? lastText : width;
    for (int column = 1; column <= limit;) {
        if (cells[column - 1] == ShownAt(column, row, clearFirst)) {
            ++column;
            continue;
        }
        int last = column;
        int gapBytes = 0;
        for (int next = column + 1; next <= limit; ++next) {
            if (cells[next - 1] != ShownAt(next, row, clearFirst)) {
                last = next;
                gapBytes = 0;
                continue;
            }
            gapBytes += GlyphLength(static_cast<std::uint8_t>(cells[next - 1]));
            if (gapBytes > MergeGapBytes)
                break;
        }
        AppendRun(row, column, last);
        column = last + 1;
    }
    if (erase) {
        if (terminalRow_ != row || terminalColumn_ != lastText + 1)
            AppendPosition(lastText + 1, row);
        Append("\x1b[K");
    }
}

void Screen::AppendRun(int row, int first, int last) {
    if (terminalRow_ != row || terminalColumn_ != first)
        AppendPosition(first, row);
    for (int column = first; column <= last; ++column)
        AppendGlyph(static_cast<std::uint8_t>(cells_[row - 1][column - 1]));
    // After the last visible column terminals differ (a pending wrap, or
    // none): unknown.
    terminalColumn_ = last < visibleColumns_ ? last + 1 : 0;
    terminalRow_ = last < visibleColumns_ ? row : 0;
}

void Screen::AppendPosition(int column, int row) {
    char text[PositionCapacity];
    Append(std::string_view(text, FormatPosition(text, column, row)));
    terminalColumn_ = column;
    terminalRow_ = row;
}

void Screen::AppendGlyph(std::uint8_t character) {
    if (!utf8_) {
        char glyph = SingleByteGlyph(character);
        Append(std::string_view(&glyph, 1));
        return;
    }
    char32_t codePoint = Cp437[character];
    char bytes[3];
    switch (Utf8Length(codePoint)) {
    case 1:
        bytes[0] = static_cast<char>(codePoint);
        Append(std::string_view(bytes, 1));
        return;
    case 2:
        bytes[0] = static_cast<char>(0xC0 | (codePoint >> 6));
        bytes[1] = static_cast<char>(0x80 | (codePoint & 0x3F));
        Append(std::string_view(bytes, 2));
        return;
    default:
        bytes[0] = static_cast<char>(0xE0 | (codePoint >> 12));
        bytes[1] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | (codePoint & 0x3F));
        Append(std::string_view(bytes, 3));
        return;
    }
}

int Screen::GlyphLength(std::uint8_t character) const {
    return utf8_ ? Utf8Length(Cp437[character]) : 1;
}

void Screen::Append(std::string_view bytes) {
    // FrameCapacity bounds every frame; the check only keeps a mistake in
    // that bound from writing past the buffer.
    if (frameLength_ + bytes.size() > FrameCapacity)
        return;
    std::memcpy(frame_.get() + frameLength_, bytes.data(), bytes.size());
    frameLength_ += bytes.size();
}

Screen& TheScreen() {
    thread_local Screen screen;
    return screen;
}

} // namespace tvx
