// A tmux server of the test's own, for process tests that run the door in a real terminal as a
// sysop would: start a command in an 80x25 pane, type keys, and read back the text, the
// colours and the terminal's modes that tmux shows.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace testing_support {

// The style tmux reports for a cell, as SGR numbers: 39 and 49 are the terminal's defaults.
struct CellStyle {
    int foreground = 39;
    int background = 49;
    bool bold = false;
    bool blink = false;
    bool operator==(const CellStyle&) const = default;
};
void PrintTo(const CellStyle& style, std::ostream* out);

// The style in force at the first cell of `text` in a `capture-pane -e` capture.
std::optional<CellStyle> style_at(const std::string& capture, const std::string& text);

// `text` quoted for the shell that tmux runs a command with.
std::string shell_quoted(const std::string& text);

// Polls `ready` until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& ready,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

class Tmux {
public:
    Tmux();
    ~Tmux();
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;

    // Runs `shell_command` in a new detached session of `width` x `height` cells.
    void start(const std::string& shell_command, int width = 80, int height = 25);
    // Any tmux command on this server; returns what it printed.
    std::string command(const std::string& arguments) const;
    // Types keys as tmux names them ("q", "M-h", "F1", "Enter").
    void send_keys(const std::string& keys) const;

    std::string screen() const;                           // the pane's text
    std::string screen_with_styles() const;               // the same with its SGR sequences
    std::vector<std::string> rows() const;                // the pane's text row by row
    std::string pane_flag(const std::string& name) const; // a pane format such as cursor_flag

    bool wait_for_screen(const std::string& text) const;

private:
    static inline int next_ = 0;
    std::string socket_;
};

} // namespace testing_support
