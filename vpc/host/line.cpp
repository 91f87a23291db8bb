// The line forms. A tty (a serial device or a pty slave) is set raw, 8N1, and its modem lines are
// read and driven with TIOCMGET/TIOCMBIS/TIOCMBIC; a pty has no modem lines, so its carrier is
// the far end still holding the master, and dropping DTR closes our side. A socket's carrier is
// the connection, gone once the far end has shut its side; dropping DTR closes it. "telnet:"
// before a socket form answers the telnet negotiation a telnet client opens with and strips
// its commands from the data. Writing to a line whose far end is gone swallows the bytes, as a
// modem without carrier does, so a program never waits on a dead line.

#include "vpc/host/line.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <vector>

namespace vpc::host {

namespace {

constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WILL = 251, SB = 250, SE = 240;
constexpr uint8_t OPT_BINARY = 0, OPT_ECHO = 1, OPT_SGA = 3;
constexpr size_t SEND_CHUNK = 1024;        // data bytes escaped and sent at a time
constexpr size_t SUBNEGOTIATION_MAX = 256; // longer than any option a client sends

void set_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool hung_up(int fd, short also = 0)
{
    pollfd p{fd, short(POLLIN | also), 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL | also));
}

// Bytes the descriptor took; all of them when the far end is gone, none when it is only full.
size_t written(ssize_t n, size_t size)
{
    if (n >= 0)
        return size_t(n);
    return (errno == EAGAIN || errno == EINTR) ? 0 : size;
}

speed_t speed_for(uint32_t bps)
{
    const std::pair<uint32_t, speed_t> speeds[] = {
        {300, B300},   {600, B600},     {1200, B1200},   {2400, B2400},   {4800, B4800},
        {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};
    speed_t best = B38400;
    for (auto [rate, speed] : speeds)
        if (rate <= bps)
            best = speed;
    return best;
}

class TtyLine : public Line {
public:
    TtyLine(int fd, std::string device) : fd_(fd), device_(std::move(device)) { make_raw(); }
    ~TtyLine() override { close_fd(); }

    size_t read(uint8_t* buffer, size_t size) override
    {
        if (fd_ < 0)
            return 0;
        ssize_t n = ::read(fd_, buffer, size);
        return n > 0 ? size_t(n) : 0;
    }

    size_t write(const uint8_t* data, size_t size) override
    {
        return fd_ < 0 ? size : written(::write(fd_, data, size), size);
    }

    bool carrier() override
    {
        if (fd_ < 0)
            return false;
        int status = 0;
        if (ioctl(fd_, TIOCMGET, &status) == 0)
            return status & TIOCM_CAR;
        return !hung_up(fd_);
    }

    void set_dtr(bool on) override
    {
        int bits = TIOCM_DTR;
        if (fd_ >= 0 && ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bits) == 0)
            return;
        if (!on)
            close_fd(); // a pty has no DTR: hanging up is letting go of it
        else if (fd_ < 0 && !device_.empty())
            reopen();
    }

    void set_rate(uint32_t bps) override
    {
        termios t{};
        if (fd_ < 0 || tcgetattr(fd_, &t) != 0)
            return;
        cfsetispeed(&t, speed_for(bps));
        cfsetospeed(&t, speed_for(bps));
        tcsetattr(fd_, TCSANOW, &t);
    }

    int read_fd() const override { return fd_; }
    int child_fd() const override { return fd_; }

private:
    void make_raw()
    {
        termios t{};
        if (tcgetattr(fd_, &t) != 0)
            return;
        cfmakeraw(&t);
        t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
        t.c_cflag |= CS8 | CREAD | CLOCAL;
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        tcsetattr(fd_, TCSANOW, &t);
        set_nonblocking(fd_);
    }

    void reopen()
    {
        fd_ = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ >= 0)
            make_raw();
    }

    void close_fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    int fd_;
    std::string device_;
};

class SocketLine : public Line {
public:
    SocketLine(int fd, bool telnet) : fd_(fd), telnet_(telnet)
    {
        set_nonblocking(fd_);
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (telnet_) {
            const uint8_t hello[] = {IAC, WILL, OPT_ECHO,   IAC, WILL, OPT_SGA,   IAC, DO, OPT_SGA,
                                     IAC, WILL, OPT_BINARY, IAC, DO,   OPT_BINARY};
            ssize_t sent = ::send(fd_, hello, sizeof hello, MSG_NOSIGNAL); // a new socket has room
            (void)sent;
        }
    }
    ~SocketLine() override { close_fd(); }

