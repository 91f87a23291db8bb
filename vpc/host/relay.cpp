// The relay between a line and a child's end of a socket pair. Each way holds at most one chunk
// in transit and reads the next only when the last has gone on, so a slow side holds the other
// back instead of losing its bytes. The child's end going away (a sender that ended) stops that
// side at once, and what the caller sent that the child never took stays the line's input; the
// caller going away shuts the child's end, so the child hears of the hang-up at once, as it does
// on a plain socket.
//
// A side is read only when the last wait found it ready, or when its last read filled a whole
// chunk, so that a wake costs what moves and no more. The child's side is tried at the start,
// and again once the child has ended: it can write and end between the wait's looks at its
// socket and at its process, and its last bytes (a sender's "OO") must still go out. The line's
// carrier is looked at when asked, once a moment, and when the line woke the wait and then gave
// nothing, as a line that hung up or was shut by the caller does.

#include "vpc/host/relay.h"

#include "vpc/host/wait_set.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace vpc::host {

namespace {

bool gone(ssize_t n)
{
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
}

} // namespace

void Relay::Transit::filled(size_t n)
{
    first = 0;
    last = std::min(n, CHUNK);
}

void Relay::Transit::sent(size_t n)
{
    first += std::min(n, size());
}

// The door's end stays blocking: each call on it says itself that it does not wait.
std::unique_ptr<Relay> Relay::open(Line& line)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return nullptr;
    return std::unique_ptr<Relay>(new Relay(line, ends[0], ends[1]));
}

Relay::Relay(Line& line, int door_end, int child_end)
    : line_(line), door_end_(door_end), child_end_(child_end)
{
}

Relay::~Relay()
{
    close_child_end();
    ::close(door_end_);
}

void Relay::close_child_end()
{
    if (child_end_ >= 0)
        ::close(child_end_);
    child_end_ = -1;
}

bool Relay::pump(bool look_at_carrier)
{
    if (look_at_carrier)
        check_carrier();
    bool moved = carry_to_line();
    return carry_to_child() || moved;
}

bool Relay::carry_to_line()
{
    bool moved = false;
    if (to_line_.empty() && !child_output_ended_ && child_may_give_) {
        ssize_t n = ::recv(door_end_, to_line_.bytes, sizeof to_line_.bytes, MSG_DONTWAIT);
        if (n > 0)
            to_line_.filled(size_t(n));
        child_output_ended_ = gone(n);
        child_may_give_ = n == ssize_t(sizeof to_line_.bytes); // a shorter read emptied it
    }
    if (!to_line_.empty() && line_may_take_) {
        size_t taken = line_.write(to_line_.data(), to_line_.size());
        to_line_.sent(taken);
        line_may_take_ = to_line_.empty();
        moved = taken > 0;
    }
    return moved;
}

bool Relay::carry_to_child()
{
    if (child_input_ended_)
        return false;
    if (to_child_.empty() && line_may_give_) {
        to_child_.filled(line_.read(to_child_.bytes, sizeof to_child_.bytes));
        line_may_give_ = false;
        if (to_child_.empty())
            check_carrier();
    }
    if (to_child_.empty() || !child_may_take_)
        return false;
    ssize_t n = ::send(door_end_, to_child_.data(), to_child_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0)
        to_child_.sent(size_t(n));
    child_input_ended_ = gone(n);
    child_may_take_ = to_child_.empty();
    return n > 0;
}

void Relay::check_carrier()
{
    if (!line_.carrier())
        hang_up_child();
}

// The caller is gone: the child reads the end of its input and cannot write any more.
void Relay::hang_up_child()
{
    if (child_output_ended_ && child_input_ended_)
        return;
    shutdown(door_end_, SHUT_RDWR);
    child_output_ended_ = child_input_ended_ = true;
    to_line_ = {};
}

void Relay::want(std::vector<pollfd>& fds) const
{
    short door_events = 0;
    if (to_line_.empty() && !child_output_ended_)
        door_events |= POLLIN;
    if (!to_child_.empty() && !child_input_ended_)
        door_events |= POLLOUT;
    if (door_events)
        fds.push_back({door_end_, door_events, 0});
    if (to_child_.empty() && !child_input_ended_ && line_.read_fd() >= 0)
        fds.push_back({line_.read_fd(), POLLIN, 0});
    if (!to_line_.empty() && line_.write_fd() >= 0)
        fds.push_back({line_.write_fd(), POLLOUT, 0});
}

void Relay::heard(const std::vector<pollfd>& fds)
{
    constexpr short ENDED = POLLHUP | POLLERR | POLLNVAL;
    short child = found_on(fds, door_end_);
    short line_in = found_on(fds, line_.read_fd());
    short line_out = found_on(fds, line_.write_fd());
    child_may_give_ |= (child & (POLLIN | ENDED)) != 0;
    child_may_take_ |= (child & (POLLOUT | ENDED)) != 0;
    line_may_give_ |= (line_in & (POLLIN | ENDED)) != 0;
    line_may_take_ |= (line_out & (POLLOUT | ENDED)) != 0;
}

void Relay::child_ended()
{
    child_may_give_ = true;
    child_may_take_ = true;
}

bool Relay::output_pending() const
{
    return !to_line_.empty();
}

std::vector<uint8_t> Relay::take_unread()
{
    std::vector<uint8_t> unread(to_child_.data(), to_child_.data() + to_child_.size());
    to_child_ = {};
    return unread;
}

} // namespace vpc::host
