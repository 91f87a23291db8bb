// Ombrel, the page server: turns the BBS into a small web site for callers whose terminal is
// the I-Comm browser. It reads the Zmodem sender command from ombrel13.ini, shows the intro in
// colour, then serves request lines: every known page named after the first word is sent, with
// its image where it has one, by running the sender once per file. "$", a line that starts with
// q or Q, or the quit page end the door and return the caller to the BBS. Given --help or
// --version as its only argument, it answers that and ends before the PC comes up, so that
// nothing of a node (its line, its terminal, its files) is touched.

#include "door/lintel.h"
#include "vpc/dos_files.h"
#include "vpc/dos_paths.h"
#include "vpc/event_log.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* SETTINGS_FILE = "ombrel13.ini";
constexpr const char* SENDER_KEY = "zmodem protocol driver";
constexpr int REQUEST_LENGTH = 80;

// The longest transfer command: a sender command of 79 characters, a blank, an 11-character
// file name, a blank and "> NUL".
constexpr int COMMAND_SIZE = 79 + 1 + 11 + 1 + 5 + 1;

struct Page {
    const char* name;
    const char* files[2];
};

const Page PAGES[] = {
    {"bbs.htm", {"bbs.htm", "horse.gif"}},    {"second.htm", {"second.htm", nullptr}},
    {"hyper.htm", {"hyper.htm", "bkg4.gif"}}, {"texture.htm", {"texture.htm", "myrrbkg.gif"}},
    {"quit.htm", {"quit.htm", nullptr}},
};
constexpr const char* QUIT_PAGE = "quit.htm";

const char* const INTRO[] = {
    "`bright blue`\r\n",
    "Tarnwick Software web server for BBS's version 1.3.\r\n",
    "Example contact details below: the sysop puts in his own.\r\n",
    "\r\n",
    "Tarnwick Software BBS +1-555-0100, http://www.example.com/tarnwick/\r\n\n",
    "`bright cyan`This program (Ombrel version 1.3) turns your BBS into a web site\r\n",
    "so you and your friends can publish their own web pages.\r\n\n",
    "`bright blue`This program is designed to interface with the I-Comm\r\n",
    "www internet browser version 1.15, available via download from:\r\n",
    "Tarnwick Software BBS +1-555-0100, Example Browser BBS +1-555-0199,\r\n",
    "ftp://ftp.example.org/pub/icomm/ or http://www.example.net/icomm/\r\n\n",
    "`bright cyan`Switch to browser mode now, click goto\r\n",
    "type `bright white`http://bbs.example.com/bbs.htm`bright cyan` then hit ENTER\r\n\n",
    "or switch to browser mode now, click FILE, Open Remote\r\n",
    "type `bright white`http://bbs.example.com/bbs.htm`bright cyan` then hit ENTER\r\n\n",
    "`flashing bright red`IN TERMINAL MODE:\r\n\n",
    "`bright red`Hit $ or q to quit game and return to BBS.\r\n\n",
    "Emergency stop file transfers by hitting CTRL-X 10 times, wait 10 seconds.\r\n\n",
};

const char* const USAGE =
    "Usage: ombrel13            started by a BBS for one caller, in the door's directory\n"
    "       ombrel13 --help     this text\n"
    "       ombrel13 --version  the version\n"
    "\n"
    "Ombrel serves web pages to a caller whose terminal is the I-Comm browser: it reads\n"
    "ombrel13.ini and the pages from the current directory, the caller's drop file from there\n"
    "or from the directory BBS= names, and sends each page it is asked for by Zmodem.\n"
    "\n"
    "The settings come from the environment:\n"
    "  VPC_COM1..VPC_COM4  the caller's line: a device, fd:N, tcp:HOST:PORT,\n"
    "                      listen:HOST:PORT or stdio (telnet: before a socket form)\n"
    "  VPC_CONSOLE         tty, none, a terminal device, or socket:PATH for a console that\n"
    "                      ombrel13-console attaches to\n"
    "  VPC_LOG             syslog (the default), syslog:PATH, file:PATH or none\n"
    "  VPC_CHILD_LOG       a file for the standard error of child programs\n"
    "  VPC_PACING, VPC_UART, VPC_FOSSIL, VPC_EMS, VPC_MULTITASKER, VPC_VIDEO\n"
    "\n"
    "Errorlevels: 0 the caller quit, or the door could not start; 1 carrier lost; 2 the sysop\n"
    "hung up or locked the caller out; 3 time used up; 4 inactivity; 5 the sysop dropped the\n"
    "caller back to the BBS; 255 a setting that cannot be used.\n"
    "\n"
    "See ombrel13(1), and the sysop's guide in share/doc/ombrel13.\n";
const char* const VERSION = "ombrel13 (Ombrel page server) " OMBREL_VERSION "\n"
                            "Lintel door runtime 1.0\n";

