// The host line forms on real descriptors: a pty slave set raw with the master as the far end,
// DTR letting go of it and taking it back, an inherited socket whose carrier is the connection,
// telnet negotiation and its commands kept out of the data, TCP connect and listen, and the
// forms that cannot be used.

#include "vpc/host/line.h"
#include "vpc/host/posix_host.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

using vpc::host::Line;

namespace {

constexpr int WAIT_MS = 2000;

std::unique_ptr<Line> open_line(const std::string& form)
{
    std::string error;
    std::unique_ptr<Line> line = Line::open(form, error);
    EXPECT_TRUE(line) << form << ": " << error;
    return line;
}

// What `fd` has to read within WAIT_MS, up to `count` bytes.
std::string read_some(int fd, size_t count)
{
    std::string got;
    while (got.size() < count) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, WAIT_MS) <= 0)
            break;
        char buffer[256];
        ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - got.size()));
        if (n <= 0)
            break;
        got.append(buffer, size_t(n));
    }
    return got;
}

// What `fd` has to read until `text` has come, or nothing more comes within WAIT_MS.
std::string read_through(int fd, const std::string& text)
{
    std::string got;
    while (got.find(text) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        char buffer[256];
        ssize_t n = poll(&p, 1, WAIT_MS) == 1 ? ::read(fd, buffer, sizeof buffer) : 0;
        if (n <= 0)
            break;
        got.append(buffer, size_t(n));
    }
    return got;
}

std::string read_line(Line& line, size_t count)
{
    std::string got;
    for (int tries = 0; got.size() < count && tries < WAIT_MS; ++tries) {
        uint8_t buffer[256];
        size_t n = line.read(buffer, sizeof buffer);
        got.append(reinterpret_cast<char*>(buffer), n);
        if (n == 0)
            usleep(1000);
    }
    return got;
}

void send_text(int fd, const std::string& text)
{
    ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
}

size_t write_line(Line& line, const std::string& text)
{
    return line.write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

class Pty : public ::testing::Test {
protected:
    void SetUp() override
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        slave = ptsname(master);
    }
    void TearDown() override
    {
        if (master >= 0)
            close(master);
    }

    // A door's host with the pty as its line and no console.
    std::unique_ptr<vpc::host::Host> host_on_the_pty(std::string& error) const
    {
        vpc::Settings settings;
        settings.lines[0] = slave;
        settings.console = "none";
        return vpc::host::make_posix_host(settings, error);
    }

    int master = -1;
    std::string slave;
};

// Nothing the caller sends or the door writes is echoed, translated or held for a line end.
TEST_F(Pty, AnyByteGoesThroughUntouchedBothWays)
{
    std::unique_ptr<Line> line = open_line(slave);
    ASSERT_TRUE(line);
    termios modes{};
    ASSERT_EQ(tcgetattr(line->read_fd(), &modes), 0);
    EXPECT_EQ(modes.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(modes.c_cflag & CSIZE, tcflag_t(CS8));
    const std::string bytes("a\rb\n\x03\x18\x11\x13\xff\0z", 11);
    send_text(master, bytes);
    EXPECT_EQ(read_line(*line, bytes.size()), bytes);
    EXPECT_EQ(write_line(*line, bytes), bytes.size());
    EXPECT_EQ(read_some(master, bytes.size()), bytes);
}

TEST_F(Pty, TheCarrierIsTheFarEndHoldingTheMaster)
{
    std::unique_ptr<Line> line = open_line(slave);
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->carrier());
    close(master);
    master = -1;
    EXPECT_FALSE(line->carrier());
    EXPECT_EQ(write_line(*line, "lost"), 4u) << "a dead line swallows what is sent";
}

struct Modes {
    termios terminal{};
    int status_flags = 0;
};

Modes modes_of(int fd)
{
    Modes m;
    EXPECT_EQ(tcgetattr(fd, &m.terminal), 0);
    m.status_flags = fcntl(fd, F_GETFL);
    return m;
}

