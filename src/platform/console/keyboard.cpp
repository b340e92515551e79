// The keyboard: terminal bytes decoded into DOS keys, looked at once per tick.
#include "platform/console/keyboard.h"

#include <optional>

#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include "platform/console/screen.h"
#include "support/tick_source.h"

namespace tvx {

namespace {

// The grace period while a blocking read waits: two ticks.
constexpr int GraceMilliseconds = 110;
constexpr std::size_t LongestLine = 255;

// The terminal belongs to the process; only the thread that started the
// console reads it.
int KeyboardDescriptor = -1;
bool KeyboardGone = false;
// A hung-up terminal reads as empty for ever (and polls as readable), so a
// wait that sees the hang-up marks it; the next look that finds nothing
// means the keyboard is gone.
bool HangUpSeen = false;
KeyDecoder Decoder;
std::int32_t LastLookTick = -1;
std::uint64_t Looks = 0;

std::int32_t TicksBetween(std::int32_t earlier, std::int32_t later) {
    return ((later - earlier) % TicksPerDay + TicksPerDay) % TicksPerDay;
}

// One read of whatever the terminal holds; VMIN 0 and VTIME 0 make it return
// at once when there is nothing.
void Look(std::int32_t tick) {
    std::uint8_t buffer[64];
    ++Looks;
    ssize_t count = read(KeyboardDescriptor, buffer, sizeof buffer);
    if (count < 0 && errno != EAGAIN && errno != EINTR)
        KeyboardGone = true; // EIO: the terminal hung up
    for (ssize_t i = 0; i < count; ++i)
        Decoder.Feed(buffer[i], tick);
    Decoder.Settle(tick);
}

// Waits for input: true when there is some (or a signal came, or the
// terminal hung up), false after `milliseconds` without any (-1 waits for ever).
bool WaitForInput(int milliseconds) {
    pollfd look{KeyboardDescriptor, POLLIN, 0};
    int ready = poll(&look, 1, milliseconds);
    if (ready < 0 && errno != EINTR)
        KeyboardGone = true;
    if (ready == 0)
        return false;
    if (ready > 0 && (look.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
        HangUpSeen = true;
    return true;
}

} // namespace

// KeyDecoder.

void KeyDecoder::Reset(bool utf8) {
    *this = KeyDecoder(utf8);
}

void KeyDecoder::Feed(std::uint8_t byte, std::int32_t tick) {
    sequenceTick_ = tick;
    switch (state_) {
    case State::Ground:
        Ground(byte);
        return;
    case State::Escape:
        Escape(byte);
        return;
    case State::Csi:
        Csi(byte);
        return;
    case State::Ss3:
        Ss3(byte);
        return;
    case State::LinuxFunction:
        LinuxFunction(byte);
        return;
    case State::Utf8:
        Utf8(byte);
        return;
    }
}

void KeyDecoder::Settle(std::int32_t tick) {
    if (SequencePending() && TicksBetween(sequenceTick_, tick) >= GraceTicks)
        SettleNow();
}

void KeyDecoder::SettleNow() {
    // Only an Esc with nothing after it is a key; any other unfinished
    // sequence is swallowed.
    if (state_ == State::Escape)
        Push(KeyEscape);
    state_ = State::Ground;
}

std::uint8_t KeyDecoder::TakeKey() {
    if (count_ == 0)
        return 0;
    std::uint8_t key = keys_[head_];
    head_ = (head_ + 1) % Capacity;
    --count_;
    return key;
}

void KeyDecoder::Ground(std::uint8_t byte) {
    if (byte == 0x1B) {
        StartEscape();
    } else if (byte == 0) {
        PushExtended(ScanCode::CtrlAt); // Ctrl-@, as DOS reads it
    } else if (byte == 0x7F) {
        Push(KeyBackspace); // the Backspace key of most terminals
    } else if (byte < 0x80 || !utf8_) {
        Push(byte);
    } else if (byte >= 0xC2 && byte <= 0xF4) {
        continuationsDue_ = byte < 0xE0 ? 1 : byte < 0xF0 ? 2 : 3;
        codePoint_ = byte & (0x3F >> continuationsDue_);
        state_ = State::Utf8;
    }
    // Other bytes are no start of a UTF-8 character: dropped.
}

void KeyDecoder::Escape(std::uint8_t byte) {
    if (byte == '[') {
        state_ = State::Csi;
        parameters_[0] = parameters_[1] = 0;
        parameterCount_ = 0;
        privateMarker_ = false;
        intermediate_ = false;
    } else if (byte == 'O') {
        state_ = State::Ss3;
    } else if (byte == 0x1B) {
        // Esc pressed twice: the first one stood alone.
        Push(KeyEscape);
        StartEscape();
    } else {
        // Alt with a key (the terminal sends Esc first): the key alone.
        state_ = State::Ground;
        Ground(byte);
    }
}

void KeyDecoder::Csi(std::uint8_t byte) {
    if (byte >= '0' && byte <= '9') {
        if (parameterCount_ == 0)
            parameterCount_ = 1;
        if (parameterCount_ <= 2) {
            int& value = parameters_[parameterCount_ - 1];
            value = value >= 10000 ? value : value * 10 + (byte - '0');
        }
    } else if (byte == ';' || byte == ':') {
        parameterCount_ = (parameterCount_ == 0 ? 1 : parameterCount_) + 1;
        if (parameterCount_ > 3)
            parameterCount_ = 3; // later parameters are not kept
    } else if (byte >= 0x3C && byte <= 0x3F) {
        privateMarker_ = true;
    } else if (byte >= 0x20 && byte <= 0x2F) {
        intermediate_ = true;
    } else if (byte >= 0x40 && byte <= 0x7E) {
        FinishCsi(byte);
    } else {
        Abandon(byte);
    }
}

namespace {

// The final letters that CSI and SS3 sequences share for the cursor keys and
// F1 to F4.
std::optional<std::uint8_t> LetterKey(std::uint8_t final) {
    switch (final) {
    case 'A':
        return ScanCode::Up;
    case 'B':
        return ScanCode::Down;
    case 'C':
        return ScanCode::Right;
    case 'D':
        return ScanCode::Left;
    case 'E':
        return ScanCode::Center;
    case 'F':
        return ScanCode::End;
    case 'H':
        return ScanCode::Home;
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
        return static_cast<std::uint8_t>(ScanCode::F1 + (final - 'P'));
    }
    return std::nullopt;
}

} // namespace

void KeyDecoder::FinishCsi(std::uint8_t final) {
    state_ = State::Ground;
    if (privateMarker_ || intermediate_)
        return; // a terminal's report, no key
    if (final == '[' && parameterCount_ == 0) {
        state_ = State::LinuxFunction; // the Linux console's F1 to F5
        return;
    }
    if (auto key = LetterKey(final)) {
        PushExtended(*key);
        return;
    }
    if (final == 'Z') {
        PushExtended(ScanCode::ShiftTab);
        return;
    }
    if (final != '~')
        return; // unknown: swallowed
    int number = parameters_[0];
    if (number == 1 || number == 7)
        PushExtended(ScanCode::Home);
    else if (number == 2)
        PushExtended(ScanCode::Insert);
    else if (number == 3)
        PushExtended(ScanCode::Delete);
    else if (number == 4 || number == 8)
        PushExtended(ScanCode::End);
    else if (number == 5)
        PushExtended(ScanCode::PageUp);
    else if (number == 6)
        PushExtended(ScanCode::PageDown);
    else if (number >= 11 && number <= 15)
        PushExtended(static_cast<std::uint8_t>(ScanCode::F1 + (number - 11)));
    else if (number >= 17 && number <= 21)
        PushExtended(static_cast<std::uint8_t>(ScanCode::F1 + 5 + (number - 17)));
    else if (number == 23)
        PushExtended(ScanCode::F11);
    else if (number == 24)
        PushExtended(ScanCode::F12);
    // Other numbers (paste brackets, F13 and up): swallowed.
}

void KeyDecoder::Ss3(std::uint8_t byte) {
    if (byte >= '0' && byte <= '9')
        return; // a modifier some terminals put here
    if (byte < 0x40 || byte > 0x7E) {
        Abandon(byte);
        return;
    }
    state_ = State::Ground;
    if (auto key = LetterKey(byte)) {
        PushExtended(*key);
        return;
    }
    if (byte == 'M') {
        Push(KeyEnter); // keypad Enter
        return;
    }
    // The keypad in application mode: "j" to "y" stand for "*+,-./0123456789".
    if (byte >= 'j' && byte <= 'y')
        Push(static_cast<std::uint8_t>("*+,-./0123456789"[byte - 'j']));
}

void KeyDecoder::LinuxFunction(std::uint8_t byte) {
    state_ = State::Ground;
    if (byte >= 'A' && byte <= 'E')
        PushExtended(static_cast<std::uint8_t>(ScanCode::F1 + (byte - 'A')));
    else if (byte < 0x20 || byte >= 0x7F)
        Ground(byte);
}

void KeyDecoder::Utf8(std::uint8_t byte) {
    if ((byte & 0xC0) != 0x80) {
        // The character broke off: drop it, the byte starts afresh.
        state_ = State::Ground;
        Ground(byte);
        return;
    }
    codePoint_ = (codePoint_ << 6) | (byte & 0x3F);
    if (--continuationsDue_ > 0)
        return;
    state_ = State::Ground;
    // Characters the PC has not got are dropped.
    if (auto character = PcCharacterOf(codePoint_))
        Push(*character);
}

void KeyDecoder::StartEscape() {
    state_ = State::Escape;
}

void KeyDecoder::Abandon(std::uint8_t byte) {
    // A control byte inside a sequence ends it; the byte counts for itself.
    state_ = State::Ground;
    Ground(byte);
}

void KeyDecoder::Push(std::uint8_t key) {
    if (count_ == Capacity)
        return; // typed too far ahead: dropped, as the BIOS drops it
    keys_[(head_ + count_) % Capacity] = key;
    ++count_;
}

void KeyDecoder::PushExtended(std::uint8_t scanCode) {
    if (count_ > Capacity - 2)
        return;
    Push(0);
    Push(scanCode);
}

// The program's keyboard.

void AttachKeyboard(int descriptor, bool utf8) {
    KeyboardDescriptor = descriptor;
    KeyboardGone = false;
    HangUpSeen = false;
    Decoder.Reset(utf8);
    LastLookTick = -1;
}

void DetachKeyboard() {
    AttachKeyboard(-1, false);
}

std::uint64_t KeyboardLooks() {
    return Looks;
}

bool KeyWaiting() {
    TheScreen().RenderIfDue();
    if (KeyboardDescriptor < 0 || KeyboardGone)
        return false;
    if (Decoder.HasKey())
        return true;
    std::int32_t now = CurrentTickSource().Now();
    if (now == LastLookTick)
        return false;
    LastLookTick = now;
    Look(now);
    return Decoder.HasKey();
}

std::uint8_t ReadKey() {
    if (KeyboardDescriptor < 0)
        return KeyEnter;
    for (;;) {
        if (Decoder.HasKey())
            return Decoder.TakeKey();
        if (KeyboardGone)
            return KeyEnter;
        TheScreen().Render();
        Look(CurrentTickSource().Now());
        if (Decoder.HasKey())
            continue;
        if (HangUpSeen) {
            Decoder.SettleNow();
            KeyboardGone = true;
            continue;
        }
        if (!KeyboardGone && !WaitForInput(Decoder.SequencePending() ? GraceMilliseconds : -1))
            Decoder.SettleNow();
    }
}

std::string ReadLine() {
    std::string line;
    if (KeyboardDescriptor < 0 || KeyboardGone)
        return line;
    Screen& screen = TheScreen();
    for (;;) {
        std::uint8_t key = ReadKey();
        if (key == 0) {
            ReadKey(); // an extended key: ignored
        } else if (key == KeyEnter || key == '\n') {
            screen.WriteLine();
            screen.Render();
            return line;
        } else if (key == KeyBackspace) {
            if (!line.empty()) {
                line.pop_back();
                screen.Write("\b \b");
            }
        } else if (key >= 0x20 && line.size() < LongestLine) {
            char character = static_cast<char>(key);
            line.push_back(character);
            screen.Write(std::string_view(&character, 1));
        }
    }
}

} // namespace tvx
