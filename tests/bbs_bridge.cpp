// bbs_bridge: a Linux BBS's telnet server and door bridge, for the process tests that start the
// door as that BBS does. It takes one telnet caller, shows a menu, and on "D" writes the drop
// file the door entry asks for and runs the entry's command the way the BBS does, carrying the
// bytes between the caller and the door as that BBS's bridge carries them, faults included;
// when the door has ended it shows the menu again, and "Q" ends the call.
//
//   bbs_bridge --bbs enigma|synchronet --io stdio|socket --drop DOOR|DOOR32|DORINFO
//              --node N --node-dir DIR --cwd DIR [--drop-in-temp] [--translate]
//              -- COMMAND...
//
// ENiGMA½ starts the door on a pty as node-pty does (a new session, the pty its controlling
// terminal and standard streams). With `io: stdio` the pty is the door's line; with
// `io: socket` the bridge listens on {srvPort} and the door connects back, and what it writes
// on the pty is read and thrown away. Either way the door's output is decoded as CP437 and
// written through the terminal layer, which turns every LF into CR LF, and encoded again for
// the caller's terminal, taken as CP437. The command's words are the entry's `cmd` and `args`,
// with {node}, {dropFile}, {dropFilePath}, {dropFileDir} and {srvPort} filled in. The drop file
// (DOOR32.SYS with handle -1) is written into the node's drop directory and deleted after the
// door.
//
// Synchronet starts a standard-I/O door on a pty of its own (forkpty) and copies its output
// to the caller: telnet-escaped, or with "Translate Character Set" (--translate) as it is, its
// 0xFF bytes undoubled. A socket door gets one end of a loopback passthru connection, plain
// data while DOOR32.SYS says comm type 2, and what it writes is telnet-escaped toward the
// caller. The command is one line, split on blanks, with %N (the node directory), %G (the
// program's temp directory), %H (the passthru descriptor) and %# (the node number) filled in.
// The drop file goes into the node directory, or with --drop-in-temp the temp directory, and
// is left there.

#include "tests/support/process.h"
#include "vpc/host/cp437.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr uint8_t OPT_BINARY = 0, OPT_ECHO = 1, OPT_SGA = 3;
constexpr size_t CHUNK = 4096;
constexpr int SCREEN_ROWS = 25, SCREEN_COLUMNS = 80;
constexpr char32_t NO_BREAK_SPACE = 0xA0; // CP437's 0xFF
const char* const MENU = "\r\nMain menu: D) Ombrel  Q) Quit\r\n";
const char* const GOODBYE = "Goodbye\r\n";

enum class Bbs { Enigma, Synchronet };
enum class Io { Stdio, Socket };

struct Entry {
    Bbs bbs = Bbs::Enigma;
    Io io = Io::Stdio;
    std::string drop_type = "DOOR";
    int node = 1;
    fs::path node_dir;
    fs::path cwd;
    bool drop_in_temp = false;
    bool translate = false;
    std::vector<std::string> command;
};

void fail(const std::string& message)
{
    std::fprintf(stderr, "bbs_bridge: %s\n", message.c_str());
    std::exit(2);
}

bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EAGAIN) {
            pollfd room{fd, POLLOUT, 0};
            poll(&room, 1, -1);
            continue;
        }
        if (n <= 0 && errno != EINTR)
            return false;
        bytes.remove_prefix(n > 0 ? size_t(n) : 0);
    }
    return true;
}

// ---- Telnet with the caller ----

// The server's side: binary asked for both ways, echo and go-ahead suppression offered; the
// data byte 255 goes out doubled, a CR as CR NUL on a way the caller keeps in text mode.
class Telnet {
public:
    static std::string hello()
    {
        const uint8_t asks[] = {IAC,     WILL, OPT_ECHO, IAC,        WILL, OPT_SGA, IAC,       DO,
                                OPT_SGA, IAC,  WILL,     OPT_BINARY, IAC,  DO,      OPT_BINARY};
        return std::string(reinterpret_cast<const char*>(asks), sizeof asks);
    }

