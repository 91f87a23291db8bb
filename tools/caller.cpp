// caller: the test caller, standing in for the caller's web browser on the far end of the door's
// line. It reaches the line (a door it starts on a pty of its own, a tty device, or a TCP
// connection), plays a script of expect, send and receive steps in command-line order, takes
// every Zmodem transfer with rz, and reports as it goes and at the end.
#include "tools/caller_line.h"
#include "tools/caller_session.h"
#include "tools/child_process.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Covers an unusable receive directory, a line that does not open, a failed step and an unwritable
// text log; bad arguments get their own code below.
constexpr int EXIT_SCRIPT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
// Applies unless --timeout is given; run_script hands the number to the session.
constexpr int DEFAULT_TIMEOUT_SECONDS = 30;

const char* const USAGE =
    "usage: caller LINE [--timeout SECONDS] [--into DIR] STEP...\n"
    "LINE is one of:\n"
    "  --run-door \"CMD ARGS\" [--door-dir DIR] [--env NAME=VALUE]... [--pass-fd]\n"
    "             [--as-terminal]   the pty, cooked, is the door's terminal and stdio\n"
    "  --line DEVICE\n"
    "  --connect HOST:PORT [--telnet | --telnet-text]   the door speaks telnet there;\n"
    "             --telnet agrees to binary both ways, --telnet-text refuses it\n"
    "STEP, run in order:\n"
    "  --expect TEXT      wait until the door has sent TEXT\n"
    "  --send TEXT        send TEXT (\\r \\n \\t \\e \\\\ \\xHH understood)\n"
    "  --get TEXT         send TEXT and a CR, as a browser sends a request line\n"
    "  --receive N        wait until N more files have arrived by Zmodem (also --files N)\n"
    "  --wait-exit        wait until the door ends\n"
    "--text-log FILE writes every byte of the door's text (transfers aside) to FILE\n";

enum class LineKind { None, Door, Device, Tcp };
enum class StepKind { Expect, Send, Receive, WaitExit };

// One entry of the script. Expect and Send use text, already unescaped; Receive uses count, which
// the parser has checked to be at least 1; WaitExit uses neither.
struct Step {
    StepKind kind = StepKind::Send;
    std::string text;
    int count = 0;
};

struct Options {
    // None means that no line option has been seen yet. set_line relies on it to spot a second
    // one, and parse_arguments to spot that there was none.
    LineKind line = LineKind::None;
    DoorLaunch door;
    std::string device;
    std::string address;
    int timeout_seconds = DEFAULT_TIMEOUT_SECONDS;
    // Empty means that prepare_into_dir makes a fresh temporary directory.
    std::string into_dir;
    // Empty means that no log is written.
    std::string text_log;
    bool telnet = false;
    // Read only when telnet is set: true for --telnet, false for --telnet-text.
    bool telnet_binary = true;
    std::vector<Step> steps;
};

// Errors go to stderr, while the file list and the door's fate are printed on stdout, so the two
// can be redirected separately.
void report(const std::string& message)
{
    std::fprintf(stderr, "caller: %s\n", message.c_str());
}

std::optional<int> hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return std::nullopt;
}

// C escapes in script texts, so that control keys (Ctrl-X is \x18) can be sent and expected.
std::optional<std::string> unescape(std::string_view text)
{
    // Works left to right in one pass, so the result of one escape is not looked at again: an
    // escaped backslash followed by n gives a backslash and an n, not a line feed.
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash that ends the text has nothing to escape and is kept as it stands.
        if (text[i] != '\\' || i + 1 == text.size()) {
            result += text[i];
            continue;
        }
        const char kind = text[++i];
        // Pairs of escape letter and resulting character, with the letters at even positions: r at
        // 0 gives the carriage return at 1, e at 6 gives ESC at 7.
        const std::string_view simple = "r\rn\nt\te\x1b\\\\";
        const size_t found = simple.find(kind);
        // An odd position means the search hit a result rather than a letter, for instance a real
        // tab typed after the backslash; that is refused as unknown.
        if (found != std::string_view::npos && found % 2 == 0) {
            result += simple[found + 1];
        } else if (kind == 'x' && i + 2 < text.size() && hex_digit(text[i + 1]) &&
                   hex_digit(text[i + 2])) {
            // Exactly two digits are taken, so \x18 gives 1 * 16 + 8 = 24 and a third digit would
            // be ordinary text. With fewer than two hex digits the escape is refused. The loop's
            // own increment steps past the second digit.
            result += char(*hex_digit(text[i + 1]) * 16 + *hex_digit(text[i + 2]));
            i += 2;
        } else {
            report(std::string("unknown escape \\") + kind + " in '" + std::string(text) + "'");
            return std::nullopt;
        }
    }
    return result;
}

