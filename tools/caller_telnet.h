// The caller's side of telnet, for a door on a socket that speaks it: telnet commands are taken
// out of what the door sends and the data byte 255 is doubled in what the caller sends. The
// door's asking for binary (TRANSMIT-BINARY) is agreed to, as a terminal program that receives
// files does, or refused, as a plain text client does; a way that is not binary carries a CR as
// CR NUL. Other options go unanswered, as from a client that negotiates nothing else.
#pragma once

#include <string>
#include <string_view>

class TelnetCodec {
public:
    explicit TelnetCodec(bool agrees_to_binary = true) : agrees_to_binary_(agrees_to_binary) {}

    std::string decode(std::string_view bytes); // the door's data bytes, commands taken out
    std::string escape(std::string_view bytes) const;
    std::string take_answers(); // what the caller owes the door for its negotiation

private:
    enum class State { Data, Command, Option, Subnegotiation, SubnegotiationCommand };
    void take_option(unsigned char option);
    void take_data(char byte, std::string& data);

    bool agrees_to_binary_;
    bool sends_binary_ = false;    // the door's DO BINARY agreed to
    bool receives_binary_ = false; // the door's WILL BINARY agreed to
    State state_ = State::Data;
    unsigned char verb_ = 0;
    char last_ = 0;
    std::string answers_;
};