    size_t read(uint8_t* buffer, size_t size) override
    {
        if (fd_ < 0)
            return 0;
        ssize_t n = ::read(fd_, buffer, size);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            closed_ = true;
        if (n <= 0)
            return 0;
        return telnet_ ? strip_telnet(buffer, size_t(n)) : size_t(n);
    }

    size_t write(const uint8_t* data, size_t size) override
    {
        if (fd_ < 0 || closed_)
            return size;
        if (!telnet_)
            return written(::send(fd_, data, size, MSG_NOSIGNAL), size);
        return send_escaped(data, size);
    }

    bool carrier() override { return fd_ >= 0 && !closed_ && !hung_up(fd_, POLLRDHUP); }

    void set_dtr(bool on) override
    {
        if (!on)
            close_fd();
    }

    void set_rate(uint32_t) override {}
    int read_fd() const override { return fd_; }
    // A child cannot speak telnet, so it gets the line only when the line is plain.
    int child_fd() const override { return telnet_ ? -1 : fd_; }
    bool needs_relay() const override { return telnet_ && fd_ >= 0; }

private:
    // Sends what the socket takes now with every IAC doubled, and returns the data bytes that
    // went out whole. An IAC whose first half went out is not counted, so the next write, which
    // starts with it again, sends only its second half.
    size_t send_escaped(const uint8_t* data, size_t size)
    {
        if (size > 0 && iac_half_sent_ && data[0] != IAC && !send_owed_iac())
            return 0;
        size_t taken = 0;
        while (taken < size) {
            uint8_t escaped[2 * SEND_CHUNK];
            size_t count = 0, source = taken;
            if (iac_half_sent_) {
                escaped[count++] = IAC;
                ++source;
            }
            for (; source < size && source - taken < SEND_CHUNK; ++source) {
                escaped[count++] = data[source];
                if (data[source] == IAC)
                    escaped[count++] = IAC;
            }
            ssize_t n = ::send(fd_, escaped, count, MSG_NOSIGNAL);
            if (n <= 0)
                return written(n, size) == size ? size : taken;
            taken = count_sent(data, taken, size_t(n));
            if (size_t(n) < count)
                return taken;
        }
        return taken;
    }

    // Whatever the door writes after an IAC that went out half, the pair is made whole first.
    bool send_owed_iac()
    {
        const uint8_t second = IAC;
        if (::send(fd_, &second, 1, MSG_NOSIGNAL) != 1)
            return false;
        iac_half_sent_ = false;
        return true;
    }

    // How far into `data` the first `sent` escaped bytes from `from` reach.
    size_t count_sent(const uint8_t* data, size_t from, size_t sent)
    {
        while (sent > 0) {
            size_t width = (data[from] == IAC && !iac_half_sent_) ? 2 : 1;
            if (sent < width) {
                iac_half_sent_ = true;
                return from;
            }
            sent -= width;
            iac_half_sent_ = false;
            ++from;
        }
        return from;
    }

    // Takes telnet commands out of `buffer` in place; returns the data bytes left.
    size_t strip_telnet(uint8_t* buffer, size_t size)
    {
        size_t out = 0;
        for (size_t i = 0; i < size; ++i) {
            uint8_t b = buffer[i];
            switch (state_) {
            case State::Data:
                take_data(b, buffer, out);
                break;
            case State::Command:
                if (b == IAC) {
                    buffer[out++] = IAC;
                    state_ = State::Data;
                } else if (b >= WILL && b <= DONT) {
                    state_ = State::Option;
                } else {
                    state_ = b == SB ? State::Subnegotiation : State::Data;
                    subnegotiation_length_ = 0;
                }
                break;
            case State::Option:
                state_ = State::Data;
                break;
            case State::Subnegotiation:
            case State::SubnegotiationIac:
                take_subnegotiation(b, buffer, out);
                break;
            }
        }
        return out;
    }

    void take_data(uint8_t b, uint8_t* buffer, size_t& out)
    {
        if (b == IAC)
            state_ = State::Command;
        else if (!(b == 0 && last_ == '\r'))
            buffer[out++] = b;
        last_ = b;
    }

    // A subnegotiation that never ends (its IAC SE lost, or a hostile client) would hide all
    // the caller's typing after it: past any real option's length the bytes are data again.
    void take_subnegotiation(uint8_t b, uint8_t* buffer, size_t& out)
    {
        if (++subnegotiation_length_ > SUBNEGOTIATION_MAX) {
            state_ = State::Data;
            take_data(b, buffer, out);
        } else if (state_ == State::SubnegotiationIac) {
            state_ = b == SE ? State::Data : State::Subnegotiation;
        } else if (b == IAC) {
            state_ = State::SubnegotiationIac;
        }
    }

    void close_fd()
    {
        if (fd_ >= 0) {
            shutdown(fd_, SHUT_RDWR);
            ::close(fd_);
        }
        fd_ = -1;
    }

