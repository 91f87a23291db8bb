// The line forms. A tty (a serial device, or a pty slave the BBS hands over) is set raw, 8N1,
// without flow control, for the session; a serial device's modem lines are read and driven with
// TIOCMGET/TIOCMBIS/TIOCMBIC. A pty has no modem lines, so its carrier is the far end still
// holding the master, and dropping DTR lets go of it. A socket's carrier is the connection, gone
// once the far end has shut its side; dropping DTR shuts it down. Nothing else hangs up: the
// BBS gets every descriptor back with the flags and the terminal mode it handed over, and goes
// on talking to its caller. "telnet:" before a socket form strips telnet commands from the data
// and asks for binary both ways; each way is binary only once the client has agreed to it, and
// a way that is not sends a CR as CR NUL, whose NUL the other side drops (the client's WILL
// BINARY makes what it sends binary, its DO BINARY what the door sends). Writing to a line
// whose far end is gone swallows the bytes, as a modem without carrier does, so a program never
// waits on a dead line.

#include "vpc/host/line.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace vpc::host {

namespace {

constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr uint8_t CR = '\r', NUL = 0;
constexpr uint8_t OPT_BINARY = 0, OPT_ECHO = 1, OPT_SGA = 3;
constexpr size_t SEND_CHUNK = 1024;        // data bytes escaped and sent at a time
constexpr size_t SUBNEGOTIATION_MAX = 256; // longer than any option a client sends

constexpr int DRAIN_LIMIT_MS = 2000; // the longest a hang-up waits for a tty to send on
constexpr int DRAIN_STEP_MS = 10;
constexpr int PORT_MAX = 65535;

// Whether `in` and `out` are one descriptor, or two of one file, open both ways: then a child
// can be handed `in` as the whole line.
bool one_read_write_descriptor(int in, int out)
{
    struct stat a {};
    struct stat b {};
    return fstat(in, &a) == 0 && fstat(out, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino && (fcntl(in, F_GETFL) & O_ACCMODE) == O_RDWR &&
           (fcntl(out, F_GETFL) & O_ACCMODE) == O_RDWR;
}

void set_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK))
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool same_modes(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc) &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

bool far_end_gone(int fd, short also = 0)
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

// What a line still holds of what was written to it: a TCP socket's bytes not yet sent (those
// sent and not yet acknowledged have left, as a UART's last bit has), a tty's output queue,
// or, for a pipe or a local socket, what its reader has not read. 0 where it cannot tell.
size_t queued_output(int fd)
{
    int n = 0;
    if (fd < 0)
        return 0;
    if (ioctl(fd, SIOCOUTQNSD, &n) == 0 || ioctl(fd, TIOCOUTQ, &n) == 0 ||
        ioctl(fd, FIONREAD, &n) == 0)
        return n > 0 ? size_t(n) : 0;
    return 0;
}

// A terminal's output queue, asked for first where the line is a terminal.
size_t terminal_queued_output(int fd)
{
    int n = 0;
    if (fd >= 0 && ioctl(fd, TIOCOUTQ, &n) == 0)
        return n > 0 ? size_t(n) : 0;
    return queued_output(fd);
}

