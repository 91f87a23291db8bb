// Telnet as RFC 854 frames it: IAC (255) starts a command, IAC IAC is a data byte 255, WILL,
// WONT, DO and DONT carry one option byte, and SB ... IAC SE encloses a subnegotiation. Outside
// binary mode (RFC 856) a CR is followed by a NUL that is no data.
#include "tools/caller_telnet.h"

#include <utility>

namespace {

constexpr unsigned char IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253, DONT = 254;
constexpr unsigned char BINARY = 0;
constexpr char CR = '\r', NUL = '\0';

} // namespace

std::string TelnetCodec::decode(std::string_view bytes)
{
    std::string data;
    for (const char byte : bytes) {
        const auto b = uint8_t(byte);
        switch (state_) {
        case State::Data:
            take_data(byte, data);
            break;
        case State::Command:
            if (b == IAC)
                data += byte;
            verb_ = b;
            state_ = b == IAC                   ? State::Data
                     : b == SB                  ? State::Subnegotiation
                     : (b >= WILL && b <= DONT) ? State::Option
                                                : State::Data;
            break;
        case State::Option:
            take_option(b);
            state_ = State::Data;
            break;
        case State::Subnegotiation:
            state_ = b == IAC ? State::SubnegotiationCommand : State::Subnegotiation;
            break;
        case State::SubnegotiationCommand:
            state_ = b == SE ? State::Data : State::Subnegotiation;
            break;
        }
    }
    return data;
}

void TelnetCodec::take_data(char byte, std::string& data)
{
    if (uint8_t(byte) == IAC)
        state_ = State::Command;
    else if (!(byte == NUL && last_ == CR && !receives_binary_))
        data += byte;
    last_ = byte;
}

// The door asks once; an answer is owed only where the mode would change.
void TelnetCodec::take_option(unsigned char option)
{
    if (option != BINARY)
        return;
    const bool asked_to_send = verb_ == DO || verb_ == DONT;
    bool& mode = asked_to_send ? sends_binary_ : receives_binary_;
    const bool wanted = (verb_ == DO || verb_ == WILL) && agrees_to_binary_;
    if (mode == wanted && (wanted || verb_ == WONT || verb_ == DONT))
        return;
    mode = wanted;
    const unsigned char yes = asked_to_send ? WILL : DO, no = asked_to_send ? WONT : DONT;
    answers_ += {char(IAC), char(wanted ? yes : no), char(option)};
}

std::string TelnetCodec::escape(std::string_view bytes) const
{
    std::string escaped;
    for (const char byte : bytes) {
        escaped += byte;
        if (uint8_t(byte) == IAC)
            escaped += byte;
        else if (byte == CR && !sends_binary_)
            escaped += NUL;
    }
    return escaped;
}

std::string TelnetCodec::take_answers()
{
    return std::exchange(answers_, {});
}
