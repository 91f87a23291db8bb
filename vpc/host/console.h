// The sysop's console: shows the virtual PC's text video memory on the real terminal with
// ncursesw and reads the sysop's keys as BIOS key codes. It owns the terminal from open until
// it is destroyed, and lends it to child programs between suspend and resume. The terminal is
// a device, or a client attached through the console's socket: a sysop's terminal at the far
// end of a connection, to which the console sends what it would draw on a device.
#pragma once

#include "vpc/host/host.h"
#include "vpc/host/key_decoder.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vpc::host {

constexpr int SCREEN_COLUMNS = 80;
constexpr int SCREEN_ROWS = 25;
constexpr int SCREEN_BYTES = SCREEN_COLUMNS * SCREEN_ROWS * 2;

class Terminal;

class Console {
public:
    // Takes over the terminal on `tty_path` ("" = the controlling terminal /dev/tty) with
    // ncursesw. Returns null and sets `error` when it cannot (no terminal, not a tty, terminfo).
    static std::unique_ptr<Console> open(const std::string& tty_path, std::string& error);
    // Draws on the terminal of the client at the far end of `connection`, which it takes over;
    // `lent` when a child program has the console meanwhile, so that it draws at resume.
    static std::unique_ptr<Console> attach(int connection, bool lent, std::string& error);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Draws the cells and cursor that changed since the last present.
    void present(const ScreenImage& image);
    // Sounds the terminal's bell.
    void bell();
    // Gives the terminal back while a child program runs.
    void suspend();
    // Takes the terminal back and redraws the whole screen.
    void resume();
    // The next key the sysop typed, if any; never blocks.
    std::optional<uint16_t> read_key();
    // The descriptor to poll() for the sysop's keystrokes.
    int input_fd() const;
    // Milliseconds from now after which read_key must be called to let a lone Esc through.
    std::optional<int> escape_deadline_ms() const;
    // An attached client's connection while output waits for room on it, to poll() for room;
    // else -1. send_output sends on what it can take.
    int output_fd() const;
    void send_output();
    // An attached client that has stopped reading what the console sends it.
    bool client_stalled() const;
    // The connection of an attached client and its terminal's size (-1 and 80x25 on a
    // terminal device).
    int client_connection() const;
    WindowSize client_size() const;
    // The size the client reported while a child program had its keys, for the next drawing.
    void report_client_size(WindowSize size);

private:
    struct Cursor {
        int column = 0;
        int row = 0;
        bool visible = false;
        bool operator==(const Cursor&) const = default;
    };

    explicit Console(std::unique_ptr<Terminal> terminal);
    void handle_resize();
    void redraw_all();
    void draw_changes();
    void draw_cell(int index);
    void place_cursor();
    void show_too_small();
    void read_input();

    std::unique_ptr<Terminal> terminal_;
    std::array<uint8_t, SCREEN_BYTES> wanted_{}; // the image last presented
    std::array<uint8_t, SCREEN_BYTES> shown_{};  // what the terminal shows now
    bool shown_valid_ = false;
    Cursor wanted_cursor_;
    std::optional<Cursor> shown_cursor_;
    bool too_small_ = false;
    bool suspended_ = false;
    KeyDecoder decoder_;
};

} // namespace vpc::host
