// The caller's side of telnet, for a door on a socket that speaks it: telnet commands are taken
// out of what the door sends (its offers go unanswered, as from a client that negotiates
// nothing) and the data byte 255 is doubled in what the caller sends.
#pragma once

#include <string>
#include <string_view>

class TelnetCodec {
public:
    std::string decode(std::string_view bytes); // the door's data bytes, commands taken out
    static std::string escape(std::string_view bytes);

private:
    enum class State { Data, Command, Option, Subnegotiation, SubnegotiationCommand };
    State state_ = State::Data;
};
