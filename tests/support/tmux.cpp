// The tmux driver for process tests. Every server runs on a socket of its own with no
// configuration file, so tests never meet another server or the user's settings.

#include "tests/support/tmux.h"

#include "tests/support/process.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace testing_support {

namespace {

constexpr auto POLL_INTERVAL = std::chrono::milliseconds(20);
constexpr auto GRACE = std::chrono::seconds(3); // for the pane's programs to end on SIGTERM

std::string run(const std::string& command)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    std::array<char, 4096> buffer{};
    for (size_t count; (count = fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
        output.append(buffer.data(), count);
    pclose(pipe);
    return output;
}

void apply_sgr(CellStyle& style, int code)
{
    if (code == 0)
        style = CellStyle{};
    else if (code == 1 || code == 22)
        style.bold = code == 1;
    else if (code == 5 || code == 25)
        style.blink = code == 5;
    else if ((code >= 30 && code <= 37) || (code >= 90 && code <= 97) || code == 39)
        style.foreground = code;
    else if ((code >= 40 && code <= 47) || (code >= 100 && code <= 107) || code == 49)
        style.background = code;
}

} // namespace

void PrintTo(const CellStyle& style, std::ostream* out)
{
    *out << "fg " << style.foreground << " bg " << style.background << (style.bold ? " bold" : "")
         << (style.blink ? " blink" : "");
}

std::optional<CellStyle> style_at(const std::string& capture, const std::string& text)
{
    CellStyle style;
    for (size_t i = 0; i < capture.size();) {
        if (capture.compare(i, 2, "\x1b[") == 0) {
            const size_t end = capture.find('m', i);
            if (end == std::string::npos)
                return std::nullopt;
            std::istringstream codes(capture.substr(i + 2, end - i - 2));
            for (std::string code; std::getline(codes, code, ';');)
                apply_sgr(style, code.empty() ? 0 : std::stoi(code));
            i = end + 1;
        } else if (capture.compare(i, text.size(), text) == 0) {
            return style;
        } else {
            ++i;
        }
    }
    return std::nullopt;
}

std::string shell_quoted(const std::string& text)
{
    std::string result = "'";
    for (char c : text)
        result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
    return true;
}

Tmux::Tmux() : socket_("lintel-tests-" + std::to_string(getpid()) + "-" + std::to_string(next_++))
{
}

// The pane's command and everything it started end with the server: tmux only hangs up on the
// pane, and a door with a caller on a line goes on without its terminal. The socket goes too, also
// when the server ended by itself with its last pane: tmux leaves it behind either way.
Tmux::~Tmux()
{
    const std::string pane = pane_flag("pane_pid");
    const pid_t group = pane.empty() ? 0 : pid_t(std::atol(pane.c_str()));
    if (group > 0)
        kill(-group, SIGTERM);
    command("kill-server");
    if (group > 0 && !wait_until([&] { return group_has_ended(group); }, GRACE))
        kill(-group, SIGKILL);
    const char* directory = std::getenv("TMUX_TMPDIR");
    const std::string socket_path = std::string(directory && *directory ? directory : "/tmp") +
                                    "/tmux-" + std::to_string(getuid()) + "/" + socket_;
    unlink(socket_path.c_str());
}

void Tmux::start(const std::string& shell_command, int width, int height)
{
    command("new-session -d -x " + std::to_string(width) + " -y " + std::to_string(height) + " " +
            shell_quoted(shell_command));
}

std::string Tmux::command(const std::string& arguments) const
{
    return run("tmux -u -L " + socket_ + " -f /dev/null " + arguments + " 2>/dev/null");
}

void Tmux::send_keys(const std::string& keys) const
{
    command("send-keys " + keys);
}

std::string Tmux::screen() const
{
    return command("capture-pane -p");
}

std::string Tmux::screen_with_styles() const
{
    return command("capture-pane -p -e");
}

std::vector<std::string> Tmux::rows() const
{
    std::vector<std::string> lines;
    std::istringstream text(screen());
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

std::string Tmux::pane_flag(const std::string& name) const
{
    std::string value = command("display-message -p " + shell_quoted("#{" + name + "}"));
    return value.substr(0, value.find('\n'));
}

bool Tmux::wait_for_screen(const std::string& text) const
{
    return wait_until([&] { return screen().find(text) != std::string::npos; });
}

} // namespace testing_support
