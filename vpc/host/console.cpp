// The sysop's console on a real terminal. A Terminal holds the ncursesw session and everything
// it changed (terminal modes, locale, the SIGWINCH handler) so that it can all be given back.
// For a client attached through the console's socket, curses draws into a pipe that the
// console empties onto the connection as fast as the client reads, never waiting for it: a
// sysop's terminal that stops reading holds up nothing in the session.
// The Console keeps the image last presented and a shadow of what the terminal shows, and
// draws only the cells whose character or attribute differ; a resize, or a child program that
// had the terminal, makes it forget the shadow and draw everything again.
#include "vpc/host/console.h"

#include "vpc/host/cp437.h"

#define NCURSES_WIDECHAR 1
#include <curses.h>

#include <fcntl.h>
#include <langinfo.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace vpc::host {

namespace {

constexpr const char* CONTROLLING_TERMINAL = "/dev/tty";
constexpr const char* UTF8_LOCALE = "C.UTF-8";
constexpr int CELL_BYTES = 2;
constexpr int CELL_COUNT = SCREEN_COLUMNS * SCREEN_ROWS;
constexpr size_t READ_CHUNK = 256;

// A client's terminal is drawn for the terminal type that xterm, tmux, screen and the terminals
// of today all understand, at 80x25 until the client reports its size.
constexpr const char* CLIENT_TERMINAL_TYPE = "xterm-256color";
constexpr int DRAWN_PIPE_ROOM = 1 << 20; // several whole screens, so curses never waits
constexpr size_t MOST_UNSENT = 1 << 20;  // a client this far behind has stopped reading
constexpr size_t SEND_CHUNK = 16384;

// The attribute byte of a text mode cell.
constexpr uint8_t ATTR_FOREGROUND = 0x0F;
constexpr uint8_t ATTR_BRIGHT = 0x08;
constexpr uint8_t ATTR_BACKGROUND_SHIFT = 4;
constexpr uint8_t ATTR_BACKGROUND = 0x07;
constexpr uint8_t ATTR_BLINK = 0x80;

constexpr int PC_COLOURS = 8;
constexpr int PC_FOREGROUNDS = 16; // the 8 colours and their bright forms
constexpr int PC_LIGHT_GREY = 7;

// The PC's colour order differs from the terminal's: PC 1 is blue and 4 is red.
constexpr short PC_TO_CURSES[PC_COLOURS] = {
    COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
    COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE,
};

enum class Colours { None, Eight, Sixteen };

volatile sig_atomic_t window_resized = 0;

void note_window_resized(int)
{
    window_resized = 1;
}

int64_t monotonic_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string system_error(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

bool locale_is_utf8()
{
    const std::string_view codeset = nl_langinfo(CODESET);
    return codeset == "UTF-8" || codeset == "utf8";
}

int foreground_count(Colours colours)
{
    return colours == Colours::Sixteen ? PC_FOREGROUNDS : PC_COLOURS;
}

// Pair 0 is fixed to the terminal's default colours, which are set to light grey on black,
// the PC's own default; the XOR makes that combination pair 0 and keeps the mapping one to one.
short pair_number(int foreground, int background, Colours colours)
{
    return short((background * foreground_count(colours) + foreground) ^ PC_LIGHT_GREY);
}

short curses_colour(int pc_colour)
{
    const short bright = pc_colour >= PC_COLOURS ? PC_COLOURS : 0;
    return short(PC_TO_CURSES[pc_colour % PC_COLOURS] + bright);
}

void init_colour_pairs(Colours colours)
{
    for (int background = 0; background < PC_COLOURS; ++background) {
        for (int foreground = 0; foreground < foreground_count(colours); ++foreground) {
            const short pair = pair_number(foreground, background, colours);
            if (pair != 0)
                init_pair(pair, curses_colour(foreground), curses_colour(background));
        }
    }
}

Colours start_colours()
{
    if (!has_colors() || start_color() == ERR)
        return Colours::None;
    assume_default_colors(COLOR_WHITE, COLOR_BLACK);
    const int pairs_needed = PC_FOREGROUNDS * PC_COLOURS;
    Colours colours = Colours::None;
    if (COLORS >= PC_FOREGROUNDS && COLOR_PAIRS >= pairs_needed)
        colours = Colours::Sixteen;
    else if (COLORS >= PC_COLOURS && COLOR_PAIRS >= PC_COLOURS * PC_COLOURS)
        colours = Colours::Eight;
    if (colours != Colours::None)
        init_colour_pairs(colours);
    return colours;
}

struct CellStyle {
    attr_t attributes = A_NORMAL;
    short pair = 0;
};

// Without 16 colours a bright foreground is drawn bold; without colours at all a coloured
// background is drawn reversed.
CellStyle style_of(uint8_t attribute, Colours colours)
{
    const int foreground = attribute & ATTR_FOREGROUND;
    const int background = (attribute >> ATTR_BACKGROUND_SHIFT) & ATTR_BACKGROUND;
    CellStyle style;
    if (attribute & ATTR_BLINK)
        style.attributes |= A_BLINK;
    if ((attribute & ATTR_BRIGHT) && colours != Colours::Sixteen)
        style.attributes |= A_BOLD;
    if (colours == Colours::None) {
        style.attributes |= background != 0 ? A_REVERSE : A_NORMAL;
        return style;
    }
    const int shown_foreground = colours == Colours::Sixteen ? foreground : foreground % PC_COLOURS;
    style.pair = pair_number(shown_foreground, background, colours);
    return style;
}

std::vector<std::string> wrap_words(const std::string& text, size_t width)
{
    std::vector<std::string> lines(1);
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = std::min(text.find(' ', start), text.size());
        const std::string word = text.substr(start, end - start);
        if (!lines.back().empty() && lines.back().size() + 1 + word.size() > width)
            lines.emplace_back();
        lines.back() += (lines.back().empty() ? "" : " ") + word;
        start = end + 1;
    }
    return lines;
}

FILE* open_terminal_stream(const std::string& path, int flags, const char* mode)
{
    const int fd = ::open(path.c_str(), flags | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    FILE* stream = fdopen(fd, mode);
    if (stream == nullptr)
        ::close(fd);
    return stream;
}

} // namespace

// The ncursesw session on one terminal, and what it takes to give the terminal back.
class Terminal {
public:
    static std::unique_ptr<Terminal> open(const std::string& tty_path, std::string& error);
    // A client's terminal at the far end of `connection`, which it owns from then on; on
    // failure the connection is left to the caller.
    static std::unique_ptr<Terminal> on_connection(int connection, std::string& error);
    ~Terminal();

