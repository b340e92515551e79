// The 80 x 25 text screen: an exact cell buffer, and a renderer that sends only what changed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tvx {

// A terminal's size in character cells; 0 where the terminal does not say.
struct TerminalSize {
    int Columns = 0;
    int Rows = 0;
};

// Where the renderer's bytes go: a terminal descriptor, or a test's capture.
class ScreenOutput {
  public:
    virtual ~ScreenOutput() = default;
    // Sends `bytes`. False when the terminal cannot take them now; the
    // renderer then keeps its changes and sends them again at a later render.
    // The renderer's frames are absolute (every run is positioned), so sending
    // a frame again after part of it went out is harmless.
    virtual bool Send(std::string_view bytes) = 0;
    // The terminal's size, asked at Attach and at the first render after each
    // Resized, never at every render. Empty when it cannot be asked now (from
    // a signal handler): the renderer keeps the size it had.
    virtual std::optional<TerminalSize> Size() = 0;
};

// The Unicode character a PC character (code page 437) shows as, for all 256
// bytes: the control bytes show their PC glyphs, 0 shows as a blank.
char32_t PcCharacterCodePoint(std::uint8_t pcCharacter);
// The PC character of the upper half (0x80 to 0xFF) that shows `codePoint`.
std::optional<std::uint8_t> PcCharacterOf(char32_t codePoint);

class Screen {
  public:
    static constexpr int Columns = 80, Rows = 25;

    Screen();
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // Blanks every cell; the cursor goes to column 1, row 1.
    void Clear();
    // 1-based; values outside the screen are clamped to its edge.
    void GotoXY(int column, int row);
    // Blanks from the cursor to column 80; the cursor stays.
    void ClearToEndOfLine();
    // Writes PC characters at the cursor as a DOS console does: CR goes to
    // column 1, LF one row down in the same column, BS one column left (never
    // past column 1), BEL rings the terminal's bell; every other byte is
    // stored in its cell. Writing column 80 moves the cursor at once to
    // column 1 of the next row, and moving below row 25 scrolls the screen up.
    void Write(std::string_view text);
    // Write, then CR LF.
    void WriteLine(std::string_view text = {});
    // Rings the terminal's bell with the next render, as a written BEL does.
    void Bell();

    // The readers run a deferred drawing first (see Defer).
    int CursorColumn() {
        DrawDeferred();
        return column_;
    }
    int CursorRow() {
        DrawDeferred();
        return row_;
    }
    // The PC character at a cell; a blank outside the screen.
    char CellAt(int column, int row);
    // The 80 characters of a row, trailing blanks removed.
    std::string RowText(int row);

    // A drawing left for later by a display that changes far more often than a terminal is
    // drawn: it costs nothing until someone can see it. Everything that reads, changes or
    // renders the cells runs it first, so that no one can tell it from a drawing made at once;
    // a render that is due (RenderIfDue) runs it too. A later drawing of the same kind
    // replaces one still pending; one of another kind is drawn first. The drawing must
    // allocate nothing, as a render from a signal handler may run it.
    using Drawing = void (*)(Screen& screen);
    void Defer(Drawing drawing);
    void DrawDeferred() {
        if (deferred_ != nullptr)
            RunDeferred();
    }

