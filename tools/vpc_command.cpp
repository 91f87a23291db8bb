// vpc-command: the command interpreter that COMSPEC names inside the virtual PC. With /c it runs
// one DOS-style command line: words separated by blanks, double quotes grouping, the redirections
// <, > and >> onto files or the DOS devices NUL, CON and COM1-COM4 (the caller's line), then the
// program found on PATH. No shell ever sees the line, so nothing beyond words and redirections
// means anything. Without /c it hands the sysop an interactive shell; with --resident it serves
// the door as its resident interpreter. The same binary is the sender adapter, run as zsend.
#include "tools/com_port.h"
#include "tools/program_search.h"
#include "tools/programs.h"

#include "vpc/host/resident_protocol.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

constexpr int EXIT_COMMAND_FAILED = 1;

enum class TokenKind { Word, Input, Output, Append };

struct Token {
    TokenKind kind = TokenKind::Word;
    std::string text;
};

struct Redirection {
    TokenKind kind = TokenKind::Output;
    std::string target;
};

struct Command {
    std::vector<std::string> words;
    std::vector<Redirection> redirections;
};

void report(const std::string& message)
{
    std::fprintf(stderr, "vpc-command: %s\n", message.c_str());
}

// A line end can only be a leftover of the text file a command came from, so it separates
// words like a blank.
bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// DOS hands a program its command tail as one line; the arguments after /c are that line,
// split once already, so they are joined again with blanks.
std::string join_command_tail(char** arguments)
{
    std::string tail;
    for (char** argument = arguments; *argument != nullptr; ++argument) {
        tail += tail.empty() ? "" : " ";
        tail += *argument;
    }
    return tail;
}

// Splits a command line as COMMAND.COM does: an unquoted < or > ends the word before it, so
// `echo hi>out` and `zsend file >NUL` redirect just as with blanks around the operator.
std::vector<Token> tokenize(std::string_view line)
{
    std::vector<Token> tokens;
    std::string word;
    bool in_word = false;
    bool quoted = false;
    auto end_word = [&] {
        if (in_word)
            tokens.push_back({TokenKind::Word, word});
        word.clear();
        in_word = false;
    };
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            quoted = !quoted;
            in_word = true;
        } else if (!quoted && is_blank(c)) {
            end_word();
        } else if (!quoted && (c == '<' || c == '>')) {
            end_word();
            const bool append = c == '>' && i + 1 < line.size() && line[i + 1] == '>';
            i += append ? 1 : 0;
            tokens.push_back(
                {c == '<' ? TokenKind::Input : (append ? TokenKind::Append : TokenKind::Output),
                 ""});
        } else {
            word += c;
            in_word = true;
        }
    }
    end_word();
    return tokens;
}

std::optional<Command> parse_command(const std::vector<Token>& tokens)
{
    Command command;
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].kind == TokenKind::Word) {
            command.words.push_back(tokens[i].text);
            continue;
        }
        if (i + 1 == tokens.size() || tokens[i + 1].kind != TokenKind::Word) {
            report("a redirection (<, > or >>) has no file or device after it");
            return std::nullopt;
        }
        command.redirections.push_back({tokens[i].kind, tokens[i + 1].text});
        ++i;
    }
    return command;
}

std::string upper_case(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    return result;
}

std::string lower_case(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return result;
}

// The DOS device a redirection target names ("NUL", "con:", "COM2"), in capitals without the
// colon, or empty for an ordinary file.
std::string device_name(std::string_view target)
{
    std::string name = upper_case(target);
    if (name.ends_with(':'))
        name.pop_back();
    const bool com_port = name.size() == 4 && name.starts_with("COM") && name[3] >= '1' &&
                          name[3] <= '0' + LAST_COM_PORT;
    return name == "NUL" || name == "CON" || com_port ? name : "";
}

int open_device(const std::string& device, bool for_input, std::string& error)
{
    if (device == "NUL")
        return open("/dev/null", for_input ? O_RDONLY : O_WRONLY);
    if (device == "CON")
        return dup(for_input ? STDIN_FILENO : STDOUT_FILENO);
    return open_com_port(device[3] - '0', error);
}

