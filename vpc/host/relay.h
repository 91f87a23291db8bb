// The door's side of a line that a child cannot be handed as it is (it speaks telnet, or it
// comes as two descriptors): the child gets one end of a socket pair, and the relay carries the
// bytes between the other end and the line while the child runs.
#pragma once

#include "vpc/host/line.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <poll.h>
#include <vector>

namespace vpc::host {

class Relay {
public:
    // A relay for `line`; null when no socket pair could be had.
    static std::unique_ptr<Relay> open(Line& line);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    int child_end() const { return child_end_; }
    void close_child_end(); // once the child holds its own copy

    bool pump(bool look_at_carrier);            // moves what can move; true when anything did
    void want(std::vector<pollfd>& fds) const;  // what to wait for until it can move again
    void heard(const std::vector<pollfd>& fds); // what that wait found
    void child_ended();                         // its end is read again: a wait may have missed it
    bool output_pending() const;                // the child wrote what the line has not taken
    std::vector<uint8_t> take_unread();         // what the line gave that the child never took

private:
    static constexpr size_t CHUNK = 4096; // bytes held on their way at a time, each way

    // Bytes on their way from one side to the other: read only once the last have all gone.
    struct Transit {
        uint8_t bytes[CHUNK] = {};
        size_t first = 0;
        size_t last = 0;
        bool empty() const { return first == last; }
        size_t size() const { return last - first; }
        const uint8_t* data() const { return bytes + first; }
        void filled(size_t n);
        void sent(size_t n);
    };

    Relay(Line& line, int door_end, int child_end);
    bool carry_to_line();
    bool carry_to_child();
    void check_carrier(); // a line that lost it hangs up the child
    void hang_up_child();

    Line& line_;
    int door_end_;
    int child_end_;
    Transit to_line_;
    Transit to_child_;
    bool child_output_ended_ = false; // the child's end gives no more
    bool child_input_ended_ = false;  // the child's end takes no more
    // Which side may give or take now, as the last wait found or a read or write left it.
    bool child_may_give_ = true;
    bool child_may_take_ = true;
    bool line_may_give_ = false;
    bool line_may_take_ = true;
};

} // namespace vpc::host
