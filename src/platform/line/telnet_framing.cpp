// The telnet framing codec: escapes, commands, subnegotiations and option answers.
#include "platform/line/telnet_framing.h"

namespace tvx {

namespace {

// Translates between plain data bytes and their telnet wire form, working in buffers the caller
// supplies. Decode is a byte-by-byte state machine; its state and pending verb stay in the object
// between calls, OnCommand chooses the next state, and OnOption updates the option flags of either
// side and writes a three-byte answer. Encode uses none of that state. Offer sets the same flags
// ahead of time, so it has to come before the peer's replies are decoded if they are to pass as
// agreement.
std::size_t Command(std::uint8_t* out, std::uint8_t verb, std::uint8_t option) {
    out[0] = Telnet::Iac;
    out[1] = verb;
    out[2] = option;
    return 3;
}

} // namespace

TelnetFraming::Encoded TelnetFraming::Encode(std::span<const std::uint8_t> data,
                                             std::span<std::uint8_t> wire) {
    Encoded result;
    for (std::uint8_t byte : data) {
        // Produced never exceeds the wire size, so the subtraction below cannot wrap. With one
        // byte of room left and 0xFF next, the loop stops and that byte stays unconsumed for the
        // next call.
        std::size_t needed = byte == Telnet::Iac ? 2 : 1;
        if (wire.size() - result.Produced < needed)
            break;
        wire[result.Produced++] = byte;
        if (byte == Telnet::Iac)
            wire[result.Produced++] = Telnet::Iac;
        ++result.Consumed;
    }
    return result;
}

TelnetFraming::Decoded TelnetFraming::Decode(std::span<const std::uint8_t> wire,
                                             std::span<std::uint8_t> data,
                                             std::span<std::uint8_t> answers) {
    Decoded result;
    // Consumed advances after a byte is fully handled. The returns inside the switch skip the
    // increment and leave the state alone, so the next call meets the same byte in the same state.
    for (; result.Consumed < wire.size(); ++result.Consumed) {
        std::uint8_t byte = wire[result.Consumed];
        switch (state_) {
        case State::Data:
            if (byte == Telnet::Iac) {
                state_ = State::Command;
                break;
            }
            if (result.Data == data.size())
                return result;
            data[result.Data++] = byte;
            break;
        case State::Command:
            if (byte == Telnet::Iac) {
                // The first IAC is already consumed at this point. Returning in the Command state
                // lets the second one wait for room without losing the escape.
                if (result.Data == data.size())
                    return result;
                data[result.Data++] = Telnet::Iac;
                state_ = State::Data;
                break;
            }
            OnCommand(byte);
            break;
        case State::Option:
            // Room is checked before OnOption runs, because OnOption changes the flags: an answer
            // lost afterwards would not be produced again. The check applies even to a request
            // that turns out to need no answer.
            if (answers.size() - result.Answers < LongestAnswer)
                return result;
            result.Answers += OnOption(byte, answers.data() + result.Answers);
            state_ = State::Data;
            break;
        case State::Subnegotiation:
            if (byte == Telnet::Iac)
                state_ = State::SubnegotiationCommand;
            break;
        case State::SubnegotiationCommand:
            // IAC IAC is a 255 of the parameters; IAC SE ends them. Any other
            // command ends a subnegotiation that lost its IAC SE and is then
            // taken as the command it is.
            if (byte == Telnet::Iac)
                state_ = State::Subnegotiation;
            else if (byte == Telnet::Se)
                state_ = State::Data;
            else
                OnCommand(byte);
            break;
        }
    }
    return result;
}

// Serves both the state after a plain IAC and the one after an IAC inside a subnegotiation, so it
// sets the next state on each path and relies on nothing from the current one.
void TelnetFraming::OnCommand(std::uint8_t byte) {
    switch (byte) {
    case Telnet::Will:
    case Telnet::Wont:
    case Telnet::Do:
    case Telnet::Dont:
        verb_ = byte;
        state_ = State::Option;
        return;
    case Telnet::Sb:
        state_ = State::Subnegotiation;
        return;
    }
    // NOP, data mark, break, GA and the other two-byte commands: consumed.
    state_ = State::Data;
}

// DO and DONT act on our side's flags, WILL and WONT on the peer's. A first DO BINARY sets
// local_[0] and is answered WILL BINARY; a repeat returns 0. DO for option 1 has index -1 and is
// answered WONT.
std::size_t TelnetFraming::OnOption(std::uint8_t option, std::uint8_t* answer) {
    int accepted = AcceptedIndex(option);
    // A request for the state an option is already in is not answered, so
    // that two agreeing sides never loop; one for an option we do not
    // accept is refused every time.
    switch (verb_) {
    case Telnet::Do:
        if (accepted < 0)
            return Command(answer, Telnet::Wont, option);
        if (local_[accepted])
            return 0;
        local_[accepted] = true;
        return Command(answer, Telnet::Will, option);
    case Telnet::Dont:
        // An option not in force is already what DONT asks for, so nothing is sent. The index test
        // must come first, since -1 would read outside the array.
        if (accepted < 0 || !local_[accepted])
            return 0;
        local_[accepted] = false;
        return Command(answer, Telnet::Wont, option);
    case Telnet::Will:
        if (accepted < 0)
            return Command(answer, Telnet::Dont, option);
        if (remote_[accepted])
            return 0;
        remote_[accepted] = true;
        return Command(answer, Telnet::Do, option);
    case Telnet::Wont:
        if (accepted < 0 || !remote_[accepted])
            return 0;
        remote_[accepted] = false;
        return Command(answer, Telnet::Dont, option);
    }
    return 0;
}

std::size_t TelnetFraming::Offer(std::span<std::uint8_t> commands) {
    // All or nothing: with too little room no flag changes. The length is two options times two
    // commands times three bytes, 12 in all.
    if (commands.size() < OfferLength)
        return 0;
    std::size_t length = 0;
    for (std::uint8_t option : {Telnet::OptionBinary, Telnet::OptionSuppressGoAhead}) {
        int accepted = AcceptedIndex(option);
        // If the peer refuses with DONT or WONT, OnOption finds the flag set, clears it and
        // confirms once.
        local_[accepted] = true;
        remote_[accepted] = true;
        length += Command(commands.data() + length, Telnet::Will, option);
        length += Command(commands.data() + length, Telnet::Do, option);
    }
    return length;
}

bool TelnetFraming::LocalEnabled(std::uint8_t option) const {
    int accepted = AcceptedIndex(option);
    return accepted >= 0 && local_[accepted];
}

bool TelnetFraming::RemoteEnabled(std::uint8_t option) const {
    int accepted = AcceptedIndex(option);
    return accepted >= 0 && remote_[accepted];
}

// The results index local_ and remote_, so they must stay below AcceptedOptions. Offer uses them
// without a check, so an option it sends must have a case here.
int TelnetFraming::AcceptedIndex(std::uint8_t option) {
    switch (option) {
    case Telnet::OptionBinary:
        return 0;
    case Telnet::OptionSuppressGoAhead:
        return 1;
    }
    return -1;
}

} // namespace tvx
