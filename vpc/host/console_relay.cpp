// The pty's far end is the door's, kept non-blocking; the relay moves a chunk at a time each
// way and reads more only once the last chunk has gone. The client's reports of its size are
// no keys for the child: they are taken out of what it types and size the pty instead, as a
// terminal's resize does. The client sends each report in one write, so each comes whole. A
// client that detaches while the child runs leaves it running: what it writes is then read
// and dropped, never left to fill the pty.
#include "vpc/host/console_relay.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace vpc::host {

namespace {

void set_size(int pty, WindowSize size)
{
    winsize window{};
    window.ws_row = static_cast<unsigned short>(size.rows);
    window.ws_col = static_cast<unsigned short>(size.columns);
    ioctl(pty, TIOCSWINSZ, &window);
}

} // namespace

std::unique_ptr<ConsoleRelay> ConsoleRelay::open(int connection, WindowSize size, int listener,
                                                 Attach attach)
{
    const int pty = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (pty < 0)
        return nullptr;
    const char* name = grantpt(pty) == 0 && unlockpt(pty) == 0 ? ptsname(pty) : nullptr;
    if (name == nullptr) {
        ::close(pty);
        return nullptr;
    }
    set_size(pty, size);
    return std::unique_ptr<ConsoleRelay>(
        new ConsoleRelay(connection, pty, name, listener, std::move(attach)));
}

ConsoleRelay::ConsoleRelay(int connection, int pty, std::string terminal, int listener,
                           Attach attach)
    : connection_(connection), pty_(pty), terminal_(std::move(terminal)), listener_(listener),
      attach_(std::move(attach)), client_gone_(connection < 0)
{
}

ConsoleRelay::~ConsoleRelay()
{
    ::close(pty_);
}

bool ConsoleRelay::pump()
{
    const bool attached = take_sysop();
    const bool to_client = carry_to_client();
    const bool to_child = carry_to_child();
    return attached || to_client || to_child;
}

// A sysop who attaches meanwhile gets the child's output from then on, as one who had been
// attached all along does.
bool ConsoleRelay::take_sysop()
{
    pollfd waiting{listener_, POLLIN, 0};
    if (poll(&waiting, 1, 0) != 1)
        return false;
    const int connection = attach_();
    if (connection >= 0) {
        connection_ = connection;
        client_gone_ = false;
        to_client_ = {};
        to_child_ = {};
    }
    return true;
}

void ConsoleRelay::want(std::vector<pollfd>& fds) const
{
    fds.push_back({listener_, POLLIN, 0});
    if (to_client_.empty())
        fds.push_back({pty_, POLLIN, 0});
    else
        fds.push_back({connection_, POLLOUT, 0});
    if (client_gone_)
        return;
    if (to_child_.empty())
        fds.push_back({connection_, POLLIN, 0});
    else
        fds.push_back({pty_, POLLOUT, 0});
}

bool ConsoleRelay::fill(int fd, Transit& transit, bool& ended)
{
    if (!transit.empty())
        return false;
    const ssize_t got = ::read(fd, transit.bytes.data(), transit.bytes.size());
    ended = got == 0 || (got < 0 && !would_block());
    transit.first = 0;
    transit.last = got > 0 ? size_t(got) : 0;
    return got > 0;
}

bool ConsoleRelay::would_block()
{
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

// What the child writes goes to the client, or once the client has gone, nowhere.
bool ConsoleRelay::carry_to_client()
{
    bool child_ended = false;
    bool moved = fill(pty_, to_client_, child_ended);
    if (to_client_.empty())
        return moved;
    if (client_gone_) {
        to_client_.first = to_client_.last;
        return true;
    }
    const ssize_t sent = ::send(connection_, to_client_.bytes.data() + to_client_.first,
                                to_client_.last - to_client_.first, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0)
        to_client_.first += size_t(sent);
    else if (!would_block())
        client_gone_ = true;
    return moved || sent > 0;
}

// The sysop's keys go to the child.
bool ConsoleRelay::carry_to_child()
{
    if (client_gone_)
        return false;
    bool client_ended = false;
    bool moved = fill(connection_, to_child_, client_ended);
    client_gone_ = client_ended;
    if (moved)
        take_window_reports(to_child_);
    if (to_child_.empty())
        return moved;
    const ssize_t written =
        ::write(pty_, to_child_.bytes.data() + to_child_.first, to_child_.last - to_child_.first);
    if (written > 0)
        to_child_.first += size_t(written);
    return moved || written > 0;
}

void ConsoleRelay::take_window_reports(Transit& keys)
{
    size_t kept = keys.first;
    for (size_t i = keys.first; i < keys.last;) {
        const std::span<const uint8_t> rest(reinterpret_cast<const uint8_t*>(&keys.bytes[i]),
                                            keys.last - i);
        const std::optional<WindowReport> report = window_report_at(rest);
        if (!report) {
            keys.bytes[kept++] = keys.bytes[i++];
            continue;
        }
        reported_size_ = report->size;
        set_size(pty_, report->size);
        i += report->length;
    }
    keys.last = kept;
}

} // namespace vpc::host