void expect_same_modes(const Modes& was, const Modes& is, const std::string& what)
{
    EXPECT_EQ(is.terminal.c_iflag, was.terminal.c_iflag) << what;
    EXPECT_EQ(is.terminal.c_oflag, was.terminal.c_oflag) << what;
    EXPECT_EQ(is.terminal.c_cflag, was.terminal.c_cflag) << what;
    EXPECT_EQ(is.terminal.c_lflag, was.terminal.c_lflag) << what;
    EXPECT_EQ(is.status_flags, was.status_flags) << what;
}

// Raw for the session: 8 bits, no echo or line editing, no CR or LF changed, no flow control
// either way.
void expect_raw(int fd, const std::string& what)
{
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0) << what;
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u) << what;
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | IXANY | ISTRIP), 0u) << what;
    EXPECT_EQ(t.c_oflag & OPOST, 0u) << what;
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), tcflag_t(CS8)) << what;
}

// A BBS's pty in its default cooked mode, named by its path or handed over as a descriptor, is
// raw while the door has it and as the BBS had it, blocking and cooked, once it is handed back,
// by the door's end or by the door's going.
TEST_F(Pty, ACookedTerminalIsRawForTheSessionAndGoesBackAsItCame)
{
    int bbs = open(slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(bbs, 0);
    termios cooked{};
    ASSERT_EQ(tcgetattr(bbs, &cooked), 0);
    cooked.c_iflag |= IXON | IXOFF | ICRNL;
    cooked.c_lflag |= ICANON | ECHO;
    ASSERT_EQ(tcsetattr(bbs, TCSANOW, &cooked), 0);
    const Modes handed = modes_of(bbs);
    for (const std::string& form : {slave, "fd:" + std::to_string(bbs)}) {
        for (bool ends_by_hand_back : {true, false}) {
            std::unique_ptr<Line> line = open_line(form);
            ASSERT_TRUE(line);
            expect_raw(bbs, form);
            EXPECT_NE(fcntl(line->read_fd(), F_GETFL) & O_NONBLOCK, 0);
            if (ends_by_hand_back)
                line->hand_back();
            else
                line.reset();
            expect_same_modes(handed, modes_of(bbs), form);
        }
    }
    close(bbs);
}

// A child is handed a relay's end, never the pty: one that would set its line as it likes
// (`stty sane`) or flush it as it ends finds no terminal, and the session's mode stays.
TEST_F(Pty, AChildIsHandedARelayNotThePty)
{
    std::string error;
    std::unique_ptr<vpc::host::Host> host = host_on_the_pty(error);
    ASSERT_TRUE(host) << error;
    vpc::host::ChildRequest request{"/bin/bash",
                                    {"/bin/bash", "-c", "stty sane <&${VPC_COM1#fd:} 2>/dev/null"},
                                    {"PATH=/usr/bin:/bin"}};
    vpc::host::ChildResult result = host->run_child(request);
    ASSERT_TRUE(result.started);
    EXPECT_NE(result.exit_code, 0) << "the child was handed the terminal";
    int probe = open(slave.c_str(), O_RDWR | O_NOCTTY);
    expect_raw(probe, "after the child");
    close(probe);
}

// The door programs the port more than once as it opens it, and sets the line's mode only at
// the first; after a child, which may have had the line, it is set again. Here the line's
// mode is changed behind the door's back while the child runs, as a child handed a serial
// tty (`stty sane`) would.
TEST_F(Pty, TheLinesModeIsSetAgainAtTheFirstOpeningAfterAChild)
{
    std::string error;
    std::unique_ptr<vpc::host::Host> host = host_on_the_pty(error);
    ASSERT_TRUE(host) << error;
    host->line_restore_mode(0);
    int probe = open(slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(probe, 0);
    termios cooked{};
    ASSERT_EQ(tcgetattr(probe, &cooked), 0);
    cooked.c_lflag |= ICANON | ECHO;
    cooked.c_iflag |= IXON | ICRNL;
    ASSERT_EQ(tcsetattr(probe, TCSANOW, &cooked), 0);
    vpc::host::ChildRequest request{"/bin/true", {"/bin/true"}, {"PATH=/usr/bin:/bin"}};
    ASSERT_TRUE(host->run_child(request).started);
    host->line_restore_mode(0);
    expect_raw(probe, "after the child");
    close(probe);
}

// A pty has no DTR pin: dropping DTR lets go of the slave, and raising it opens it again.
TEST_F(Pty, DroppingDtrHangsUpAndRaisingItTakesTheLineBack)
{
    std::unique_ptr<Line> line = open_line(slave);
    ASSERT_TRUE(line);
    line->set_dtr(false);
    EXPECT_EQ(line->read_fd(), -1);
    EXPECT_FALSE(line->carrier());
    line->set_dtr(true);
    ASSERT_GE(line->read_fd(), 0);
    EXPECT_TRUE(line->carrier());
    send_text(master, "again");
    EXPECT_EQ(read_line(*line, 5), "again");
}

// A socket pair stands for a connection a BBS hands over as fd:N.
class InheritedSocket : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0); }
    void TearDown() override
    {
        if (ends[0] >= 0)
            close(ends[0]);
    }
    std::string form(const char* prefix = "") const
    {
        return std::string(prefix) + "fd:" + std::to_string(ends[1]);
    }
    int ends[2] = {-1, -1}; // far end, door's end
};

