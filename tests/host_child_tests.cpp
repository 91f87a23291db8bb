// Child programs on the real host: a door that is hung up on or told to end while a child runs
// passes it on to the child, so no child is left running. Either way it goes on with its lines'
// carrier gone, to end as a door whose caller dropped the line, writing its files back; told to
// end, the process then ends by that signal.

#include "tests/support/process.h"
#include "vpc/host/child_log.h"
#include "vpc/host/line.h"
#include "vpc/host/posix_host.h"
#include "vpc/host/relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

constexpr int CARRIED_ON = 91;   // the door's exit code when it went on after the child
constexpr int KEPT_CARRIER = 92; // the line still had its carrier after the signal
constexpr int NO_HOST = 90;
constexpr int GUARD_SECONDS = 30; // a door still running then is stuck
constexpr int POLL_SLICE_MS = 10;

// The process number a child wrote to `path`, once it is there; 0 if it never came.
pid_t read_pid(const std::string& path)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(GUARD_SECONDS);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(path);
        pid_t pid = 0;
        if (in >> pid && pid > 0)
            return pid;
        usleep(POLL_SLICE_MS * 1000);
    }
    return 0;
}

bool running(pid_t pid)
{
    return pid > 0 && !testing_support::has_ended(pid);
}

// The door process's wait status, or -1 when it had to be killed after GUARD_SECONDS.
int wait_within_guard(pid_t pid)
{
    int status = 0;
    for (int waited_ms = 0; waited_ms < GUARD_SECONDS * 1000; waited_ms += 10) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

std::unique_ptr<vpc::host::Host> host_on(const std::string& line)
{
    vpc::Settings settings;
    settings.console = "none";
    settings.lines[0] = line;
    std::string error;
    return vpc::host::make_posix_host(settings, error);
}

// A child given as a shell script, which finds its line's descriptor in $n.
vpc::host::ChildRequest shell_child(const std::string& script)
{
    return {"/bin/sh", {"/bin/sh", "-c", "n=${VPC_COM1#fd:}; " + script}, {"PATH=/usr/bin:/bin"}};
}

std::string temporary_path(const std::string& name)
{
    return std::filesystem::temp_directory_path() /
           ("lintel-" + name + "-" + std::to_string(getpid()));
}

// The caller's end of a socket pair whose other end is the door's line.
struct Connection {
    Connection() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0); }
    ~Connection()
    {
        for (int fd : ends)
            if (fd >= 0)
                close(fd);
    }
    std::string line(const char* prefix) const
    {
        return prefix + std::string("fd:") + std::to_string(ends[1]);
    }
    void door_has_it() { close(std::exchange(ends[1], -1)); }
    void caller_has_it() { close(std::exchange(ends[0], -1)); } // in the door's process
    int caller() const { return ends[0]; }
    int ends[2] = {-1, -1};
};

// A door process on the connection's line whose host runs `script` as a shell child, which
// first notes its process id; `after` ends the door once the child has ended.
struct DoorWithAChild {
    using After = void (*)(vpc::host::Host&, const vpc::host::ChildResult&);

    DoorWithAChild(Connection& connection, const char* line, const std::string& script, After after)
        : pid_file(temporary_path("child"))
    {
        std::filesystem::remove(pid_file);
        pid = fork();
        if (pid == 0) {
            connection.caller_has_it();
            std::unique_ptr<vpc::host::Host> host = host_on(connection.line(line));
            if (!host)
                _exit(NO_HOST);
            after(*host, host->run_child(shell_child("echo $$ > " + pid_file + "; " + script)));
            _exit(CARRIED_ON);
        }
        connection.door_has_it();
    }
    ~DoorWithAChild() { std::filesystem::remove(pid_file); }

    // The child's process id once it has started, 0 if it never did.
    pid_t child() const { return read_pid(pid_file); }

    std::string pid_file;
    pid_t pid = -1;
};

struct Ending {
    int signal;
    const char* line; // the line form's prefix
};