int quitflag = 0;
char zmodem_protocol_driver[81];

enum Setup { SETUP_DONE, SETUP_NO_FILE, SETUP_NO_SENDER };

// A command of blanks alone would leave the file name as the program to run.
int names_a_command(const char* command)
{
    return command[std::strspn(command, " \t\r")] != 0;
}

// Reads the settings file in pieces of at most 79 characters; the piece after a key line is
// the sender command.
Setup directory_setup()
{
    char line_of_text[81];
    vpc::DosFile* filepointer = vpc::dos_fopen(SETTINGS_FILE, "r");
    if (!filepointer)
        return SETUP_NO_FILE;
    zmodem_protocol_driver[0] = 0; // what this file says, or no command at all
    while (vpc::dos_fgets(line_of_text, 80, filepointer)) {
        if (!std::strstr(line_of_text, SENDER_KEY))
            continue;
        if (!vpc::dos_fgets(line_of_text, 80, filepointer))
            break;
        std::strcpy(zmodem_protocol_driver, line_of_text);
        if (char* lf = std::strchr(zmodem_protocol_driver, '\n'))
            *lf = 0;
    }
    vpc::dos_fclose(filepointer);
    return names_a_command(zmodem_protocol_driver) ? SETUP_DONE : SETUP_NO_SENDER;
}

// As the only argument, --help and --version are answered; any other arguments are left to
// the BBS's command line, as they always were.
bool answered_option(int argc, char** argv)
{
    if (argc != 2)
        return false;
    const char* answer = std::strcmp(argv[1], "--help") == 0      ? USAGE
                         : std::strcmp(argv[1], "--version") == 0 ? VERSION
                                                                  : nullptr;
    if (answer)
        std::fputs(answer, stdout);
    return answer != nullptr;
}

// A door that cannot serve says so where it always did, and in the log with what to do about
// it.
void start_no_session(const char* message, const char* remedy)
{
    vpc::dos_fputs(message, vpc::dos_stdout());
    vpc::log_event(vpc::EVENT_ERROR, "%.*s Fix: %s %s", int(std::strcspn(message, "\n")), message,
                   remedy, vpc::host_path(SETTINGS_FILE).c_str());
}

void send_file(const char* file)
{
    char commandline[COMMAND_SIZE] = {0};
    int length = std::snprintf(commandline, sizeof commandline, "%s %s %s", zmodem_protocol_driver,
                               file, "> NUL");
    if (length < 0 || length >= int(sizeof commandline))
        return; // never run a command that was cut short
    od_spawn(commandline);
}

void serve_token(const char* token)
{
    for (const Page& page : PAGES) {
        if (std::strcmp(token, page.name) != 0)
            continue;
        for (const char* file : page.files)
            if (file)
                send_file(file);
        if (std::strcmp(page.name, QUIT_PAGE) == 0)
            quitflag = 1;
        return;
    }
}

// Tokens are separated by blanks only; the first token, whatever it is, is never served.
void serve_request(char* user_request)
{
    char* token = std::strtok(user_request, " ");
    if (!token)
        return;
    while ((token = std::strtok(nullptr, " ")) != nullptr)
        serve_token(token);
}

void get_user_request()
{
    char user_request[REQUEST_LENGTH + 1] = {0};
    int count = 0;
    int done = FALSE;
    while (!done) {
        user_request[count] = char(od_get_key(TRUE));
        if (user_request[count] == '$' || user_request[0] == 'q' || user_request[0] == 'Q') {
            quitflag = 1;
            return;
        }
        if (user_request[count] == '\r' || user_request[count] == '\n') {
            user_request[count] = ' ';
            user_request[count + 1] = 0;
            done = TRUE;
        } else if (count + 1 == REQUEST_LENGTH) {
            user_request[count + 1] = 0;
            done = TRUE;
        }
        ++count;
    }
    serve_request(user_request);
    od_kernel();
}

} // namespace

int main(int argc, char** argv)
{
    if (answered_option(argc, argv))
        return 0;
    Setup setup = directory_setup();
    if (setup == SETUP_NO_FILE) {
        start_no_session("Ombrel: unable to open the settings file ombrel13.ini in the door's "
                         "directory; no session was started.\n",
                         "start the door in its directory, or put the settings file there:");
        return 0;
    }
    if (setup == SETUP_NO_SENDER) {
        start_no_session("Ombrel: the settings file ombrel13.ini in the door's directory names no "
                         "Zmodem sender command; no session was started.\n",
                         "put the sender command (zsend) on the line after the one with "
                         "'zmodem protocol driver' in");
        return 0;
    }
    for (const char* line : INTRO)
        od_printf("%s", line);
    quitflag = 0; // the request loop starts, and runs until a quit key or the quit page
    while (quitflag == 0)
        get_user_request();
    return 0;
}
