// zsend: the sender adapter named in the door's settings file. `zsend FILE...` sends the files
// to the caller by Zmodem with lrzsz's sz, whose standard input and output are put on the line
// that the door handed down (the first bound VPC_COMn, or the one given by --port). The door runs
// it with its standard output sent to NUL, so everything it has to say goes to standard error.
// On a terminal line sz runs on a relay (see sender.h); on any other it is the line's own. It is
// built into vpc-command and run through a link named zsend.
#include "tools/com_port.h"
#include "tools/program_search.h"
#include "tools/programs.h"
#include "tools/sender.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int EXIT_SEND_FAILED = 1;

struct Request {
    std::optional<int> port;
    std::vector<std::string> files;
};

void report(const std::string& message)
{
    std::fprintf(stderr, "zsend: %s\n", message.c_str());
}

std::optional<int> parse_port(std::string_view text)
{
    int port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || port < FIRST_COM_PORT ||
        port > LAST_COM_PORT)
        return std::nullopt;
    return port;
}

std::optional<Request> parse_arguments(int argc, char** argv)
{
    Request request;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--port") {
            request.port = i + 1 < argc ? parse_port(argv[++i]) : std::nullopt;
            if (!request.port) {
                report("--port needs a port number from 1 to 4");
                return std::nullopt;
            }
        } else {
            request.files.emplace_back(argument);
        }
    }
    if (request.files.empty()) {
        report("usage: zsend [--port N] FILE...");
        return std::nullopt;
    }
    return request;
}

bool files_are_readable(const std::vector<std::string>& files)
{
    for (const std::string& file : files) {
        struct stat info {};
        if (stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
            access(file.c_str(), R_OK) != 0) {
            report("cannot send " + file + ": not a readable file");
            return false;
        }
    }
    return true;
}

bool put_line_on_standard_streams(std::optional<int> port)
{
    if (!port)
        port = first_bound_com_port();
    if (!port) {
        report("no line to send on: none of VPC_COM1 to VPC_COM4 is set");
        return false;
    }
    std::string error;
    const int line = open_com_port(*port, error);
    if (line < 0) {
        report(error);
        return false;
    }
    const bool moved = dup2(line, STDIN_FILENO) >= 0 && dup2(line, STDOUT_FILENO) >= 0;
    close(line);
    return moved;
}

int run_sender(const std::string& sender, const std::vector<std::string>& files)
{
    std::vector<std::string> arguments{sender};
    arguments.insert(arguments.end(), SENDER_OPTIONS.begin(), SENDER_OPTIONS.end());
    arguments.emplace_back("--");
    arguments.insert(arguments.end(), files.begin(), files.end());
    if (isatty(STDIN_FILENO)) {
        const int status = run_sender_relayed(sender, arguments, STDIN_FILENO, STDERR_FILENO);
        if (status >= 0)
            return status;
    } else {
        exec_program(sender, arguments);
    }
    report("cannot run " + sender + ": " + std::strerror(errno));
    return EXIT_SEND_FAILED;
}

} // namespace

int zsend_main(int argc, char** argv)
{
    const std::optional<Request> request = parse_arguments(argc, argv);
    if (!request || !files_are_readable(request->files))
        return EXIT_SEND_FAILED;
    const std::optional<std::string> sender = find_on_path({"sz", "lsz"});
    if (!sender) {
        report("lrzsz's sz (or lsz) is not on PATH; install the lrzsz package");
        return EXIT_SEND_FAILED;
    }
    if (!put_line_on_standard_streams(request->port))
        return EXIT_SEND_FAILED;
    return run_sender(*sender, request->files);
}