void PrintTo(const Ending& ending, std::ostream* out)
{
    *out << ending.signal << " on " << (*ending.line ? ending.line : "a plain line");
}

class EndingDuringAChild : public ::testing::TestWithParam<Ending> {};

// The child floods a line whose caller reads nothing, so its writes, and on a telnet line the
// relay's, find no room: the door still hears the signal.
TEST_P(EndingDuringAChild, StopsTheChildFirst)
{
    Connection connection;
    DoorWithAChild door(connection, GetParam().line, "exec cat /dev/zero >&$n",
                        [](vpc::host::Host& host, const vpc::host::ChildResult&) {
                            if (host.line_carrier(0))
                                _exit(KEPT_CARRIER);
                            host.end_process(CARRIED_ON);
                        });
    pid_t child = door.child();
    ASSERT_GT(child, 0);
    kill(door.pid, GetParam().signal);
    int status = wait_within_guard(door.pid);
    if (GetParam().signal == SIGHUP)
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == CARRIED_ON) << status;
    else
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_FALSE(running(child));
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingDuringAChild,
                         ::testing::Values(Ending{SIGHUP, ""}, Ending{SIGTERM, ""},
                                           Ending{SIGHUP, "telnet:"}, Ending{SIGTERM, "telnet:"}),
                         [](const auto& info) {
                             return std::string(info.param.signal == SIGHUP ? "HangUp"
                                                                            : "Terminate") +
                                    (*info.param.line ? "OnATelnetLine" : "OnAPlainLine");
                         });

constexpr size_t TEN_MEGABYTES = 10 * 1024 * 1024;

std::string random_bytes(size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        seed = seed * 1103515245 + 12345;
        c = char(seed >> 16);
    }
    return bytes;
}

// Writes all of `bytes`, waiting for room; false if the far end went away first.
bool send_all(int fd, const std::string& bytes)
{
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// The telnet a caller sends: every data byte 255 doubled, and a CR sent as CR NUL.
std::string escaped(const std::string& data)
{
    std::string out;
    for (char c : data) {
        out += c;
        if (c == '\xff')
            out += c;
        else if (c == '\r')
            out += '\0';
    }
    return out;
}

// Reads the door's telnet data slowly, a little at a time, until `size` bytes have come or
// the line ends; the door's offers, a doubled 255 and the NUL after a CR are taken out, as a
// caller that agreed to no binary mode takes them.
std::string read_telnet_slowly(int fd, size_t size)
{
    std::string data;
    bool command = false, after_cr = false;
    size_t option_left = 0;
    char buffer[16384];
    while (data.size() < size) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            unsigned char b = static_cast<unsigned char>(buffer[i]);
            if (option_left > 0) {
                --option_left;
            } else if (command) {
                command = false;
                if (b == 0xff)
                    data += char(b);
                else if (b >= 251)
                    option_left = 1;
            } else if (b == 0xff) {
                command = true;
            } else {
                if (!(b == 0 && after_cr))
                    data += char(b);
                after_cr = b == '\r';
            }
        }
        usleep(1000);
    }
    return data;
}

