// Telnet as RFC 854 frames it: IAC (255) starts a command, IAC IAC is a data byte 255, WILL,
// WONT, DO and DONT carry one option byte, and SB ... IAC SE encloses a subnegotiation.
#include "caller_telnet.h"

namespace {

constexpr unsigned char IAC = 255, SB = 250, SE = 240, WILL = 251, DONT = 254;

} // namespace

std::string TelnetCodec::decode(std::string_view bytes)
{
    std::string data;
    for (const char byte : bytes) {
        const auto b = uint8_t(byte);
        switch (state_) {
        case State::Data:
            if (b == IAC)
                state_ = State::Command;
            else
                data += byte;
            break;
        case State::Command:
            if (b == IAC)
                data += byte;
            state_ = b == IAC                   ? State::Data
                     : b == SB                  ? State::Subnegotiation
                     : (b >= WILL && b <= DONT) ? State::Option
                                                : State::Data;
            break;
        case State::Option:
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

std::string TelnetCodec::escape(std::string_view bytes)
{
    std::string escaped;
    for (const char byte : bytes) {
        escaped += byte;
        if (uint8_t(byte) == IAC)
            escaped += byte;
    }
    return escaped;
}
