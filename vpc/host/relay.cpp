// The relay between a line and a child's end of a socket pair. Each way holds at most one chunk
// in transit and reads the next only when the last has gone on, so a slow side holds the other
// back instead of losing its bytes. The child's end going away (a sender that ended) stops that
// side at once, and what the caller sent that the child never took stays the line's input; the
// caller going away shuts the child's end, so the child hears of the hang-up at once, as it does
// on a plain socket.

#include "vpc/host/relay.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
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

std::unique_ptr<Relay> Relay::open(Line& line)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return nullptr;
    fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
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

bool Relay::pump()
{
    if (!line_.carrier())
        hang_up_child();
    bool moved = carry_to_line();
    return carry_to_child() || moved;
}

bool Relay::carry_to_line()
{
    bool moved = false;
    if (to_line_.empty() && !child_output_ended_) {
        ssize_t n = ::read(door_end_, to_line_.bytes, sizeof to_line_.bytes);
        if (n > 0)
            to_line_.filled(size_t(n));
        child_output_ended_ = gone(n);
    }
    if (!to_line_.empty()) {
        size_t taken = line_.write(to_line_.data(), to_line_.size());
        to_line_.sent(taken);
        moved = taken > 0;
    }
    return moved;
}

bool Relay::carry_to_child()
{
    if (child_input_ended_)
        return false;
    if (to_child_.empty())
        to_child_.filled(line_.read(to_child_.bytes, sizeof to_child_.bytes));
    if (to_child_.empty())
        return false;
    ssize_t n = ::send(door_end_, to_child_.data(), to_child_.size(), MSG_NOSIGNAL);
    if (n > 0)
        to_child_.sent(size_t(n));
    child_input_ended_ = gone(n);
    return n > 0;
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