// The BBS's socket is the BBS's: once the door has done with it, not hanging up, the BBS
// talks to its caller on it both ways, and finds it blocking as it handed it over.
TEST_F(InheritedSocket, GoesBackToTheBbsAsItCame)
{
    const int flags = fcntl(ends[1], F_GETFL);
    ASSERT_EQ(flags & O_NONBLOCK, 0);
    for (const char* prefix : {"", "telnet:"}) {
        std::unique_ptr<Line> line = open_line(form(prefix));
        ASSERT_TRUE(line);
        EXPECT_NE(fcntl(ends[1], F_GETFL) & O_NONBLOCK, 0) << "the door's reads never wait";
        EXPECT_EQ(write_line(*line, "bye"), 3u);
        line.reset();
        EXPECT_EQ(fcntl(ends[1], F_GETFL), flags) << prefix;
        send_text(ends[1], "back at the BBS");
        std::string got = read_through(ends[0], "back at the BBS");
        EXPECT_NE(got.find("bye"), std::string::npos) << prefix;
        EXPECT_NE(got.find("back at the BBS"), std::string::npos) << prefix;
        send_text(ends[0], "caller");
        EXPECT_EQ(read_some(ends[1], 6), "caller") << prefix;
    }
}

// What the line still holds is what the door's transmitter waits for before it reads empty.
TEST_F(InheritedSocket, UnsentIsWhatTheFarEndHasNotTakenYet)
{
    std::unique_ptr<Line> line = open_line(form());
    ASSERT_TRUE(line);
    EXPECT_EQ(line->unsent(), 0u);
    EXPECT_EQ(write_line(*line, "queued"), 6u);
    EXPECT_GT(line->unsent(), 0u); // a local socket counts its buffers, not the bytes alone
    EXPECT_EQ(read_some(ends[0], 6), "queued");
    EXPECT_EQ(line->unsent(), 0u);
}

TEST_F(InheritedSocket, CarriesDataUntilTheFarEndShutsItsSide)
{
    std::unique_ptr<Line> line = open_line(form());
    ASSERT_TRUE(line);
    EXPECT_EQ(line->child_fd(), ends[1]);
    send_text(ends[0], "GET bbs.htm\r");
    EXPECT_EQ(read_line(*line, 12), "GET bbs.htm\r");
    EXPECT_TRUE(line->carrier());
    shutdown(ends[0], SHUT_WR);
    EXPECT_FALSE(line->carrier());
    line->set_dtr(false);
    EXPECT_EQ(read_some(ends[0], 1), "") << "the door's side is closed";
}

