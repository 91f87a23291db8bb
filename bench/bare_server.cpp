// bare_server: the least a page server can be, for the transfer benchmark to hold the door
// against. On the line named by VPC_COM1 (set raw, as the door sets it) it prompts as the door
// does, and for every request line sends the files given on its command line with lrzsz's sz:
// one sz run per file, or with --one-session one sz run for all of them. "$" or "q" ends it.
// sz is run with the door's sender options, on a socket pair whose other end is carried to the
// line and back: on the pty itself sz's closing flush would throw its last bytes away.
//
//   bare_server [--one-session] FILE...

#include "tools/program_search.h"
#include "tools/sender.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* PROMPT = "Hit $ or q to quit\r\n";
constexpr int EXIT_SETUP_FAILED = 255;

bool make_raw(int fd)
{
    termios modes{};
    if (tcgetattr(fd, &modes) != 0)
        return false;
    cfmakeraw(&modes);
    modes.c_cflag |= CS8 | CLOCAL | CREAD;
    return tcsetattr(fd, TCSANOW, &modes) == 0;
}

// Where sz is, looked up on PATH once, so that no run of it pays for the search.
const std::string SENDER_PATH = find_on_path({"sz"}).value_or("sz");
// sz relayed to the line; its progress report goes nowhere.
int send_files(int line, const std::vector<std::string>& files)
{
    std::vector<std::string> arguments{"sz"};
    arguments.insert(arguments.end(), SENDER_OPTIONS.begin(), SENDER_OPTIONS.end());
    arguments.insert(arguments.end(), files.begin(), files.end());
    const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int status = run_sender_relayed(SENDER_PATH, arguments, line, quiet);
    close(quiet);
    return status;
}

bool is_quit(char c)
{
    return c == '$' || c == 'q';
}

// The next request line, CR or LF ending it, or a quit key, as the door takes it: "$" anywhere
// in the line (after what a receiver left behind, too), "q" at its start; false when the line
// is gone.
bool read_request(int line, std::string& request)
{
    request.clear();
    char c = 0;
    while (read(line, &c, 1) == 1) {
        if (c == '$' || (request.empty() && is_quit(c))) {
            request = c;
            return true;
        }
        if (c == '\r' || c == '\n') {
            if (!request.empty())
                return true;
        } else {
            request += c;
        }
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    bool one_session = argc > 1 && std::strcmp(argv[1], "--one-session") == 0;
    std::vector<std::string> files(argv + 1 + (one_session ? 1 : 0), argv + argc);
    const char* device = std::getenv("VPC_COM1");
    int line = device ? open(device, O_RDWR | O_NOCTTY) : -1;
    if (files.empty() || line < 0 || !make_raw(line)) {
        std::fprintf(stderr, "usage: VPC_COM1=DEVICE bare_server [--one-session] FILE...\n");
        return EXIT_SETUP_FAILED;
    }
    if (write(line, PROMPT, std::strlen(PROMPT)) < 0)
        return EXIT_SETUP_FAILED;
    for (std::string request; read_request(line, request);) {
        if (is_quit(request[0]))
            return 0;
        if (request.find("GET") == std::string::npos)
            continue; // what the receiver sent after its sender had ended
        if (one_session)
            send_files(line, files);
        else
            for (const std::string& file : files)
                send_files(line, {file});
        tcflush(line, TCIFLUSH);
    }
    return 0;
}