std::string file_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whatever the pace of either side, the relay drops no byte either way: ten megabytes of every
// byte value go each way through a reader that takes its time at both ends.
TEST(ARelay, CarriesTenMegabytesEachWayThroughSlowReaders)
{
    std::string to_child = random_bytes(TEN_MEGABYTES, 1);
    std::string to_caller = random_bytes(TEN_MEGABYTES, 2);
    std::string outgoing = temporary_path("outgoing"), received = temporary_path("received");
    std::ofstream(outgoing, std::ios::binary) << to_caller;
    Connection connection;
    std::unique_ptr<vpc::host::Host> host = host_on(connection.line("telnet:"));
    ASSERT_TRUE(host);
    std::string from_child;
    std::thread caller([&] {
        std::thread sender([&] { send_all(connection.caller(), escaped(to_child)); });
        from_child = read_telnet_slowly(connection.caller(), TEN_MEGABYTES);
        sender.join();
    });
    vpc::host::ChildResult result = host->run_child(shell_child(
        "(i=0; while [ $i -lt 160 ]; do dd bs=65536 count=1 iflag=fullblock status=none <&$n; "
        "sleep 0.005; i=$((i+1)); done > " +
        received + ") & cat " + outgoing + " >&$n; wait"));
    caller.join();
    EXPECT_EQ(result.exit_code, 0);
    std::string got = file_text(received);
    EXPECT_EQ(got.size(), to_child.size());
    EXPECT_TRUE(got == to_child) << "the caller's bytes reached the child changed";
    EXPECT_EQ(from_child.size(), to_caller.size());
    EXPECT_TRUE(from_child == to_caller) << "the child's bytes reached the caller changed";
    std::filesystem::remove(outgoing);
    std::filesystem::remove(received);
}

constexpr size_t LATE_BYTES = 1024 * 1024;

// Bytes that count up and wrap, so that a gap or a repeat shows; no telnet command, no CR NUL.
std::string counting_bytes(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = char(i % 251);
    return bytes;
}

// What the door reads from its line after a child, until the last byte the caller sent.
std::string read_after_child(vpc::host::Host& host, const std::string& sent)
{
    std::string after;
    while (after.size() <= sent.size() && (after.empty() || after.back() != sent.back())) {
        uint8_t buffer[4096];
        size_t n = host.line_read(0, buffer, sizeof buffer);
        after.append(reinterpret_cast<char*>(buffer), n);
        if (n == 0)
            host.wait_for_input(10);
    }
    return after;
}

// A child that ends without reading while the caller goes on sending: the relay stops at once
// instead of offering the gone child the caller's bytes for ever, and what the child never
// took is the door's input after it, in the order sent.
TEST(ARelay, AChildThatEndsStopsTheRelayAtOnce)
{
    std::string late = counting_bytes(LATE_BYTES);
    Connection connection;
    pid_t door = fork();
    if (door == 0) {
        connection.caller_has_it();
        std::unique_ptr<vpc::host::Host> host = host_on(connection.line("telnet:"));
        if (!host)
            _exit(NO_HOST);
        host->run_child(shell_child("sleep 0.5"));
        std::string after = read_after_child(*host, late);
        bool suffix = after.size() <= late.size() &&
                      late.compare(late.size() - after.size(), after.size(), after) == 0;
        _exit(suffix ? CARRIED_ON : 1);
    }
    connection.door_has_it();
    EXPECT_TRUE(send_all(connection.caller(), late));
    int status = wait_within_guard(door);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == CARRIED_ON) << status;
}

// The processor time this process has used, in seconds.
double processor_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

constexpr double AN_IDLE_SECOND = 0.25; // of processor time, at most, for a second's wait

// A child that closes its end of the relay and goes on for a second while the caller sends:
// the relay stops offering it the caller's bytes at the first refusal, so the door's wait
// sleeps as it should instead of being woken over and over by the broken end.
TEST(ARelay, AChildThatClosedItsLineEndCostsTheDoorNothing)
{
    Connection connection;
    pid_t door = fork();
    if (door == 0) {
        connection.caller_has_it();
        std::unique_ptr<vpc::host::Host> host = host_on(connection.line("telnet:"));
        if (!host)
            _exit(NO_HOST);
        const double before = processor_seconds();
        host->run_child(shell_child("eval \"exec $n>&-\"; sleep 1"));
        _exit(processor_seconds() - before < AN_IDLE_SECOND ? CARRIED_ON : 1);
    }
    connection.door_has_it();
    signal(SIGPIPE, SIG_IGN); // the door that has gone shows as a write error
    std::thread caller([&] { send_all(connection.caller(), counting_bytes(LATE_BYTES)); });
    int status = wait_within_guard(door);
    shutdown(connection.caller(), SHUT_RDWR);
    caller.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == CARRIED_ON) << status;
}