    std::string escape(std::string_view data) const
    {
        std::string out;
        for (char c : data) {
            out += c;
            if (uint8_t(c) == IAC)
                out += char(IAC);
            else if (c == '\r' && !binary_out_)
                out += '\0';
        }
        return out;
    }

    std::string decode(std::string_view bytes)
    {
        std::string data;
        for (char c : bytes) {
            const uint8_t b = uint8_t(c);
            switch (state_) {
            case State::Data:
                if (b == IAC)
                    state_ = State::Command;
                else if (!(b == 0 && last_ == '\r' && !binary_in_))
                    data += c;
                last_ = c;
                break;
            case State::Command:
                if (b == IAC)
                    data += c;
                verb_ = b;
                state_ = b >= WILL && b <= DONT ? State::Option
                         : b == SB              ? State::Subnegotiation
                                                : State::Data;
                break;
            case State::Option:
                if (b == OPT_BINARY && (verb_ == WILL || verb_ == WONT))
                    binary_in_ = verb_ == WILL;
                if (b == OPT_BINARY && (verb_ == DO || verb_ == DONT))
                    binary_out_ = verb_ == DO;
                state_ = State::Data;
                break;
            case State::Subnegotiation:
                state_ = b == IAC ? State::SubnegotiationIac : State::Subnegotiation;
                break;
            case State::SubnegotiationIac:
                state_ = b == SE ? State::Data : State::Subnegotiation;
                break;
            }
        }
        return data;
    }

private:
    enum class State { Data, Command, Option, Subnegotiation, SubnegotiationIac };
    State state_ = State::Data;
    uint8_t verb_ = 0;
    char last_ = 0;
    bool binary_in_ = false;
    bool binary_out_ = false;
};

// ---- What each bridge makes of the door's output ----

char32_t decode_cp437(uint8_t byte)
{
    if (byte < 0x80)
        return byte;
    return byte == 0xFF ? NO_BREAK_SPACE : vpc::host::cp437_glyph(byte);
}

char encode_cp437(char32_t code_point)
{
    if (code_point < 0x80)
        return char(code_point);
    if (code_point == NO_BREAK_SPACE)
        return char(0xFF);
    return char(vpc::host::cp437_from_unicode(code_point).value_or('?'));
}

// The door bridge decodes from the entry's encoding, the terminal layer turns LF into CR LF,
// and the text is encoded for the caller's terminal.
std::string through_enigma_terminal(std::string_view door_output)
{
    std::string out;
    for (char c : door_output) {
        const char32_t code_point = decode_cp437(uint8_t(c));
        if (code_point == '\n')
            out += '\r';
        out += encode_cp437(code_point);
    }
    return out;
}

std::string toward_caller(const Entry& entry, const Telnet& telnet, std::string_view door_output)
{
    if (entry.bbs == Bbs::Enigma)
        return telnet.escape(through_enigma_terminal(door_output));
    if (entry.translate)
        return std::string(door_output);
    return telnet.escape(door_output);
}

// ---- Drop files ----

const char* const ENIGMA = "ENiGMA 1/2 v0.0.14";

// DOOR.SYS's 52 lines, a '|' between each two.
constexpr std::string_view DOOR_SYS =
    "COM1:|57600|8|1|57600|Y|Y|Y|Y|Ada Lovelace|London|000-000-0000|000-000-0000||30|12|01/01/27|"
    "3600|60|GR|25|N||||14|Z|0|0|0|999999|01/01/70|||Sysop|Countess Ada|00:05|Y|Y|Y|14|0|"
    "01/01/27|00:00|00:00|32768|0|0|0||0|0";

std::string door_sys(const char* end)
{
    std::string text;
    for (char c : DOOR_SYS)
        text += c == '|' ? std::string(end) : std::string(1, c);
    return text + end;
}

std::string door32_sys(const Entry& entry, int handle)
{
    std::ostringstream text;
    const char* end = entry.bbs == Bbs::Enigma ? "\r\n" : "\n";
    text << "2" << end << handle << end << "57600" << end
         << (entry.bbs == Bbs::Enigma ? ENIGMA : "Synchronet BBS for Linux  Version 3.22") << end
         << "14" << end << "Ada Lovelace" << end << "Countess Ada" << end << "30" << end << "60"
         << end << "1" << end << entry.node << end;
    return text.str();
}

