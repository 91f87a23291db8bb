// The terminal a child program gets while a client's terminal is the console: a pty of the
// door's own, whose output is carried to the client and the client's keys to it, so that a
// program run for the sysop (his shell, a sender's progress) shows on his terminal as it would
// on a terminal device.
#pragma once

#include "vpc/host/child_runner.h"
#include "vpc/host/key_decoder.h"

#include <array>
#include <cstddef>
#include <memory>
#include <string>

namespace vpc::host {

class ConsoleRelay : public StreamPump {
public:
    // A pty of `size` for the client at the far end of `connection`, which stays the caller's;
    // null when no pty could be had.
    static std::unique_ptr<ConsoleRelay> open(int connection, WindowSize size);
    ~ConsoleRelay() override;
    ConsoleRelay(const ConsoleRelay&) = delete;
    ConsoleRelay& operator=(const ConsoleRelay&) = delete;

    const std::string& terminal() const { return terminal_; } // the pty the child is handed
    bool pump() override;
    void want(std::vector<pollfd>& fds) const override;

private:
    static constexpr size_t CHUNK = 4096;

    // Bytes on their way from one end to the other: read only once the last have all gone.
    struct Transit {
        std::array<char, CHUNK> bytes{};
        size_t first = 0;
        size_t last = 0;
        bool empty() const { return first == last; }
    };

    ConsoleRelay(int connection, int pty, std::string terminal);
    // Reads into an empty transit; `ended` when the end reads as closed.
    static bool fill(int fd, Transit& transit, bool& ended);
    static bool would_block();
    bool carry_to_client();
    bool carry_to_child();

    int connection_;
    int pty_;
    std::string terminal_;
    Transit to_client_;
    Transit to_child_;
    bool client_gone_ = false; // what the child writes is read and dropped
};

} // namespace vpc::host