    int input_fd() const { return connection_ >= 0 ? connection_ : fileno(input_); }
    Colours colours() const { return colours_; }
    // Tells curses the terminal's current size.
    void update_size();
    // The size a client reported for its terminal.
    void report_size(WindowSize size) { client_size_ = size; }
    // Sends a client what curses has drawn, as much as the connection takes now.
    void send();
    int output_fd() const { return unsent_.empty() ? -1 : connection_; }
    int connection() const { return connection_; }
    WindowSize client_size() const { return client_size_; }
    bool stalled() const { return unsent_.size() > MOST_UNSENT; }

private:
    bool start(const std::string& path, std::string& error);
    bool start_on_connection(int connection, std::string& error);
    bool start_curses(const char* type, std::string& error);
    void use_utf8_locale();

    FILE* output_ = nullptr;
    FILE* input_ = nullptr;
    SCREEN* screen_ = nullptr;
    bool modes_saved_ = false;
    termios saved_modes_{};
    struct sigaction saved_winch_ {};
    std::string saved_locale_;
    Colours colours_ = Colours::None;
    int connection_ = -1; // a client's connection, or -1 on a terminal device
    int drawn_ = -1;      // the end of the pipe curses draws into for a client
    std::string unsent_;
    WindowSize client_size_{SCREEN_ROWS, SCREEN_COLUMNS};
};

std::unique_ptr<Terminal> Terminal::open(const std::string& tty_path, std::string& error)
{
    auto terminal = std::make_unique<Terminal>();
    const std::string path = tty_path.empty() ? CONTROLLING_TERMINAL : tty_path;
    if (!terminal->start(path, error))
        return nullptr;
    return terminal;
}

// Output and input use two opens of the terminal: input is non-blocking so that a key can be
// polled for, output blocks so that curses never loses part of a screen update.
bool Terminal::start(const std::string& path, std::string& error)
{
    output_ = open_terminal_stream(path, O_RDWR, "w");
    if (output_ == nullptr) {
        error = system_error("cannot open the console terminal " + path);
        return false;
    }
    if (!isatty(fileno(output_))) {
        error = path + " is not a terminal";
        return false;
    }
    modes_saved_ = tcgetattr(fileno(output_), &saved_modes_) == 0;
    input_ = open_terminal_stream(path, O_RDONLY | O_NONBLOCK, "r");
    if (input_ == nullptr) {
        error = system_error("cannot open the console terminal " + path);
        return false;
    }
    const char* type = std::getenv("TERM");
    if (type == nullptr || *type == '\0') {
        error = "TERM is not set, so the console terminal's type is unknown";
        return false;
    }
    if (!start_curses(type, error))
        return false;
    struct sigaction on_resize {};
    on_resize.sa_handler = note_window_resized;
    sigemptyset(&on_resize.sa_mask);
    sigaction(SIGWINCH, &on_resize, nullptr);
    return true;
}

std::unique_ptr<Terminal> Terminal::on_connection(int connection, std::string& error)
{
    auto terminal = std::make_unique<Terminal>();
    if (terminal->start_on_connection(connection, error))
        return terminal;
    terminal->connection_ = -1;
    return nullptr;
}

bool Terminal::start_on_connection(int connection, std::string& error)
{
    connection_ = connection;
    int ends[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC) != 0) {
        error = system_error("cannot make the console's pipe");
        return false;
    }
    drawn_ = ends[0];
    fcntl(drawn_, F_SETFL, O_NONBLOCK);
    fcntl(ends[1], F_SETPIPE_SZ, DRAWN_PIPE_ROOM);
    output_ = fdopen(ends[1], "w");
    if (output_ == nullptr)
        ::close(ends[1]);
    const int input = fcntl(connection, F_DUPFD_CLOEXEC, 0);
    input_ = input >= 0 ? fdopen(input, "r") : nullptr;
    if (input_ == nullptr && input >= 0)
        ::close(input);
    if (output_ == nullptr || input_ == nullptr) {
        error = system_error("cannot draw the console for its client");
        return false;
    }
    return start_curses(CLIENT_TERMINAL_TYPE, error);
}