// Pumps `relay` until it holds a chunk for the child that the child's end has no room for
// (it then waits to write, and reads no more from the line): both sides are as full as they
// get. False if that has not come within GUARD_SECONDS.
bool pump_until_the_child_end_is_full(vpc::host::Relay& relay)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(GUARD_SECONDS);
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> fds;
        relay.want(fds);
        const bool waits_for_room = std::any_of(
            fds.begin(), fds.end(), [](const pollfd& p) { return (p.events & POLLOUT) != 0; });
        if (!relay.pump(false) && waits_for_room)
            return true;
        poll(fds.data(), fds.size(), POLL_SLICE_MS);
        relay.heard(fds);
    }
    return false;
}

std::string read_waiting(int fd)
{
    std::string got;
    char buffer[65536];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
        got.append(buffer, size_t(n));
    return got;
}

// Of what the caller sends while a child ends without reading, every byte is either the
// child's (it was waiting at the child's end) or the door's input after it: the relay's own
// chunk in transit is given back before what is still on the line, with nothing lost between.
TEST(ARelay, GivesBackWhatTheChildNeverTook)
{
    std::string sent = counting_bytes(LATE_BYTES);
    Connection connection;
    std::string error;
    std::unique_ptr<vpc::host::Line> line = vpc::host::Line::open(connection.line(""), error);
    ASSERT_TRUE(line) << error;
    std::unique_ptr<vpc::host::Relay> relay = vpc::host::Relay::open(*line);
    ASSERT_TRUE(relay);
    std::thread caller([&] { send_all(connection.caller(), sent); });
    ASSERT_TRUE(pump_until_the_child_end_is_full(*relay));
    std::string received = read_waiting(relay->child_end());
    relay->close_child_end();
    relay->child_ended();
    relay->pump(false);
    std::vector<uint8_t> unread = relay->take_unread();
    EXPECT_FALSE(unread.empty()) << "the relay held a chunk for the child";
    received.append(unread.begin(), unread.end());
    while (received.size() < sent.size()) {
        uint8_t buffer[65536];
        size_t n = line->read(buffer, sizeof buffer);
        received.append(reinterpret_cast<char*>(buffer), n);
        pollfd more{line->read_fd(), POLLIN, 0};
        if (n == 0 && poll(&more, 1, GUARD_SECONDS * 1000) <= 0)
            break; // the caller has sent everything
    }
    caller.join();
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
}

// A child can write its last bytes and end between the wait's look at its end of the relay
// and its look at the child (a sender's "OO"): the wait saw nothing to read, and yet once the
// child has ended what it wrote still reaches the caller.
TEST(ARelay, WhatTheChildWroteAsItEndedReachesTheCaller)
{
    const std::string last = "OO";
    Connection connection;
    std::string error;
    std::unique_ptr<vpc::host::Line> line = vpc::host::Line::open(connection.line(""), error);
    ASSERT_TRUE(line) << error;
    std::unique_ptr<vpc::host::Relay> relay = vpc::host::Relay::open(*line);
    ASSERT_TRUE(relay);
    EXPECT_FALSE(relay->pump(false)) << "nothing to move yet";
    std::vector<pollfd> fds;
    relay->want(fds);
    ASSERT_EQ(poll(fds.data(), fds.size(), 0), 0);
    relay->heard(fds);
    ASSERT_EQ(send(relay->child_end(), last.data(), last.size(), 0), ssize_t(last.size()));
    relay->close_child_end();
    relay->child_ended();
    while (relay->pump(false)) {
    }
    EXPECT_EQ(read_waiting(connection.caller()), last);
}