bool is_socket(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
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

// What a descriptor came with, to be given back so: its status flags (O_NONBLOCK belongs to
// the open file, which the BBS shares), its descriptor flags and, on a terminal, its mode.
class HandedOver {
public:
    void take(int fd)
    {
        fd_ = fd;
        status_flags_ = fcntl(fd, F_GETFL);
        descriptor_flags_ = fcntl(fd, F_GETFD);
        terminal_ = tcgetattr(fd, &modes_) == 0;
    }

    void give_back()
    {
        if (fd_ < 0)
            return;
        if (terminal_)
            tcsetattr(fd_, TCSANOW, &modes_);
        if (status_flags_ >= 0)
            fcntl(fd_, F_SETFL, status_flags_);
        if (descriptor_flags_ >= 0)
            fcntl(fd_, F_SETFD, descriptor_flags_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int status_flags_ = -1;
    int descriptor_flags_ = -1;
    bool terminal_ = false;
    termios modes_{};
};

// A terminal: read from `in`, written to `out` (one descriptor but for standard input and
// output). A device path is set when the door opened the line itself, and closes it again.
class TtyLine : public Line {
public:
    TtyLine(int in, int out, std::string device) : in_(in), out_(out), owned_(!device.empty())
    {
        struct stat st {};
        device_ = fstat(in_, &st) == 0 ? st.st_rdev : 0;
        int status = 0;
        modem_ = ioctl(in_, TIOCMGET, &status) == 0;
        split_ = !one_read_write_descriptor(in_, out_);
        take();
    }
    ~TtyLine() override
    {
        hand_back();
        if (owned_)
            ::close(in_);
    }

    size_t read(uint8_t* buffer, size_t size) override
    {
        if (let_go_)
            return 0;
        ssize_t n = ::read(in_, buffer, size);
        return n > 0 ? size_t(n) : 0;
    }

    size_t write(const uint8_t* data, size_t size) override
    {
        return let_go_ ? size : written(::write(out_, data, size), size);
    }

    bool carrier() override
    {
        if (let_go_)
            return false;
        int status = 0;
        if (modem_ && ioctl(in_, TIOCMGET, &status) == 0)
            return status & TIOCM_CAR;
        return !far_end_gone(in_);
    }

    // A pty has no DTR pin: hanging up lets go of it, raising DTR takes it again.
    void set_dtr(bool on) override
    {
        if (modem_) {
            if (!on)
                drain();
            int bits = TIOCM_DTR;
            ioctl(in_, on ? TIOCMBIS : TIOCMBIC, &bits);
        } else if (!on && !let_go_) {
            hand_back();
            let_go_ = true;
        } else if (on && let_go_) {
            let_go_ = false;
            take();
        }
    }

    void set_rate(uint32_t bps) override
    {
        rate_ = bps;
        if (!let_go_)
            make_raw();
    }

    void restore_mode() override
    {
        if (!let_go_)
            make_raw();
    }

    bool has_wire() const override { return modem_; }
    size_t unsent() const override { return let_go_ ? 0 : terminal_queued_output(out_); }

    void hand_back() override
    {
        handed_in_.give_back();
        handed_out_.give_back();
    }

    int read_fd() const override { return let_go_ ? -1 : in_; }
    int write_fd() const override { return let_go_ ? -1 : out_; }
    // A terminal handed over as a read-only input and a write-only output (`door <tty >tty`)
    // reaches a child through a relay, since the child is handed one descriptor for both. So
    // does a pty: a program that flushes its terminal as it ends (sz does, after its last
    // bytes) would throw away what the far end has not read yet, and nothing of the relay's
    // end can be thrown away.
    int child_fd() const override { return let_go_ || relayed() ? -1 : in_; }
    bool needs_relay() const override { return relayed() && !let_go_; }
    dev_t terminal_device() const override { return device_; }

private:
    bool relayed() const { return split_ || !modem_; }

    void take()
    {
        handed_in_.take(in_);
        if (out_ != in_)
            handed_out_.take(out_);
        make_raw();
    }

    // 8 bits, no parity, one stop bit; no echo, no line editing, no CR or LF changed, no
    // XON/XOFF either way and no RTS/CTS; reads that never wait.
    void make_raw()
    {
        make_raw(in_);
        if (out_ != in_)
            make_raw(out_);
    }

    // The port is opened again after every child: a line the child left as it was is not set
    // again.
    void make_raw(int fd)
    {
        termios now{};
        if (tcgetattr(fd, &now) != 0)
            return;
        termios t = now;
        cfmakeraw(&t);
        t.c_iflag &= ~(IXON | IXOFF | IXANY);
        t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
        t.c_cflag |= CS8 | CREAD | CLOCAL;
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        if (rate_ != 0) {
            cfsetispeed(&t, speed_for(rate_));
            cfsetospeed(&t, speed_for(rate_));
        }
        if (!same_modes(t, now))
            tcsetattr(fd, TCSANOW, &t);
        set_nonblocking(fd);
    }

    // The tty's own drain, so that the last text is on the wire before DTR falls; a line that
    // does not empty its queue in DRAIN_LIMIT_MS is not waited for any longer.
    void drain()
    {
        for (int waited = 0; waited < DRAIN_LIMIT_MS && terminal_queued_output(out_) > 0;
             waited += DRAIN_STEP_MS) {
            timespec step{0, DRAIN_STEP_MS * 1000000L};
            nanosleep(&step, nullptr);
        }
        if (terminal_queued_output(out_) == 0)
            tcdrain(out_);
    }

    int in_, out_;
    bool owned_;
    bool modem_ = false;
    bool let_go_ = false;
    bool split_ = false;
    uint32_t rate_ = 0;
    dev_t device_ = 0;
    HandedOver handed_in_, handed_out_;
};

class SocketLine : public Line {
public:
    // An inherited socket stays the BBS's: it is neither shut down nor closed but on a hang-up.
    SocketLine(int fd, bool telnet, bool owned) : fd_(fd), telnet_(telnet), owned_(owned)
    {
        handed_.take(fd_);
        socklen_t length = sizeof no_delay_;
        if (getsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &no_delay_, &length) != 0)
            no_delay_ = -1;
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
    ~SocketLine() override
    {
        hand_back();
        if (owned_ && fd_ >= 0)
            ::close(fd_);
    }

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

    bool carrier() override { return fd_ >= 0 && !closed_ && !far_end_gone(fd_, POLLRDHUP); }

    void set_dtr(bool on) override
    {
        if (!on)
            hang_up();
    }

    void set_rate(uint32_t) override {}
    size_t unsent() const override { return queued_output(fd_); }

    void hand_back() override
    {
        if (fd_ >= 0 && no_delay_ >= 0)
            setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &no_delay_, sizeof no_delay_);
        no_delay_ = -1;
        handed_.give_back();
    }

    int read_fd() const override { return closed_ ? -1 : fd_; } // its end read: nothing more
    int write_fd() const override { return fd_; }
    // A child cannot speak telnet, so it gets the line only when the line is plain.
    int child_fd() const override { return telnet_ ? -1 : fd_; }
    bool needs_relay() const override { return telnet_ && fd_ >= 0; }

private:
    // A data byte that goes out as two: an IAC doubled, and a CR as CR NUL where the client
    // has not agreed to take binary.
    bool goes_as_pair(uint8_t b) const { return b == IAC || (b == CR && !binary_out_); }
    static uint8_t second_of_pair(uint8_t b) { return b == IAC ? IAC : NUL; }

    // Sends what the socket takes now, escaped, and returns the data bytes that went out whole.
    // A pair whose first half went out is not counted, so the next write, which starts with
    // its byte again, sends only its second half.
    size_t send_escaped(const uint8_t* data, size_t size)
    {
        if (size > 0 && half_sent_ && data[0] != half_sent_of_ && !send_owed_half())
            return 0;
        size_t taken = 0;
        while (taken < size) {
            uint8_t escaped[2 * SEND_CHUNK];
            size_t count = 0, source = taken;
            if (half_sent_)
                escaped[count++] = second_of_pair(data[source++]);
            for (; source < size && source - taken < SEND_CHUNK; ++source) {
                escaped[count++] = data[source];
                if (goes_as_pair(data[source]))
                    escaped[count++] = second_of_pair(data[source]);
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

    // Whatever the door writes after a pair that went out half, the pair is made whole first.
    bool send_owed_half()
    {
        const uint8_t second = second_of_pair(half_sent_of_);
        if (::send(fd_, &second, 1, MSG_NOSIGNAL) != 1)
            return false;
        half_sent_ = false;
        return true;
    }

    // How far into `data` the first `sent` escaped bytes from `from` reach.
    size_t count_sent(const uint8_t* data, size_t from, size_t sent)
    {
        while (sent > 0) {
            size_t width = (goes_as_pair(data[from]) && !half_sent_) ? 2 : 1;
            if (sent < width) {
                half_sent_ = true;
                half_sent_of_ = data[from];
                return from;
            }
            sent -= width;
            half_sent_ = false;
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
                    verb_ = b;
                } else {
                    state_ = b == SB ? State::Subnegotiation : State::Data;
                    subnegotiation_length_ = 0;
                }
                break;
            case State::Option:
                take_answer(b);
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
        else if (!(b == NUL && last_ == CR && !binary_in_))
            buffer[out++] = b;
        last_ = b;
    }

    // The client's answer to the door's asking for binary, or its own change of mind later.
    void take_answer(uint8_t option)
    {
        if (option != OPT_BINARY)
            return;
        if (verb_ == WILL || verb_ == WONT)
            binary_in_ = verb_ == WILL;
        else
            binary_out_ = verb_ == DO;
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

    // The connection ends for both sides; what was sent before still reaches the caller.
    void hang_up()
    {
        if (fd_ < 0)
            return;
        hand_back();
        shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        fd_ = -1;
    }

    enum class State { Data, Command, Option, Subnegotiation, SubnegotiationIac };
    int fd_;
    bool telnet_;
    bool owned_;
    int no_delay_ = 0;
    HandedOver handed_;
    bool closed_ = false;
    bool half_sent_ = false;
    uint8_t half_sent_of_ = 0;
    bool binary_in_ = false;  // the client sends binary: a NUL after a CR is data
    bool binary_out_ = false; // the client takes binary: a CR goes out alone
    uint8_t verb_ = 0;        // WILL, WONT, DO or DONT, while its option byte is awaited
    size_t subnegotiation_length_ = 0;
    State state_ = State::Data;
    uint8_t last_ = 0;
};

// Standard input and output that are not a terminal: a BBS that starts doors from inetd or a
// socket hands the caller over as descriptors 0 and 1, or as two pipes' ends.
class StdioLine : public Line {
public:
    StdioLine() : split_(!one_read_write_descriptor(STDIN_FILENO, STDOUT_FILENO))
    {
        handed_in_.take(STDIN_FILENO);
        handed_out_.take(STDOUT_FILENO);
        set_nonblocking(STDIN_FILENO);
        set_nonblocking(STDOUT_FILENO);
    }
    ~StdioLine() override { hand_back(); }

    size_t read(uint8_t* buffer, size_t size) override
    {
        if (closed_)
            return 0;
        ssize_t n = ::read(STDIN_FILENO, buffer, size);
        if (n == 0)
            closed_ = true;
        return n > 0 ? size_t(n) : 0;
    }
    size_t write(const uint8_t* data, size_t size) override
    {
        return closed_ ? size : written(::write(STDOUT_FILENO, data, size), size);
    }
    bool carrier() override { return !closed_ && !far_end_gone(STDIN_FILENO); }
    void set_dtr(bool on) override
    {
        if (on || closed_)
            return;
        hand_back();
        if (is_socket(STDIN_FILENO))
            shutdown(STDIN_FILENO, SHUT_RDWR);
        closed_ = true;
    }
    void set_rate(uint32_t) override {}
    size_t unsent() const override { return closed_ ? 0 : queued_output(STDOUT_FILENO); }
    void hand_back() override
    {
        handed_in_.give_back();
        handed_out_.give_back();
    }
    int read_fd() const override { return closed_ ? -1 : STDIN_FILENO; }
    int write_fd() const override { return closed_ ? -1 : STDOUT_FILENO; }
    // A child is handed one descriptor for both ways: when the door reads one and writes
    // another (two pipes' ends), the child's line is a relay to both.
    int child_fd() const override { return split_ ? -1 : STDIN_FILENO; }
    bool needs_relay() const override { return split_ && !closed_; }

private:
    bool split_;
    bool closed_ = false;
    HandedOver handed_in_, handed_out_;
};

// A run of decimal digits no greater than `largest`; nothing else, no sign, no blank.
bool read_number(std::string_view text, long long largest, long long& value)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), value);
    return problem == std::errc() && end == text.data() + text.size() && value <= largest;
}

// HOST:PORT, HOST in brackets for an IPv6 address.
bool read_address(std::string_view text, LineForm& form, std::string& error)
{
    size_t colon = text.rfind(':');
    long long port = 0;
    if (colon == std::string_view::npos || colon == 0 ||
        !read_number(text.substr(colon + 1), PORT_MAX, port) || port == 0) {
        error = "expected HOST:PORT with PORT from 1 to 65535";
        return false;
    }
    std::string_view host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    form.address = std::string(host);
    form.port = uint16_t(port);
    return true;
}

int tcp_socket(const LineForm& form, std::string& error)
{
    bool listening = form.kind == LineForm::Kind::Listen;
    addrinfo hints{}, *found = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = (listening ? AI_PASSIVE : 0) | AI_NUMERICSERV;
    std::string port = std::to_string(form.port);
    if (int rc = getaddrinfo(form.address.c_str(), port.c_str(), &hints, &found); rc != 0) {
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

int accept_caller(const LineForm& form, std::string& error)
{
    int listener = tcp_socket(form, error);
    if (listener < 0)
        return -1;
    std::string note =
        "vpc: waiting for a caller on " + form.address + ":" + std::to_string(form.port) + "\n";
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
        return std::make_unique<TtyLine>(fd, fd, "");
    return std::make_unique<SocketLine>(fd, telnet, false);
}

std::unique_ptr<Line> open_device(const std::string& path, std::string& error)
{
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    if (!isatty(fd)) {
        ::close(fd);
        error = "not a terminal device";
        return nullptr;
    }
    return std::make_unique<TtyLine>(fd, fd, path);
}

// Standard input as a terminal is the line both ways, whatever standard output is.
std::unique_ptr<Line> open_stdio()
{
    if (isatty(STDIN_FILENO))
        return std::make_unique<TtyLine>(STDIN_FILENO, STDOUT_FILENO, "");
    return std::make_unique<StdioLine>();
}

} // namespace

bool parse_line_form(std::string_view text, LineForm& form, std::string& error)
{
    constexpr std::string_view TELNET = "telnet:", DESCRIPTOR = "fd:", CONNECT = "tcp:",
                               LISTEN = "listen:";
    form = LineForm{};
    form.telnet = text.starts_with(TELNET);
    if (form.telnet)
        text.remove_prefix(TELNET.size());
    long long fd = 0;
    if (text.starts_with(DESCRIPTOR)) {
        form.kind = LineForm::Kind::Descriptor;
        if (!read_number(text.substr(DESCRIPTOR.size()), INT_MAX, fd)) {
            error = "expected fd:N with N a descriptor number";
            return false;
        }
        form.fd = int(fd);
        return true;
    }
    if (text.starts_with(CONNECT) || text.starts_with(LISTEN)) {
        bool listening = text.starts_with(LISTEN);
        form.kind = listening ? LineForm::Kind::Listen : LineForm::Kind::Connect;
        return read_address(text.substr((listening ? LISTEN : CONNECT).size()), form, error);
    }
    if (form.telnet) {
        error = "telnet: goes before fd:N, tcp:HOST:PORT or listen:HOST:PORT";
        return false;
    }
    form.kind = text == "stdio" ? LineForm::Kind::Stdio : LineForm::Kind::Device;
    form.path = std::string(text);
    if (form.kind == LineForm::Kind::Device && !text.starts_with('/')) {
        error = "expected a device path, fd:N, tcp:HOST:PORT, listen:HOST:PORT or stdio";
        return false;
    }
    return true;
}

std::unique_ptr<Line> Line::open(const std::string& text, std::string& error)
{
    LineForm form;
    return parse_line_form(text, form, error) ? open(form, error) : nullptr;
}

std::unique_ptr<Line> Line::open(const LineForm& form, std::string& error)
{
    int fd = -1;
    switch (form.kind) {
    case LineForm::Kind::Stdio:
        return open_stdio();
    case LineForm::Kind::Descriptor:
        return open_descriptor(form.fd, form.telnet, error);
    case LineForm::Kind::Connect:
    case LineForm::Kind::Listen:
        fd = form.kind == LineForm::Kind::Listen ? accept_caller(form, error)
                                                 : tcp_socket(form, error);
        return fd < 0 ? nullptr : std::make_unique<SocketLine>(fd, form.telnet, true);
    case LineForm::Kind::Device:
        break;
    }
    return open_device(form.path, error);
}

} // namespace vpc::host