bool Terminal::start_curses(const char* type, std::string& error)
{
    use_utf8_locale();
    sigaction(SIGWINCH, nullptr, &saved_winch_);
    // The size comes from the terminal itself, never from LINES and COLUMNS left by a shell,
    // also when curses takes it again on coming back to the screen after a child program.
    use_tioctl(TRUE);
    // A client's terminal has the size the client reports: a resize of whatever terminal the
    // door itself may have must not make curses ask the pipe for one.
    if (connection_ >= 0)
        signal(SIGWINCH, SIG_IGN);
    screen_ = newterm(type, output_, input_);
    if (screen_ == nullptr) {
        error = std::string("the terminal type '") + type + "' is not in the terminfo database";
        return false;
    }
    set_term(screen_);
    update_size();
    raw();
    noecho();
    nonl();
    typeahead(-1);
    colours_ = start_colours();
    return true;
}

// Code page 437 glyphs reach the terminal as UTF-8, which curses writes only under a UTF-8
// locale; a terminal on Linux speaks UTF-8 even when the environment names no locale.
void Terminal::use_utf8_locale()
{
    saved_locale_ = std::setlocale(LC_CTYPE, nullptr);
    std::setlocale(LC_CTYPE, "");
    if (!locale_is_utf8())
        std::setlocale(LC_CTYPE, UTF8_LOCALE);
}