// Accepts a plain decimal number from 1 to the largest int. Zero, negative numbers, overflow and
// empty text all give nullopt.
std::optional<int> positive_number(std::string_view text)
{
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing characters: for "30s" the conversion stops at the s with 30
    // in hand and no error, yet the text is not a number as a whole.
    if (error != std::errc() || end != text.data() + text.size() || value <= 0)
        return std::nullopt;
    return value;
}

// Records the kind of line once. Repeating the same option is refused as well, since any kind
// other than None counts as taken.
bool set_line(Options& options, LineKind kind)
{
    if (options.line != LineKind::None) {
        report("give only one of --run-door, --line and --connect");
        return false;
    }
    options.line = kind;
    return true;
}

// Options that take no value or change the line, steps aside.
bool parse_line_option(Options& options, std::string_view name, const std::string& value)
{
    if (name == "--run-door") {
        options.door.command = value;
        return set_line(options, LineKind::Door);
    }
    if (name == "--line") {
        options.device = value;
        return set_line(options, LineKind::Device);
    }
    if (name == "--connect") {
        options.address = value;
        return set_line(options, LineKind::Tcp);
    }
    if (name == "--door-dir") {
        options.door.directory = value;
    } else if (name == "--text-log") {
        options.text_log = value;
    } else if (name == "--env") {
        // The name must not be empty, but the value may be: "A=" passes, "=x" and "A" do not. An
        // empty argument is caught by the find, before front() could be called on an empty string.
        if (value.find('=') == std::string::npos || value.front() == '=') {
            report("--env needs NAME=VALUE, not '" + value + "'");
            return false;
        }
        options.door.environment.push_back(value);
    } else {
        // The fallback branch is --into. A name added to line_options in parse_arguments needs a
        // branch of its own above, or its value would end up here as the directory.
        options.into_dir = value;
    }
    return true;
}

bool parse_step(Options& options, std::string_view name, const std::string& value)
{
    // --timeout is parsed here because it shares the number check, but it adds no step. Its place
    // among the steps does not matter: the last one given holds for the whole session.
    if (name == "--receive" || name == "--files" || name == "--timeout") {
        const std::optional<int> number = positive_number(value);
        if (!number) {
            report(std::string(name) + " needs a positive number, not '" + value + "'");
            return false;
        }
        if (name == "--timeout")
            options.timeout_seconds = *number;
        else
            options.steps.push_back({StepKind::Receive, "", *number});
        return true;
    }
    const std::optional<std::string> text = unescape(value);
    if (!text)
        return false;
    const bool expect = name == "--expect";
    // The carriage return is added after unescaping. Any name that is neither --expect nor --get
    // becomes a plain Send, so a new text step needs its own case here.
    options.steps.push_back(
        {expect ? StepKind::Expect : StepKind::Send, name == "--get" ? *text + "\r" : *text, 0});
    return true;
}

// Walks the arguments once, filling in the options and appending steps in the order given. The
// first error is reported on the spot and ends the parse with nullopt, upon which main prints the
// usage.
std::optional<Options> parse_arguments(int argc, char** argv)
{
    // The two lists decide which parser gets an option and its value. Options without a value are
    // matched by name in the loop instead.
    const std::vector<std::string_view> line_options{
        "--run-door", "--line", "--connect", "--door-dir", "--env", "--into", "--text-log"};
    const std::vector<std::string_view> step_options{"--expect",  "--send",  "--get",
                                                     "--receive", "--files", "--timeout"};
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        auto is = [&](const std::vector<std::string_view>& names) {
            return std::find(names.begin(), names.end(), name) != names.end();
        };
        if (name == "--pass-fd") {
            options.door.pass_descriptor = true;
        } else if (name == "--as-terminal") {
            options.door.as_terminal = true;
        } else if (name == "--telnet" || name == "--telnet-text") {
            options.telnet = true;
            // If both telnet options are given, the later one wins.
            options.telnet_binary = name == "--telnet";
        } else if (name == "--wait-exit") {
            options.steps.push_back({StepKind::WaitExit, "", 0});
        } else if (!is(line_options) && !is(step_options)) {
            // Unknown names are ruled out before the check for a value, so a mistyped last option
            // is reported as unknown and not as lacking its value.
            report("unknown option " + std::string(name));
            return std::nullopt;
        } else if (i + 1 == argc) {
            report(std::string(name) + " needs a value");
            // Just one arm of the conditional runs, so the index moves on once per value. The
            // value is taken whatever it looks like, so --send can send a text that starts with
            // dashes.
            return std::nullopt;
        } else if (!(is(line_options) ? parse_line_option(options, name, argv[++i])
                                      : parse_step(options, name, argv[++i]))) {
            return std::nullopt;
        }
    }
    if (options.line == LineKind::None) {
        report("no line: give --run-door, --line or --connect");
        return std::nullopt;
    }
    return options;
}

