// The keyboard: key waiting, read key and read line, from the screen's terminal only.
#pragma once

#include <cstdint>
#include <string>

namespace tvx {

// Keys as a DOS program reads them.
inline constexpr std::uint8_t KeyBackspace = 8;
inline constexpr std::uint8_t KeyEnter = 13;
inline constexpr std::uint8_t KeyEscape = 27;
// The second byte of an extended key (the first is 0): PC scan codes.
namespace ScanCode {
inline constexpr std::uint8_t CtrlAt = 3, ShiftTab = 15;
inline constexpr std::uint8_t F1 = 59, F10 = 68, F11 = 133, F12 = 134;
inline constexpr std::uint8_t Home = 71, Up = 72, PageUp = 73, Left = 75, Center = 76, Right = 77;
inline constexpr std::uint8_t End = 79, Down = 80, PageDown = 81, Insert = 82, Delete = 83;
} // namespace ScanCode

// Whether a key can be read at once. Cheap enough for every protocol step:
// it renders pending screen changes when due and looks at the terminal (one
// read of whatever is there) at most once per clock tick, so almost every
// call makes no system call. Never blocks. False without a terminal.
bool KeyWaiting();
// The next key, waiting for one. An extended key (arrows, function keys and
// the like) arrives as 0, then its scan code; a lone Esc is 27, and the
// escape sequence of an arrow or function key is one extended key, never Esc.
// Without a keyboard it returns Enter at once, so nothing waits on a keyboard
// that is not there.
std::uint8_t ReadKey();
// Reads up to Enter, echoing on the screen as DOS does (Backspace erases);
// extended keys and control keys are ignored. Returns the line without the
// Enter, at most 255 characters. Without a keyboard it returns "" at once.
std::string ReadLine();

// Turns the bytes a terminal sends for keys into DOS keys. Incremental and
// never waiting: partial sequences wait in fixed storage for the next bytes,
// and the caller settles them when the grace period has passed.
class KeyDecoder {
  public:
    // Keys held; an extended key takes two places.
    static constexpr int Capacity = 64;
    // A sequence that has seen no byte for this many ticks is complete: a lone
    // Esc reads as 27, a partial sequence is swallowed.
    static constexpr std::int32_t GraceTicks = 2;

    explicit KeyDecoder(bool utf8 = false) : utf8_(utf8) {}

    void Reset(bool utf8);
    // One byte from the terminal, read at `tick`.
    void Feed(std::uint8_t byte, std::int32_t tick);
    // Settles a sequence pending since GraceTicks before `tick`.
    void Settle(std::int32_t tick);
    // Settles a pending sequence at once (the grace passed while waiting).
    void SettleNow();
    bool SequencePending() const { return state_ != State::Ground; }

    bool HasKey() const { return count_ > 0; }
    std::uint8_t TakeKey();

  private:
    enum class State { Ground, Escape, Csi, Ss3, LinuxFunction, Utf8 };

    void Ground(std::uint8_t byte);
    void Escape(std::uint8_t byte);
    void Csi(std::uint8_t byte);
    void Ss3(std::uint8_t byte);
    void LinuxFunction(std::uint8_t byte);
    void Utf8(std::uint8_t byte);
    void StartEscape();
    void Abandon(std::uint8_t byte);
    void FinishCsi(std::uint8_t final);
    void Push(std::uint8_t key);
    void PushExtended(std::uint8_t scanCode);

    bool utf8_;
    State state_ = State::Ground;
    std::int32_t sequenceTick_ = 0;
    // CSI parameters: the first two numbers; the rest only counted.
    int parameters_[2] = {};
    int parameterCount_ = 0;
    bool privateMarker_ = false;
    bool intermediate_ = false;
    // UTF-8: the character so far and the continuation bytes still due.
    char32_t codePoint_ = 0;
    int continuationsDue_ = 0;
    std::uint8_t keys_[Capacity] = {};
    int head_ = 0, count_ = 0;
};

// Connects the keyboard to the terminal's input descriptor (the console does
// this at start-up); -1 disconnects it. The descriptor must be a terminal in
// non-canonical mode with VMIN 0 and VTIME 0, so that a read never waits.
void AttachKeyboard(int descriptor, bool utf8);
void DetachKeyboard();
// Reads of the terminal so far: lets tests check that looks are rate-limited.
std::uint64_t KeyboardLooks();

} // namespace tvx