// A caller who hangs up, or only shuts his side, is seen at the wake that shows it and not at
// the next moment's look at the carrier: the child's end of the relay ends there and then.
TEST(ARelay, ACallerWhoGoesEndsTheChildsEndAtTheWakeThatShowsIt)
{
    struct Going {
        const char* line;
        int shut;
    };
    for (const Going going : {Going{"", SHUT_RDWR}, Going{"", SHUT_WR}, Going{"telnet:", SHUT_RDWR},
                              Going{"telnet:", SHUT_WR}}) {
        SCOPED_TRACE(std::string(going.line) + (going.shut == SHUT_WR ? " shut" : " hung up"));
        Connection connection;
        std::string error;
        std::unique_ptr<vpc::host::Line> line =
            vpc::host::Line::open(connection.line(going.line), error);
        ASSERT_TRUE(line) << error;
        std::unique_ptr<vpc::host::Relay> relay = vpc::host::Relay::open(*line);
        ASSERT_TRUE(relay);
        shutdown(connection.caller(), going.shut);
        std::vector<pollfd> fds;
        relay->want(fds);
        ASSERT_GT(poll(fds.data(), fds.size(), GUARD_SECONDS * 1000), 0);
        relay->heard(fds);
        relay->pump(false);
        char byte = 0;
        EXPECT_EQ(recv(relay->child_end(), &byte, 1, MSG_DONTWAIT), 0) << "the child reads on";
    }
}

// So too for its standard error: a complaint written as the child ended, after the wait last
// looked at the log's pipe, is in the log.
TEST(AChildLog, KeepsWhatTheChildWroteAsItEnded)
{
    const std::string complaint = "cannot reach the line\n";
    const std::string path = temporary_path("child-log");
    int log_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(log_fd, 0);
    {
        vpc::host::ChildLog log(log_fd, {"/bin/sender", {"sender"}, {}});
        log.pump();
        ASSERT_EQ(write(log.child_end(), complaint.data(), complaint.size()),
                  ssize_t(complaint.size()));
        log.close_child_end();
        log.finish();
    }
    close(log_fd);
    EXPECT_NE(file_text(path).find(complaint), std::string::npos) << file_text(path);
    std::filesystem::remove(path);
}

// A caller who hangs up while a child waits for input ends that input at once, as a plain
// socket's hang-up does, so the child does not wait out a time-out of its own.
TEST(ARelay, ACallerWhoHangsUpEndsTheChildsInputAtOnce)
{
    Connection connection;
    DoorWithAChild door(connection, "telnet:", "exec cat <&$n >/dev/null",
                        [](vpc::host::Host&, const vpc::host::ChildResult& result) {
                            _exit(result.exit_code == 0 ? CARRIED_ON : 1);
                        });
    ASSERT_GT(door.child(), 0);
    close(std::exchange(connection.ends[0], -1));
    int status = wait_within_guard(door.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == CARRIED_ON) << status;
}

} // namespace

namespace {

// A hang-up takes the carrier of every line, whatever the line itself still says.
TEST(HangUp, TakesTheCarrierOfEveryLine)
{
    Connection connection;
    std::unique_ptr<vpc::host::Host> host = host_on(connection.line(""));
    ASSERT_TRUE(host);
    EXPECT_TRUE(host->line_carrier(0));
    raise(SIGHUP);
    EXPECT_FALSE(host->line_carrier(0));
}

} // namespace