// The door offers to echo and to suppress go-ahead, in binary both ways; commands and
// negotiation from the client never reach the door, a doubled IAC is one data byte, and the
// NUL after a CR is dropped. The door's IAC bytes go out doubled.
TEST_F(InheritedSocket, TelnetCommandsStayOutOfTheData)
{
    std::unique_ptr<Line> line = open_line(form("telnet:"));
    ASSERT_TRUE(line);
    EXPECT_EQ(line->child_fd(), -1) << "a child cannot speak telnet";
    const std::string offer("\xff\xfb\x01\xff\xfb\x03\xff\xfd\x03\xff\xfb\x00\xff\xfd\x00", 15);
    EXPECT_EQ(read_some(ends[0], offer.size()), offer);
    send_text(ends[0], std::string("a\xff\xfd\x01"
                                   "b\xff\xff"
                                   "c\xff\xfa\x18\x01\xff\xf0"
                                   "d\r\0e",
                                   18));
    EXPECT_EQ(read_line(*line, 7), std::string("ab\xff"
                                               "cd\re"));
    EXPECT_EQ(write_line(*line, "x\xffy"), 3u);
    EXPECT_EQ(read_some(ends[0], 4), "x\xff\xffy");
}

// Each way is binary once the client has agreed to it, and only then: the client's WILL BINARY
// makes a NUL after a CR data, its DO BINARY lets the door's CR go out alone; a way that is not
// binary (no answer, a refusal, an agreement taken back) drops the NUL after a CR and sends a CR
// as CR NUL.
struct BinaryAnswer {
    const char* name;
    std::string client_says;
    bool client_sends_binary;
    bool client_takes_binary;
};

TEST_F(InheritedSocket, EachWayIsBinaryAsTheClientAnswered)
{
    const std::string will("\xff\xfb\x00", 3), wont("\xff\xfc\x00", 3);
    const std::string do_("\xff\xfd\x00", 3), dont("\xff\xfe\x00", 3);
    const BinaryAnswer cases[] = {
        {"no answer", "", false, false},
        {"both agreed", will + do_, true, true},
        {"only WILL", will, true, false},
        {"only DO", do_, false, true},
        {"both refused", wont + dont, false, false},
        {"agreed, then taken back", will + do_ + wont + dont, false, false},
    };
    for (const BinaryAnswer& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Line> line = open_line(form("telnet:"));
        ASSERT_TRUE(line);
        read_some(ends[0], 15); // the door's offer
        send_text(ends[0], c.client_says + std::string("a\r\0b\r\0", 6));
        const std::string data = c.client_sends_binary ? std::string("a\r\0b\r\0", 6) : "a\rb\r";
        EXPECT_EQ(read_line(*line, data.size()), data);
        EXPECT_EQ(write_line(*line, "\ra\r\xff$"), 5u);
        const std::string sent = c.client_takes_binary ? std::string("\ra\r\xff\xff$", 6)
                                                       : std::string("\r\0a\r\0\xff\xff$", 8);
        EXPECT_EQ(read_some(ends[0], sent.size()), sent);
    }
}

// A subnegotiation whose IAC SE never comes hides no more than any real option could hold:
// what the caller types after it reaches the door.
TEST_F(InheritedSocket, AnEndlessSubnegotiationLeavesTheDoorHearing)
{
    std::unique_ptr<Line> line = open_line(form("telnet:"));
    ASSERT_TRUE(line);
    read_some(ends[0], 15); // the door's offer
    send_text(ends[0], "\xff\xfa\x18" + std::string(1000, 'x'));
    std::string got = read_line(*line, 1000 - 256);
    send_text(ends[0], "$");
    got += read_line(*line, 1);
    EXPECT_EQ(got.substr(got.size() - 1), "$") << got.size() << " bytes reached the door";
}

// A caller who does not read fills the connection: the door's writes take what fits and
// return, never waiting for room, and every byte goes out once, escaped, when there is room
// again, even an IAC whose doubling or a CR whose NUL was cut in two.
TEST_F(InheritedSocket, ATelnetLineThatIsFullTakesWhatFitsAndLosesNothing)
{
    std::unique_ptr<Line> line = open_line(form("telnet:"));
    ASSERT_TRUE(line);
    read_some(ends[0], 15); // the door's offer
    std::string sent;
    for (int i = 0; i < 300000; ++i)
        sent += char(i % 3 == 0 ? 'a' + i % 26 : i % 3 == 1 ? '\r' : '\xff');
    size_t taken = write_line(*line, sent);
    EXPECT_LT(taken, sent.size()) << "a far end that reads nothing took everything";
    std::string escaped;
    while (taken < sent.size()) {
        escaped += read_some(ends[0], 4096);
        taken += write_line(*line, sent.substr(taken));
    }
    size_t pairs = size_t(std::count(sent.begin(), sent.end(), '\xff') +
                          std::count(sent.begin(), sent.end(), '\r'));
    escaped += read_some(ends[0], sent.size() + pairs - escaped.size());
    std::string received;
    for (size_t i = 0; i < escaped.size(); ++i) {
        received += escaped[i];
        if (escaped[i] == '\xff' || escaped[i] == '\r') {
            char second = escaped[i] == '\r' ? '\0' : '\xff';
            EXPECT_EQ(escaped[++i], second) << "at " << i;
        }
    }
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
}