    // The renderer. Attaching starts it with a cleared terminal: the first
    // render clears the terminal and draws every cell. `utf8` says how PC
    // characters go out: as Unicode in UTF-8, else as single bytes. Only the
    // cells that fit the terminal's size go out: on a smaller terminal a row
    // that went on would wrap into the next and the rows below its last would
    // pile up on that last one.
    void Attach(ScreenOutput& output, bool utf8);
    void Detach();
    bool Attached() const { return output_ != nullptr; }
    // Renders what changed if the tick has moved since the last render; every
    // call that changes the screen ends with this, so a burst of calls inside
    // one tick costs one render and no system call.
    void RenderIfDue();
    // Renders what changed now, whatever the rate. Allocates nothing and
    // makes no call but the output's Send, so the exit chain may run it from
    // a signal handler; a render that such a signal interrupted is not
    // re-entered.
    void Render();
    // The terminal's contents are unknown (the program was stopped and
    // continued): the next render clears it and draws every cell. Safe to
    // call from a signal handler.
    void Redraw();
    // The terminal's size changed (SIGWINCH): the next render asks the output
    // for it and draws every cell again. Safe to call from a signal handler.
    void Resized();
    // The program is done with the terminal: renders what changed, then puts
    // the terminal's cursor at column 1 of the row below the last row drawn
    // (scrolling the terminal when that was its last row), the rows left as
    // they are, so that what comes next on the terminal (a shell's prompt, a
    // terminal program's messages) goes below the screen. Async-signal-safe
    // as Render is; the position goes out even when a render was interrupted,
    // since its ESC also ends any sequence that render left unfinished.
    void Leave();
    // Renders so far: lets tests count renders.
    std::uint64_t RenderCount() const { return renderCount_; }

    // Between the two, changes do not look for a render; the last EndUpdate
    // does, once. A display redrawn after every block so costs one look at
    // the clock a redraw, not one a cell row.
    void BeginUpdate() { ++updateDepth_; }
    void EndUpdate() {
        if (updateDepth_ > 0 && --updateDepth_ == 0)
            RenderIfDue();
    }

  private:
    using Cells = char[Rows][Columns];

    void RunDeferred();
    void PutText(std::string_view text);
    void Put(std::uint8_t character);
    void LineFeed();
    void Changed() { dirty_ = true; }
    std::size_t BuildFrame(bool clearFirst);
    void AppendRow(int row, bool clearFirst);
    void AppendRun(int row, int first, int last);
    void AppendPosition(int column, int row);
    void AppendGlyph(std::uint8_t character);
    void Append(std::string_view bytes);
    int GlyphLength(std::uint8_t character) const;
    char ShownAt(int column, int row, bool clearFirst) const;
    void TakeSize(ScreenOutput& output);
    int LastRowDrawn() const;

    Cells cells_;
    int column_ = 1, row_ = 1;

    // Renderer state: what the terminal shows, and where its cursor is
    // (0 when unknown).
    ScreenOutput* output_ = nullptr;
    bool utf8_ = false;
    Cells shown_;
    bool dirty_ = false;
    bool clearPending_ = false;
    bool bellPending_ = false;
    std::atomic<bool> redrawRequested_{false};
    std::atomic<bool> resized_{false};
    // How much of the screen the terminal has room for.
    int visibleColumns_ = Columns, visibleRows_ = Rows;
    std::atomic<bool> rendering_{false};
    std::int32_t lastRenderTick_ = -1;
    int updateDepth_ = 0;
    Drawing deferred_ = nullptr;
    std::uint64_t renderCount_ = 0;
    int terminalColumn_ = 0, terminalRow_ = 0;
    // Where the last frame left the cursor (0 before the first).
    int shownColumn_ = 0, shownRow_ = 0;
    // The frame being built: allocated at Attach, so a render never allocates.
    std::unique_ptr<char[]> frame_;
    std::size_t frameLength_ = 0;
};

// One update of the screen: BeginUpdate for the scope's lifetime.
class ScreenUpdate {
  public:
    explicit ScreenUpdate(Screen& screen) : screen_(screen) { screen_.BeginUpdate(); }
    ~ScreenUpdate() { screen_.EndUpdate(); }
    ScreenUpdate(const ScreenUpdate&) = delete;
    ScreenUpdate& operator=(const ScreenUpdate&) = delete;

  private:
    Screen& screen_;
};

// The program's one screen. Each thread has its own, as each side of a test
// transfer is its own program; the program itself has one thread. The
// console attaches the screen of the thread that starts it to the terminal.
Screen& TheScreen();

} // namespace tvx