namespace {

const std::string INTERPRETER = std::string(OMBREL_BINARY_DIR) + "/tools/vpc-command";

// How a child is started: as a program of its own, or by the command interpreter, which the
// door keeps resident.
struct StartCase {
    const char* name;
    bool by_interpreter;
};

void PrintTo(const StartCase& c, std::ostream* out)
{
    *out << c.name;
}

class ChildStart : public ::testing::TestWithParam<StartCase> {};

// A child that runs the shell script `script`, by either way, with a marker in its environment.
vpc::host::ChildRequest script_child(const std::string& script, bool by_interpreter,
                                     const std::string& marker)
{
    std::vector<std::string> environment{"PATH=/usr/bin:/bin", "MARKER=" + marker};
    if (by_interpreter)
        return {INTERPRETER, {INTERPRETER, "/c", "sh", script}, environment};
    return {"/bin/sh", {"/bin/sh", script}, environment};
}

std::string link_of(int fd)
{
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

constexpr int LEFT_OPEN_BY_THE_BBS = 251;

// The entries of an `ls -l /proc/PID/fd` listing beyond the standard streams that lead to
// none of `allowed`.
std::vector<std::string> held_beyond(const std::filesystem::path& listing,
                                     const std::vector<std::string>& allowed)
{
    std::vector<std::string> held;
    std::istringstream lines(file_text(listing));
    for (std::string entry; std::getline(lines, entry);) {
        const size_t arrow = entry.find(" -> ");
        if (arrow == std::string::npos)
            continue;
        const std::string before = entry.substr(0, arrow);
        const int number = std::stoi(before.substr(before.rfind(' ') + 1));
        if (number > STDERR_FILENO &&
            std::find(allowed.begin(), allowed.end(), entry.substr(arrow + 4)) == allowed.end())
            held.push_back(entry);
    }
    return held;
}

// What a child finds when it starts: the door as its parent, the door's working directory and
// the environment it was given, whatever the last child had; no standard input where the door
// has none; the interrupt, quit and
// broken-pipe signals at their defaults though the door ignores them, the hang-up and
// termination signals not held back though the door's wait holds them; the line open on the
// descriptor it is told of, and nothing else of the door's but its standard streams, not even
// what the BBS left open for the door. Its exit code comes back. A program that cannot be run
// is not started, and says why.
TEST_P(ChildStart, FindsWhatADirectChildFinds)
{
    Connection connection;
    std::unique_ptr<vpc::host::Host> host = host_on(connection.line(""));
    ASSERT_TRUE(host);
    signal(SIGPIPE, SIG_IGN);
    const std::filesystem::path stray = temporary_path("left-open-by-the-bbs");
    std::ofstream(stray) << "the BBS's own\n";
    const int left_open = open(stray.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(dup2(left_open, LEFT_OPEN_BY_THE_BBS), LEFT_OPEN_BY_THE_BBS);
    close(left_open);
    const std::filesystem::path home = std::filesystem::current_path();
    const std::filesystem::path out = temporary_path("start-out"),
                                fds = temporary_path("start-fds"),
                                script = temporary_path("start.sh");
    std::ofstream(script)
        << "fd=${VPC_COM1#fd:}; [ -n \"$VPC_COM1\" ] && readlink /proc/$$/fd/$fd > " << out
        << "\necho $PPID $(pwd) $MARKER >> " << out
        << "\ngrep -E 'SigBlk|SigIgn' /proc/self/status >> " << out << "\nls -l /proc/$$/fd > "
        << fds << "\n[ -e /proc/$$/fd/0 ] && echo standard input open >> " << fds << "\nexit 7\n";
    for (const char* marker : {"first", "second"}) {
        SCOPED_TRACE(marker);
        const std::filesystem::path directory = temporary_path(std::string("start-") + marker);
        std::filesystem::create_directory(directory);
        std::filesystem::current_path(directory);
        const int standard_input = dup(STDIN_FILENO);
        close(STDIN_FILENO); // a door the BBS started with none
        vpc::host::ChildResult ran =
            host->run_child(script_child(script, GetParam().by_interpreter, marker));
        dup2(standard_input, STDIN_FILENO);
        close(standard_input);
        std::filesystem::current_path(home);
        ASSERT_TRUE(ran.started);
        EXPECT_EQ(ran.exit_code, 7);
        std::ifstream in(out);
        std::string line, directory_seen, marker_seen, blocked_label, blocked_mask, ignored_label,
            ignored_mask;
        pid_t parent = 0;
        in >> line >> parent >> directory_seen >> marker_seen >> blocked_label >> blocked_mask >>
            ignored_label >> ignored_mask;
        EXPECT_EQ(line, link_of(connection.ends[1])) << "the line named is not the line";
        EXPECT_EQ(parent, getpid());
        EXPECT_EQ(directory_seen, directory.string());
        EXPECT_EQ(marker_seen, marker);
        unsigned long long ignored = std::stoull(ignored_mask, nullptr, 16);
        for (int number : {SIGINT, SIGQUIT, SIGPIPE})
            EXPECT_EQ(ignored & (1ULL << (number - 1)), 0u) << "signal " << number << " ignored";
        unsigned long long blocked = std::stoull(blocked_mask, nullptr, 16);
        for (int number : {SIGHUP, SIGTERM})
            EXPECT_EQ(blocked & (1ULL << (number - 1)), 0u) << "signal " << number << " blocked";
        // The shell keeps a copy of a standard stream it redirects, and its script open.
        for (const std::string& entry : held_beyond(
                 fds, {line, script.string(), link_of(STDOUT_FILENO), link_of(STDERR_FILENO)}))
            ADD_FAILURE() << "the child holds " << entry;
        EXPECT_EQ(file_text(fds).find("standard input open"), std::string::npos)
            << "the door had none";
        std::filesystem::remove(out);
        std::filesystem::remove_all(directory);
    }
    close(LEFT_OPEN_BY_THE_BBS);
    std::filesystem::remove(stray);
    std::filesystem::remove(fds);
    std::filesystem::remove(script);

    std::ofstream(out) << "no program\n";
    std::filesystem::permissions(out, std::filesystem::perms::owner_read |
                                          std::filesystem::perms::owner_write);
    vpc::host::ChildResult refused = host->run_child({out.string(), {out.string()}, {}});
    EXPECT_FALSE(refused.started);
    EXPECT_EQ(refused.error, EACCES);
    std::filesystem::remove(out);
}

INSTANTIATE_TEST_SUITE_P(Child, ChildStart,
                         ::testing::Values(StartCase{"AProgram", false},
                                           StartCase{"TheInterpreter", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The door's resident interpreters: this process's children whose arguments end in --resident.
std::vector<pid_t> resident_interpreters()
{
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string pid, name, state;
        pid_t parent = 0;
        if (!(stat >> pid >> name >> state >> parent) || parent != getpid())
            continue;
        std::ifstream command(entry.path() / "cmdline");
        std::string arguments((std::istreambuf_iterator<char>(command)), {});
        if (arguments.find("--resident") != std::string::npos)
            found.push_back(std::stoi(pid));
    }
    return found;
}

std::vector<std::string> open_files(pid_t pid)
{
    std::vector<std::string> files;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        files.push_back(std::filesystem::read_symlink(entry.path()).string());
    return files;
}

// The resident holds nothing of the door's, so nothing the door lets go of is held on to; killed,
// it costs no run: the next is started as any program is, the one after by a new resident.
TEST(TheResidentInterpreter, HoldsNothingOfTheDoorsAndIsStartedAgainWhenGone)
{
    Connection connection;
    std::unique_ptr<vpc::host::Host> host = host_on(connection.line(""));
    ASSERT_TRUE(host);
    const vpc::host::ChildRequest command{INTERPRETER, {INTERPRETER, "/c", "true"}, {"PATH=/bin"}};
    ASSERT_EQ(host->run_child(command).exit_code, 0);
    std::vector<pid_t> residents = resident_interpreters();
    ASSERT_FALSE(residents.empty());
    const std::vector<std::string> doors = open_files(getpid());
    for (pid_t resident : residents)
        for (const std::string& file : open_files(resident))
            EXPECT_TRUE(file == "/dev/null" ||
                        std::find(doors.begin(), doors.end(), file) == doors.end())
                << "process " << resident << " holds the door's " << file;

    for (pid_t resident : residents)
        kill(resident, SIGKILL);
    vpc::host::ChildResult after_loss = host->run_child(command);
    EXPECT_TRUE(after_loss.started);
    EXPECT_EQ(after_loss.exit_code, 0);
    ASSERT_EQ(host->run_child(command).exit_code, 0);
    std::vector<pid_t> new_residents = resident_interpreters();
    ASSERT_FALSE(new_residents.empty());
    EXPECT_EQ(std::find(residents.begin(), residents.end(), new_residents.front()),
              residents.end());
}

// Writes a program at `path` that records `mark` in `out` when it runs.
void write_marking_program(const std::filesystem::path& path, const std::string& mark,
                           const std::filesystem::path& out)
{
    std::ofstream(path) << "#!/bin/sh\necho " << mark << " > " << out.string() << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// The resident remembers where a program was found on PATH, as a shell hashes it; a program
// that has gone since is searched for again, found where it now is, or not found at all.
TEST(TheResidentInterpreter, SearchesAgainForAProgramThatHasGoneSinceItWasFound)
{
    Connection connection;
    std::unique_ptr<vpc::host::Host> host = host_on(connection.line(""));
    ASSERT_TRUE(host);
    const std::filesystem::path first = temporary_path("hash-first"),
                                second = temporary_path("hash-second"),
                                out = temporary_path("hash-out");
    std::filesystem::create_directory(first);
    std::filesystem::create_directory(second);
    const vpc::host::ChildRequest command{
        INTERPRETER,
        {INTERPRETER, "/c", "tool"},
        {"PATH=" + first.string() + ":" + second.string() + ":/usr/bin:/bin"}};
    auto ran_mark = [&] {
        std::filesystem::remove(out);
        const vpc::host::ChildResult ran = host->run_child(command);
        return ran.exit_code == 0 ? file_text(out) : "exit " + std::to_string(ran.exit_code);
    };
    write_marking_program(first / "tool", "first", out);
    EXPECT_EQ(ran_mark(), "first\n");
    EXPECT_EQ(ran_mark(), "first\n") << "found where it was found before";
    std::filesystem::remove(first / "tool");
    write_marking_program(second / "tool", "second", out);
    EXPECT_EQ(ran_mark(), "second\n") << "run where it was, not where it is";
    EXPECT_EQ(ran_mark(), "second\n");
    std::filesystem::remove(second / "tool");
    EXPECT_EQ(ran_mark(), "exit 1") << "found where it no longer is";
    std::filesystem::remove_all(first);
    std::filesystem::remove_all(second);
}

// A run the resident cannot give its line (the line's number is beyond what the resident may
// open, as it is for a resident started under a lower limit) is not started at all, with the
// reason, as posix_spawn would refuse it, instead of running without its line.
TEST(TheResidentInterpreter, RefusesARunItCannotGiveItsLine)
{
    constexpr int HIGH_LINE = 200;
    constexpr rlim_t LOW_LIMIT = 64;
    Connection connection;
    ASSERT_EQ(dup2(connection.ends[1], HIGH_LINE), HIGH_LINE);
    fcntl(HIGH_LINE, F_SETFD, FD_CLOEXEC);
    std::unique_ptr<vpc::host::Host> host = host_on("fd:" + std::to_string(HIGH_LINE));
    ASSERT_TRUE(host);
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    rlimit lower = limit;
    lower.rlim_cur = LOW_LIMIT;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lower), 0);
    const std::filesystem::path out = temporary_path("refused-out");
    const vpc::host::ChildRequest command{
        INTERPRETER,
        {INTERPRETER, "/c", "sh", "-c", "echo ran > " + out.string()},
        {"PATH=/usr/bin:/bin"}};
    vpc::host::ChildResult ran = host->run_child(command);
    setrlimit(RLIMIT_NOFILE, &limit);
    EXPECT_FALSE(ran.started);
    EXPECT_NE(ran.error, 0);
    EXPECT_FALSE(std::filesystem::exists(out)) << "it ran without its line";
    std::filesystem::remove(out);
    close(HIGH_LINE);
}

} // namespace
