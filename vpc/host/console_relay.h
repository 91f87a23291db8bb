// The terminal a child program gets while the console is on a socket: a pty of the door's own,
// whose output is carried to the attached client and the client's keys to it, so that a
// program run for the sysop (his shell, a sender's progress) shows on his terminal as it would
// on a terminal device. A sysop may attach while the child runs, and sees it from then on; with
// nobody attached, what the child writes is read and dropped.
#pragma once

#include "vpc/host/child_runner.h"
#include "vpc/host/key_decoder.h"

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vpc::host {

class ConsoleRelay : public StreamPump {
public:
    // A sysop attaching while the child runs: his connection, or -1 when none was let in.
    using Attach = std::function<int()>;

    // A pty of `size` for the client at the far end of `connection` (-1: nobody is attached),
    // which stays the caller's; a connection waiting on `listener` is handed to `attach`.
    // Null when no pty could be had.
    static std::unique_ptr<ConsoleRelay> open(int connection, WindowSize size, int listener,
                                              Attach attach);
    ~ConsoleRelay() override;
    ConsoleRelay(const ConsoleRelay&) = delete;
    ConsoleRelay& operator=(const ConsoleRelay&) = delete;

    const std::string& terminal() const { return terminal_; } // the pty the child is handed
    bool pump() override;
    void want(std::vector<pollfd>& fds) const override;
    // The size the client last reported for its terminal meanwhile: the pty's size too.
    std::optional<WindowSize> reported_size() const { return reported_size_; }

private:
    static constexpr size_t CHUNK = 4096;

    // Bytes on their way from one end to the other: read only once the last have all gone.
    struct Transit {
        std::array<char, CHUNK> bytes{};
        size_t first = 0;
        size_t last = 0;
        bool empty() const { return first == last; }
    };

    ConsoleRelay(int connection, int pty, std::string terminal, int listener, Attach attach);
    bool take_sysop();
    // Reads into an empty transit; `ended` when the end reads as closed.
    static bool fill(int fd, Transit& transit, bool& ended);
    static bool would_block();
    bool carry_to_client();
    bool carry_to_child();
    void take_window_reports(Transit& keys);

    int connection_;
    int pty_;
    std::string terminal_;
    int listener_;
    Attach attach_;
    Transit to_client_;
    Transit to_child_;
    bool client_gone_; // nobody to carry to: what the child writes is read and dropped
    std::optional<WindowSize> reported_size_;
};

} // namespace vpc::host