Terminal::~Terminal()
{
    if (screen_ != nullptr) {
        set_term(screen_);
        if (!isendwin())
            endwin();
        sigaction(SIGWINCH, &saved_winch_, nullptr);
        send();
    }
    if (modes_saved_)
        tcsetattr(fileno(output_), TCSADRAIN, &saved_modes_);
    if (screen_ != nullptr)
        delscreen(screen_);
    if (!saved_locale_.empty())
        std::setlocale(LC_CTYPE, saved_locale_.c_str());
    for (FILE* stream : {input_, output_})
        if (stream != nullptr)
            fclose(stream);
    for (int fd : {drawn_, connection_})
        if (fd >= 0)
            ::close(fd);
}

void Terminal::update_size()
{
    if (connection_ >= 0) {
        resizeterm(client_size_.rows, client_size_.columns);
        return;
    }
    winsize size{};
    if (ioctl(fileno(output_), TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0)
        resizeterm(size.ws_row, size.ws_col);
}

void Terminal::send()
{
    if (connection_ < 0)
        return;
    std::fflush(output_);
    std::array<char, SEND_CHUNK> chunk{};
    for (ssize_t got; (got = ::read(drawn_, chunk.data(), chunk.size())) > 0;)
        unsent_.append(chunk.data(), size_t(got));
    while (!unsent_.empty()) {
        const ssize_t sent = ::send(connection_, unsent_.data(), unsent_.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return;
        unsent_.erase(0, size_t(sent));
    }
}

std::unique_ptr<Console> Console::open(const std::string& tty_path, std::string& error)
{
    std::unique_ptr<Terminal> terminal = Terminal::open(tty_path, error);
    if (!terminal)
        return nullptr;
    std::unique_ptr<Console> console(new Console(std::move(terminal)));
    // Curses writes out every cursor move on its own until it has once come back from an end
    // of its screen; started that way, each screen update is one write to the terminal.
    console->suspend();
    console->resume();
    return console;
}

std::unique_ptr<Console> Console::attach(int connection, bool lent, std::string& error)
{
    std::unique_ptr<Terminal> terminal = Terminal::on_connection(connection, error);
    if (!terminal)
        return nullptr;
    std::unique_ptr<Console> console(new Console(std::move(terminal)));
    console->suspended_ = lent;
    if (!lent)
        console->redraw_all();
    console->send_output();
    return console;
}

Console::Console(std::unique_ptr<Terminal> terminal) : terminal_(std::move(terminal)) {}

Console::~Console() = default;

void Console::present(const ScreenImage& image)
{
    if (image.cells == nullptr)
        return;
    std::copy_n(image.cells, SCREEN_BYTES, wanted_.begin());
    // The BIOS hides the cursor by moving it off the screen as often as by its shape.
    const bool on_screen = image.cursor_column >= 0 && image.cursor_column < SCREEN_COLUMNS &&
                           image.cursor_row >= 0 && image.cursor_row < SCREEN_ROWS;
    wanted_cursor_ = {image.cursor_column, image.cursor_row, image.cursor_visible && on_screen};
    if (suspended_)
        return;
    handle_resize();
    if (!too_small_)
        draw_changes();
    send_output();
}

void Console::bell()
{
    if (!suspended_)
        beep();
    send_output();
}

void Console::suspend()
{
    if (suspended_)
        return;
    def_prog_mode();
    endwin();
    suspended_ = true;
    send_output();
}

void Console::resume()
{
    if (!suspended_)
        return;
    reset_prog_mode();
    suspended_ = false;
    window_resized = 0;
    terminal_->update_size();
    redraw_all();
    send_output();
}

std::optional<uint16_t> Console::read_key()
{
    // While a child program runs, the keys are its own.
    if (suspended_)
        return std::nullopt;
    handle_resize();
    if (std::optional<uint16_t> key = decoder_.take())
        return key;
    decoder_.expire(monotonic_ms());
    read_input();
    if (std::optional<WindowSize> size = decoder_.take_window_size()) {
        terminal_->report_size(*size);
        terminal_->update_size();
        redraw_all();
        send_output();
    }
    return decoder_.take();
}

int Console::input_fd() const
{
    return terminal_->input_fd();
}

std::optional<int> Console::escape_deadline_ms() const
{
    const std::optional<int64_t> deadline = decoder_.deadline_ms();
    if (!deadline)
        return std::nullopt;
    return int(std::max<int64_t>(0, *deadline - monotonic_ms()));
}

int Console::output_fd() const
{
    return terminal_->output_fd();
}

void Console::send_output()
{
    terminal_->send();
}

bool Console::client_stalled() const
{
    return terminal_->stalled();
}

int Console::client_connection() const
{
    return terminal_->connection();
}

WindowSize Console::client_size() const
{
    return terminal_->client_size();
}

void Console::report_client_size(WindowSize size)
{
    terminal_->report_size(size);
}

void Console::handle_resize()
{
    if (window_resized == 0)
        return;
    window_resized = 0;
    terminal_->update_size();
    redraw_all();
}

void Console::redraw_all()
{
    shown_valid_ = false;
    shown_cursor_.reset();
    too_small_ = LINES < SCREEN_ROWS || COLS < SCREEN_COLUMNS;
    clearok(curscr, TRUE);
    erase();
    if (too_small_)
        show_too_small();
    else
        draw_changes();
}

void Console::draw_changes()
{
    bool changed = false;
    for (int index = 0; index < CELL_COUNT; ++index) {
        const int offset = index * CELL_BYTES;
        if (!shown_valid_ || shown_[offset] != wanted_[offset] ||
            shown_[offset + 1] != wanted_[offset + 1]) {
            draw_cell(index);
            changed = true;
        }
    }
    shown_ = wanted_;
    shown_valid_ = true;
    if (changed || shown_cursor_ != wanted_cursor_) {
        place_cursor();
        refresh();
    }
}

void Console::draw_cell(int index)
{
    const uint8_t character = wanted_[index * CELL_BYTES];
    const CellStyle style = style_of(wanted_[index * CELL_BYTES + 1], terminal_->colours());
    const wchar_t text[] = {wchar_t(cp437_glyph(character)), L'\0'};
    cchar_t cell{};
    setcchar(&cell, text, style.attributes, style.pair, nullptr);
    mvadd_wch(index / SCREEN_COLUMNS, index % SCREEN_COLUMNS, &cell);
}

void Console::place_cursor()
{
    if (!shown_cursor_ || shown_cursor_->visible != wanted_cursor_.visible)
        curs_set(wanted_cursor_.visible ? 1 : 0);
    if (wanted_cursor_.visible)
        move(wanted_cursor_.row, wanted_cursor_.column);
    shown_cursor_ = wanted_cursor_;
}

void Console::show_too_small()
{
    const std::string message =
        "The sysop console needs a terminal of at least 80x25; this one is " +
        std::to_string(COLS) + "x" + std::to_string(LINES) + ". Enlarge it to see the door.";
    const std::vector<std::string> lines = wrap_words(message, size_t(COLS));
    const int top = std::max(0, (LINES - int(lines.size())) / 2);
    for (size_t i = 0; i < lines.size(); ++i) {
        const int left = std::max(0, (COLS - int(lines[i].size())) / 2);
        mvaddnstr(top + int(i), left, lines[i].c_str(), COLS);
    }
    curs_set(0);
    refresh();
}

void Console::read_input()
{
    std::array<uint8_t, READ_CHUNK> buffer{};
    const ssize_t count = ::read(input_fd(), buffer.data(), buffer.size());
    const int64_t now = monotonic_ms();
    for (ssize_t i = 0; i < count; ++i)
        decoder_.feed(buffer[size_t(i)], now);
}

} // namespace vpc::host