// Returns null with the reason in error. The None case leaves error untouched, but parse_arguments
// has already turned it away.
std::unique_ptr<CallerLine> open_line(const Options& options, std::string& error)
{
    switch (options.line) {
    case LineKind::Door:
        return CallerLine::run_door(options.door, error);
    case LineKind::Device:
        return CallerLine::open_device(options.device, error);
    case LineKind::Tcp:
        return CallerLine::connect_tcp(options.address, error);
    case LineKind::None:
        break;
    }
    return nullptr;
}

std::optional<std::string> prepare_into_dir(std::string into_dir)
{
    std::error_code failure;
    if (into_dir.empty()) {
        // mkdtemp replaces the six X's in place, which is why it gets the string's own writable
        // buffer and why the same string then holds the real name.
        std::string temporary = (std::filesystem::temp_directory_path(failure) / "caller-XXXXXX");
        if (mkdtemp(temporary.data()) == nullptr) {
            report("cannot make a directory for received files: " + std::string(strerror(errno)));
            return std::nullopt;
        }
        into_dir = temporary;
    } else if (!std::filesystem::create_directories(into_dir, failure) && failure) {
        report("cannot make " + into_dir + ": " + failure.message());
        return std::nullopt;
    }
    std::printf("receiving into %s\n", into_dir.c_str());
    return into_dir;
}

// True means the step was fulfilled; after the first false, run_script runs no further steps.
bool run_step(CallerSession& session, const Step& step)
{
    switch (step.kind) {
    case StepKind::Expect:
        return session.expect(step.text);
    case StepKind::Send:
        return session.send(step.text);
    case StepKind::Receive:
        return session.receive(step.count);
    case StepKind::WaitExit:
        return session.wait_exit();
    }
    return false;
}

void print_summary(const std::vector<ReceivedFile>& files)
{
    std::printf("files received: %zu\n", files.size());
    for (const ReceivedFile& file : files)
        std::printf("  %s (%lld bytes)\n", file.name.c_str(), file.size_bytes);
}

bool write_text_log(const std::string& path, const std::string& text)
{
    // Binary mode keeps the bytes as they came, and an earlier log of the same name is
    // overwritten.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // fclose comes first in the condition so that the file is closed even after a short write. Its
    // result counts too, because buffered data may fail to reach the disk only at that point.
    return std::fclose(file) == 0 && written;
}

// Opens the line, plays the steps, then looks at the door and its terminal before hanging up,
// since hanging up closes the descriptors and ends the door. The log and the summary come out even
// when a step failed, so what did arrive can still be examined.
int run_script(const Options& options, const std::string& into_dir)
{
    std::string error;
    std::unique_ptr<CallerLine> line = open_line(options, error);
    if (!line) {
        report(error);
        return EXIT_SCRIPT_FAILED;
    }
    // The line is declared before the session and is therefore destroyed after it.
    CallerSession session(*line, into_dir, options.timeout_seconds);
    if (options.telnet)
        session.speak_telnet(options.telnet_binary);
    bool succeeded = true;
    for (const Step& step : options.steps)
        succeeded = succeeded && run_step(session, step);
    // Has to come before session.text() is written to the log below.
    session.flush_text();
    // Must be asked before hang_up, after which a door has ended either way. It separates a door
    // ended by the hang-up from one that had left by itself.
    const bool door_was_running = line->has_door() && !line->door_status();
    // The mode is judged only once the door has ended, as a running door may still be using its
    // own settings. Without --as-terminal there is no saved mode, and nothing is printed.
    if (const std::optional<bool> kept =
            door_was_running ? std::nullopt : line->terminal_mode_kept())
        std::printf("the terminal's mode %s\n", *kept ? "is as it was" : "was left changed");
    // A door gets time to notice the hang-up only after a successful script; after a failed one it
    // is stopped without that wait.
    const std::optional<int> status = line->hang_up(succeeded);
    if (door_was_running && status)
        std::printf("hung up; door %s\n", describe_exit(*status).c_str());
    if (!options.text_log.empty() && !write_text_log(options.text_log, session.text())) {
        report("cannot write " + options.text_log);
        succeeded = false;
    }
    print_summary(session.files());
    if (!succeeded) {
        report("FAILED: " + session.failure());
        return EXIT_SCRIPT_FAILED;
    }
    return EXIT_SUCCESS;
}

} // namespace

int main(int argc, char** argv)
{
    // Writing to a connection the far end has closed would otherwise kill the caller by signal.
    // Ignored, the write fails with EPIPE, and the summary can still be printed.
    std::signal(SIGPIPE, SIG_IGN);
    const std::optional<Options> options = parse_arguments(argc, argv);
    if (!options) {
        std::fputs(USAGE, stderr);
        return EXIT_USAGE;
    }
    // Done before the line is opened, so a directory that cannot be made ends the run before any
    // door is started.
    const std::optional<std::string> into_dir = prepare_into_dir(options->into_dir);
    return into_dir ? run_script(*options, *into_dir) : EXIT_SCRIPT_FAILED;
}