std::string dorinfo_def()
{
    return std::string(ENIGMA) + "\r\nSysop\r\n\r\nCOM1\r\n57600 BAUD,N,8,1\r\n0\r\nAda\r\n"
                                 "Lovelace\r\nLondon\r\n1\r\n30\r\n60\r\n-1\r\n";
}

// ENiGMA½'s name: the node's digit, 0 for node 10, and from node 11 up a small letter.
std::string dorinfo_name(int node)
{
    const char x = node < 10 ? char('0' + node) : node == 10 ? '0' : char('a' + node - 11);
    return std::string("DORINFO") + x + ".DEF";
}

fs::path write_drop_file(const Entry& entry, const fs::path& directory, int handle)
{
    fs::create_directories(directory);
    fs::path path;
    std::string content;
    if (entry.drop_type == "DOOR32") {
        path = directory / "DOOR32.SYS";
        content = door32_sys(entry, handle);
    } else if (entry.drop_type == "DORINFO") {
        path = directory / dorinfo_name(entry.node);
        content = dorinfo_def();
    } else {
        path = directory / "DOOR.SYS";
        content = door_sys(entry.bbs == Bbs::Enigma ? "\r\n" : "\n");
    }
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// ---- Starting the door ----

std::string replaced(std::string text, const std::string& key, const std::string& value)
{
    for (size_t at = text.find(key); at != std::string::npos;
         at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

std::vector<std::string> split_on_blanks(const std::string& line)
{
    std::istringstream words(line);
    std::vector<std::string> result;
    for (std::string word; words >> word;)
        result.push_back(word);
    return result;
}

[[noreturn]] void exec_in(const fs::path& directory, std::vector<std::string> words)
{
    if (chdir(directory.c_str()) != 0)
        _exit(126);
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

// node-pty's terminal: cooked, UTF-8 input, LF sent as CR LF; Synchronet's is the system's
// default cooked mode.
termios pty_modes(Bbs bbs)
{
    termios modes{};
    cfmakeraw(&modes);
    modes.c_iflag = ICRNL | IXON | BRKINT | (bbs == Bbs::Enigma ? (IXANY | IMAXBEL | IUTF8) : 0);
    modes.c_oflag = OPOST | ONLCR;
    modes.c_cflag = CREAD | CS8 | HUPCL;
    modes.c_lflag = ICANON | ISIG | IEXTEN | ECHO | ECHOE | ECHOK | ECHOKE | ECHOCTL;
    cfsetispeed(&modes, B38400);
    cfsetospeed(&modes, B38400);
    return modes;
}

pid_t start_on_pty(const Entry& entry, const std::vector<std::string>& words, int& master)
{
    termios modes = pty_modes(entry.bbs);
    winsize size{SCREEN_ROWS, SCREEN_COLUMNS, 0, 0};
    pid_t pid = forkpty(&master, nullptr, &modes, &size);
    if (pid == 0)
        exec_in(entry.cwd, words);
    if (pid < 0)
        fail(std::string("forkpty: ") + std::strerror(errno));
    fcntl(master, F_SETFL, O_NONBLOCK);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    return pid;
}

// A socket door: its own session, no terminal, nothing on its standard streams but errors.
pid_t start_detached(const Entry& entry, const std::vector<std::string>& words)
{
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int nothing = open("/dev/null", O_RDWR);
        dup2(nothing, STDIN_FILENO);
        dup2(nothing, STDOUT_FILENO);
        exec_in(entry.cwd, words);
    }
    if (pid < 0)
        fail(std::string("fork: ") + std::strerror(errno));
    return pid;
}

// A listening socket on a free loopback port, or the bridge stops.
int listen_or_fail(uint16_t& port)
{
    int fd = testing_support::listen_on_loopback(port);
    if (fd < 0)
        fail(std::string("cannot listen: ") + std::strerror(errno));
    return fd;
}

// Synchronet's passthru: a loopback connection, one end for the door (left open across exec),
// the other the bridge's.
int passthru_pair(int& door_end)
{
    uint16_t port = 0;
    int listener = listen_or_fail(port);
    int bridge_end = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(bridge_end, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        fail(std::string("passthru: ") + std::strerror(errno));
    door_end = accept(listener, nullptr, nullptr);
    close(listener);
    fcntl(bridge_end, F_SETFL, O_NONBLOCK);
    return bridge_end;
}

// ---- One run of the door ----

class DoorRun {
public:
    DoorRun(const Entry& entry, int caller, Telnet& telnet)
        : entry_(entry), caller_(caller), telnet_(telnet)
    {
    }

    // The door's exit code; -1 when the caller hung up meanwhile.
    int run()
    {
        const fs::path temp = entry_.node_dir / "temp";
        const fs::path drop_dir =
            entry_.bbs == Bbs::Synchronet && entry_.drop_in_temp ? temp : entry_.node_dir;
        std::vector<std::string> words = entry_.command;
        int passthru_door_end = -1;
        if (entry_.bbs == Bbs::Synchronet && entry_.io == Io::Socket)
            door_ = passthru_pair(passthru_door_end);
        uint16_t server_port = 0;
        if (entry_.bbs == Bbs::Enigma && entry_.io == Io::Socket)
            server_ = listen_or_fail(server_port);
        const fs::path drop =
            write_drop_file(entry_, drop_dir, entry_.bbs == Bbs::Enigma ? -1 : passthru_door_end);
        for (std::string& word : words) {
            word = replaced(word, "{node}", std::to_string(entry_.node));
            word = replaced(word, "{dropFilePath}", drop.string());
            word = replaced(word, "{dropFileDir}", drop_dir.string());
            word = replaced(word, "{dropFile}", drop.filename().string());
            word = replaced(word, "{srvPort}", std::to_string(server_port));
        }
        if (entry_.bbs == Bbs::Synchronet) {
            std::string line;
            for (const std::string& word : words)
                line += (line.empty() ? "" : " ") + word;
            line = replaced(line, "%N", entry_.node_dir.string());
            line = replaced(line, "%G", temp.string());
            line = replaced(line, "%H", std::to_string(passthru_door_end));
            line = replaced(line, "%#", std::to_string(entry_.node));
            words = split_on_blanks(line);
        }
        int master = -1;
        if (entry_.bbs == Bbs::Synchronet && entry_.io == Io::Socket) {
            pid_ = start_detached(entry_, words);
            close(passthru_door_end);
        } else {
            pid_ = start_on_pty(entry_, words, master);
        }
        if (entry_.io == Io::Stdio)
            door_ = master;
        else
            pty_output_ = master;
        int status = pump();
        if (entry_.bbs == Bbs::Enigma)
            fs::remove(drop);
        for (int fd : {door_, pty_output_, server_})
            if (fd >= 0)
                close(fd);
        if (status < 0)
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    // Carries bytes until the door has ended and all it wrote has gone to the caller.
    int pump()
    {
        int ended = int(syscall(SYS_pidfd_open, pid_, 0));
        bool door_gone = false;
        while (!door_gone) {
            pollfd fds[5] = {{caller_, POLLIN, 0},
                             {door_, POLLIN, 0},
                             {pty_output_, POLLIN, 0},
                             {server_, POLLIN, 0},
                             {ended, POLLIN, 0}};
            if (poll(fds, 5, -1) < 0 && errno != EINTR)
                break;
            if (fds[0].revents && !from_caller())
                return hang_up(ended);
            if (fds[1].revents)
                from_door();
            if (fds[2].revents)
                discard_pty_output();
            if (fds[3].revents)
                take_door_connection();
            door_gone = fds[4].revents != 0;
        }
        from_door();
        close(ended);
        int status = 0;
        waitpid(pid_, &status, 0);
        return status;
    }

    bool from_caller()
    {
        char bytes[CHUNK];
        ssize_t n = read(caller_, bytes, sizeof bytes);
        if (n <= 0)
            return false;
        const std::string data = telnet_.decode(std::string_view(bytes, size_t(n)));
        if (door_ >= 0)
            write_all(door_, data);
        return true;
    }

    // All the door has written by now; a door end that is gone is read no more.
    void from_door()
    {
        char bytes[CHUNK];
        ssize_t n = 0;
        while (door_ >= 0 && (n = read(door_, bytes, sizeof bytes)) > 0)
            write_all(caller_, toward_caller(entry_, telnet_, std::string_view(bytes, size_t(n))));
        if (door_ >= 0 && (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))) {
            close(door_);
            door_ = -1;
        }
    }

    void discard_pty_output()
    {
        char bytes[CHUNK];
        if (read(pty_output_, bytes, sizeof bytes) <= 0) {
            close(pty_output_);
            pty_output_ = -1;
        }
    }

    void take_door_connection()
    {
        door_ = accept4(server_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        close(server_);
        server_ = -1;
    }

    int hang_up(int ended)
    {
        for (int* fd : {&door_, &pty_output_})
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        kill(pid_, SIGHUP);
        close(ended);
        int status = 0;
        waitpid(pid_, &status, 0);
        return -1;
    }

    const Entry& entry_;
    int caller_;
    Telnet& telnet_;
    pid_t pid_ = -1;
    int door_ = -1;       // the door's line: the pty, or its socket
    int pty_output_ = -1; // a socket door's pty, read and thrown away
    int server_ = -1;     // where a connect-back door connects
};

// ---- The call ----

Entry parse_arguments(int argc, char** argv)
{
    Entry entry;
    int i = 1;
    auto value = [&]() -> std::string {
        if (i + 1 >= argc)
            fail(std::string(argv[i]) + " needs a value");
        return argv[++i];
    };
    for (; i < argc; ++i) {
        const std::string_view name = argv[i];
        if (name == "--") {
            entry.command.assign(argv + i + 1, argv + argc);
            break;
        }
        if (name == "--bbs")
            entry.bbs = value() == "synchronet" ? Bbs::Synchronet : Bbs::Enigma;
        else if (name == "--io")
            entry.io = value() == "socket" ? Io::Socket : Io::Stdio;
        else if (name == "--drop")
            entry.drop_type = value();
        else if (name == "--node")
            entry.node = std::atoi(value().c_str());
        else if (name == "--node-dir")
            entry.node_dir = value();
        else if (name == "--cwd")
            entry.cwd = value();
        else if (name == "--drop-in-temp")
            entry.drop_in_temp = true;
        else if (name == "--translate")
            entry.translate = true;
        else
            fail("unknown option " + std::string(name));
    }
    if (entry.command.empty() || entry.node_dir.empty() || entry.cwd.empty())
        fail("usage: bbs_bridge --bbs B --io I --drop T --node N --node-dir D --cwd D -- CMD...");
    return entry;
}

// The menu until the caller quits or hangs up.
void serve(const Entry& entry, int caller)
{
    Telnet telnet;
    write_all(caller, Telnet::hello());
    write_all(caller, telnet.escape(MENU));
    char bytes[CHUNK];
    for (ssize_t n; (n = read(caller, bytes, sizeof bytes)) > 0;) {
        for (char key : telnet.decode(std::string_view(bytes, size_t(n)))) {
            if (key == 'q' || key == 'Q') {
                write_all(caller, telnet.escape(GOODBYE));
                return;
            }
            if (key != 'd' && key != 'D')
                continue;
            const int code = DoorRun(entry, caller, telnet).run();
            if (code < 0)
                return;
            std::printf("door ended with exit code %d\n", code);
            std::fflush(stdout);
            write_all(caller, telnet.escape(MENU));
            break; // what came with the key was for the menu the door replaced
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    const Entry entry = parse_arguments(argc, argv);
    uint16_t port = 0;
    int listener = listen_or_fail(port);
    std::printf("listening on %u\n", unsigned(port));
    std::fflush(stdout);
    int caller = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    if (caller < 0)
        fail(std::string("accept: ") + std::strerror(errno));
    serve(entry, caller);
    close(caller);
    return 0;
}