int open_target(const Redirection& redirection, std::string& error)
{
    const bool for_input = redirection.kind == TokenKind::Input;
    const std::string device = device_name(redirection.target);
    if (!device.empty())
        return open_device(device, for_input, error);
    const int flags = for_input ? O_RDONLY
                                : O_WRONLY | O_CREAT |
                                      (redirection.kind == TokenKind::Append ? O_APPEND : O_TRUNC);
    return open(redirection.target.c_str(), flags, 0666);
}

bool apply_redirection(const Redirection& redirection)
{
    std::string error;
    const int fd = open_target(redirection, error);
    if (fd < 0) {
        report(error.empty() ? "cannot open " + redirection.target + ": " + std::strerror(errno)
                             : error);
        return false;
    }
    const int stream = redirection.kind == TokenKind::Input ? STDIN_FILENO : STDOUT_FILENO;
    const bool moved = dup2(fd, stream) >= 0;
    close(fd);
    return moved;
}

// DOS names are case-insensitive and carry .COM or .EXE, Linux programs do not: ZSEND.EXE
// finds zsend. The name as typed comes first so that a program with capitals is still found.
std::vector<std::string> program_candidates(const std::string& name)
{
    std::vector<std::string> candidates{name, lower_case(name)};
    const std::string lower = lower_case(name);
    if (lower.ends_with(".com") || lower.ends_with(".exe")) {
        const size_t stem = name.size() - 4;
        candidates.push_back(name.substr(0, stem));
        candidates.push_back(lower.substr(0, stem));
    }
    return candidates;
}

// After PATH, the directory this interpreter is in: the door's helper programs are kept
// together, so the sender adapter is found beside it without any PATH change.
std::optional<std::string> find_program(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return is_executable_file(name) ? std::optional(name) : std::nullopt;
    const std::vector<std::string> candidates = program_candidates(name);
    std::optional<std::string> found = find_on_path(candidates);
    return found ? found : find_in_directory(own_directory(), candidates);
}

// A program that is this very binary (the sender adapter is a link to it) runs here and now,
// as it would once loaded.
int run_here(std::vector<std::string> arguments)
{
    return program_main(int(arguments.size()), pointers_to(arguments).data());
}

int run_program(const std::string& path, const std::vector<std::string>& words)
{
    std::vector<std::string> arguments = words;
    arguments[0] = path.substr(path.rfind('/') + 1);
    if (is_this_program(path))
        return run_here(arguments);
    exec_program(path, arguments);
    report("cannot run " + path + ": " + std::strerror(errno));
    return EXIT_COMMAND_FAILED;
}

int run_command_line(const std::string& line)
{
    const std::optional<Command> command = parse_command(tokenize(line));
    if (!command)
        return EXIT_COMMAND_FAILED;
    std::optional<std::string> program;
    if (!command->words.empty()) {
        program = find_program(command->words[0]);
        if (!program) {
            report("Bad command or file name: " + command->words[0] + " (not on PATH, nor in " +
                   own_directory() + ")");
            return EXIT_COMMAND_FAILED;
        }
    }
    for (const Redirection& redirection : command->redirections)
        if (!apply_redirection(redirection))
            return EXIT_COMMAND_FAILED;
    return program ? run_program(*program, command->words) : EXIT_SUCCESS;
}

int run_interactive_shell()
{
    const char* shell = std::getenv("SHELL");
    if (shell == nullptr || *shell == '\0')
        shell = "/bin/sh";
    std::fprintf(stderr, "Type exit to return to the door.\n");
    execl(shell, shell, static_cast<char*>(nullptr));
    report(std::string("cannot start ") + shell + ": " + std::strerror(errno));
    return EXIT_COMMAND_FAILED;
}

} // namespace

int command_main(int argc, char** argv)
{
    if (argc == 1)
        return run_interactive_shell();
    const std::string_view option = argv[1];
    if (option == vpc::host::resident::OPTION && argc == 2)
        return serve_as_resident();
    if (option != "/c" && option != "/C") {
        report("usage: vpc-command [/c COMMAND LINE]");
        return EXIT_COMMAND_FAILED;
    }
    return run_command_line(join_command_tail(argv + 2));
}

int program_main(int argc, char** argv)
{
    const std::string_view path = argv[0];
    const std::string_view name = path.substr(path.rfind('/') + 1);
    return name == SENDER_ADAPTER ? zsend_main(argc, argv) : command_main(argc, argv);
}

int main(int argc, char** argv)
{
    return program_main(argc, argv);
}