// A child cannot speak telnet, so it is handed a relay: what a caller in binary mode sends
// reaches it with the telnet escapes taken out, and what it writes reaches the caller escaped
// again.
TEST_F(InheritedSocket, AChildOnATelnetLineIsRelayed)
{
    vpc::Settings settings;
    settings.lines[0] = form("telnet:");
    settings.console = "none";
    std::string error;
    std::unique_ptr<vpc::host::Host> host = vpc::host::make_posix_host(settings, error);
    ASSERT_TRUE(host) << error;
    EXPECT_EQ(read_some(ends[0], 15).size(), 15u) << "the door's telnet offer";
    send_text(ends[0], std::string("\xff\xfb\x00\xff\xfd\x00GET\xff\xff\r\0", 13));
    vpc::host::ChildRequest request{
        "/bin/bash", // the line's descriptor may have two digits, which dash cannot redirect
        {"/bin/bash", "-c", "fd=${VPC_COM1#fd:}; head -c 6 <&$fd >&$fd; printf 'a\\377b' >&$fd"},
        {"PATH=/usr/bin:/bin"}};
    vpc::host::ChildResult result = host->run_child(request);
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.exit_code, 0);
    const std::string relayed("GET\xff\xff\r\0a\xff\xff"
                              "b",
                              11);
    EXPECT_EQ(read_some(ends[0], relayed.size()), relayed);
}

int listening_socket(uint16_t& port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd, 1);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

TEST(TcpLine, ConnectsToADoorSocket)
{
    uint16_t port = 0;
    int listener = listening_socket(port);
    std::unique_ptr<Line> line = open_line("tcp:127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(line);
    int far_end = accept(listener, nullptr, nullptr);
    EXPECT_EQ(write_line(*line, "hello"), 5u);
    EXPECT_EQ(read_some(far_end, 5), "hello");
    close(far_end);
    EXPECT_FALSE(line->carrier());
    close(listener);
}

TEST(TcpLine, ListenWaitsForOneCaller)
{
    uint16_t port = 0;
    close(listening_socket(port)); // a port that was free a moment ago
    std::thread caller([port] {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        for (int tries = 0; tries < WAIT_MS; ++tries) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                send_text(fd, "$");
                read_some(fd, 1);
                close(fd);
                return;
            }
            close(fd);
            usleep(1000);
        }
    });
    std::unique_ptr<Line> line = open_line("listen:127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(line);
    EXPECT_EQ(read_line(*line, 1), "$");
    line->set_dtr(false);
    caller.join();
}

struct BadForm {
    std::string form;
    std::string error;
};

TEST(LineForms, ThoseThatCannotBeUsedSayWhy)
{
    const BadForm cases[] = {
        {"/nonexistent/ttyS9", "No such file or directory"},
        {"/dev/null", "not a terminal device"},
        {"fd:999", "descriptor 999 is not open"},
        {"tcp:nohost", "expected HOST:PORT"},
        {"fd:2147483648", "expected fd:N"},
        {"telnet:fd:", "expected fd:N"},
        {"listen:127.0.0.1:99999", "PORT from 1 to 65535"},
        {"telnet:stdio", "telnet: goes before"},
        {"modem", "expected a device path"},
    };
    for (const BadForm& c : cases) {
        std::string error;
        EXPECT_EQ(Line::open(c.form, error), nullptr) << c.form;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.form << ": " << error;
    }
}

} // namespace