    enum class State { Data, Command, Option, Subnegotiation, SubnegotiationIac };
    int fd_;
    bool telnet_;
    bool closed_ = false;
    bool iac_half_sent_ = false;
    size_t subnegotiation_length_ = 0;
    State state_ = State::Data;
    uint8_t last_ = 0;
};

// Standard input and output: a BBS that starts doors from inetd or a socket hands the caller
// over as descriptors 0 and 1.
class StdioLine : public Line {
public:
    StdioLine() : split_(!one_read_write_descriptor(0, 1)) { set_nonblocking(0); }
    size_t read(uint8_t* buffer, size_t size) override
    {
        ssize_t n = ::read(0, buffer, size);
        if (n == 0)
            closed_ = true;
        return n > 0 ? size_t(n) : 0;
    }
    size_t write(const uint8_t* data, size_t size) override
    {
        return closed_ ? size : written(::write(1, data, size), size);
    }
    bool carrier() override { return !closed_ && !hung_up(0); }
    void set_dtr(bool on) override
    {
        if (!on)
            closed_ = true;
    }
    void set_rate(uint32_t) override {}
    int read_fd() const override { return closed_ ? -1 : 0; }
    int write_fd() const override { return closed_ ? -1 : 1; }
    // A child is handed one descriptor for both ways: when the door reads one and writes
    // another (`door <tty >tty`, two pipes), the child's line is a relay to both.
    int child_fd() const override { return split_ ? -1 : 0; }
    bool needs_relay() const override { return split_ && !closed_; }

private:
    static bool one_read_write_descriptor(int in, int out)
    {
        struct stat a {};
        struct stat b {};
        return fstat(in, &a) == 0 && fstat(out, &b) == 0 && a.st_dev == b.st_dev &&
               a.st_ino == b.st_ino && (fcntl(in, F_GETFL) & O_ACCMODE) == O_RDWR &&
               (fcntl(out, F_GETFL) & O_ACCMODE) == O_RDWR;
    }

    bool split_;
    bool closed_ = false;
};

bool split_host_port(const std::string& text, std::string& host, std::string& port)
{
    size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() > 1 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return !host.empty() && !port.empty();
}

int tcp_socket(const std::string& address, bool listening, std::string& error)
{
    std::string host, port;
    if (!split_host_port(address, host, port)) {
        error = "expected HOST:PORT";
        return -1;
    }
    addrinfo hints{}, *found = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = listening ? AI_PASSIVE : 0;
    if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        error = gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        int one = 1;
        if (listening)
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        bool ok =
            fd >= 0 && (listening ? (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 1) == 0)
                                  : connect(fd, a->ai_addr, a->ai_addrlen) == 0);
        if (!ok) {
            error = std::strerror(errno);
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    return fd;
}

int accept_caller(const std::string& address, std::string& error)
{
    int listener = tcp_socket(address, true, error);
    if (listener < 0)
        return -1;
    std::string note = "vpc: waiting for a caller on " + address + "\n";
    ssize_t ignored = ::write(2, note.data(), note.size());
    (void)ignored;
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        error = std::strerror(errno);
    ::close(listener);
    return fd;
}

std::unique_ptr<Line> open_descriptor(int fd, bool telnet, std::string& error)
{
    if (fcntl(fd, F_GETFD) < 0) {
        error = "descriptor " + std::to_string(fd) + " is not open";
        return nullptr;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (!telnet && isatty(fd))
        return std::make_unique<TtyLine>(fd, "");
    return std::make_unique<SocketLine>(fd, telnet);
}

} // namespace

std::unique_ptr<Line> Line::open(const std::string& form, std::string& error)
{
    bool telnet = form.rfind("telnet:", 0) == 0;
    std::string rest = telnet ? form.substr(7) : form;
    if (rest == "stdio")
        return std::make_unique<StdioLine>();
    if (rest.rfind("fd:", 0) == 0)
        return open_descriptor(std::stoi(rest.substr(3)), telnet, error);
    if (rest.rfind("tcp:", 0) == 0 || rest.rfind("listen:", 0) == 0) {
        bool listening = rest[0] == 'l';
        std::string address = rest.substr(rest.find(':') + 1);
        int fd = listening ? accept_caller(address, error) : tcp_socket(address, false, error);
        return fd < 0 ? nullptr : std::make_unique<SocketLine>(fd, telnet);
    }
    int fd = ::open(rest.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    if (!isatty(fd)) {
        ::close(fd);
        error = "not a terminal device";
        return nullptr;
    }
    return std::make_unique<TtyLine>(fd, rest);
}

} // namespace vpc::host
