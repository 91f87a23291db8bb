// A small program the console tests run inside tmux. It opens the console on its terminal,
// shows a scene of box drawing, shades, accented letters, colours and the cursor, and writes
// every key it decodes to a log file as four hex digits. Key 's' runs the child command with
// the console suspended, key 'q' closes the console and ends the program.
#include "vpc/host/console.h"

#include <poll.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using vpc::host::Console;
using vpc::host::SCREEN_BYTES;
using vpc::host::SCREEN_COLUMNS;

constexpr uint16_t KEY_Q = 0x1071;
constexpr uint16_t KEY_S = 0x1F73;
constexpr int KEY_ROW = 8;
constexpr int KEY_COLUMN = 11;

class Scene {
public:
    Scene()
    {
        for (size_t i = 0; i < cells_.size(); i += 2) {
            cells_[i] = ' ';
            cells_[i + 1] = 0x07;
        }
        put(0, 0, "\xC9\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xBB", 0x1E);
        put(1, 0, "\xBA \xB0\xB1\xB2 \x82t\x82 \xBA", 0x1E);
        put(2, 0, "\xC8\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xBC", 0x1E);
        put(4, 0, "BRIGHT", 0x0E);
        put(4, 10, "RED", 0x04);
        put(4, 20, "BLINK", 0x8F);
        put(24, 70, "BOTTOM END", 0x70);
        put(KEY_ROW, 0, "Last key: ----", 0x07);
    }

    void put(int row, int column, const std::string& text, uint8_t attribute)
    {
        for (size_t i = 0; i < text.size(); ++i) {
            const size_t offset = (static_cast<size_t>(row) * SCREEN_COLUMNS + column + i) * 2;
            cells_[offset] = static_cast<uint8_t>(text[i]);
            cells_[offset + 1] = attribute;
        }
    }

    vpc::host::ScreenImage image() const { return {cells_.data(), KEY_COLUMN + 4, KEY_ROW, true}; }

private:
    std::array<uint8_t, SCREEN_BYTES> cells_{};
};

void log_line(FILE* log, const std::string& line)
{
    std::fprintf(log, "%s\n", line.c_str());
    std::fflush(log);
}

std::string hex(uint16_t key)
{
    std::array<char, 8> text{};
    std::snprintf(text.data(), text.size(), "%04X", key);
    return text.data();
}

void wait_for_key(const Console& console)
{
    pollfd input{console.input_fd(), POLLIN, 0};
    poll(&input, 1, console.escape_deadline_ms().value_or(-1));
}

// Returns false once the sysop asked to quit.
bool handle_key(Console& console, Scene& scene, uint16_t key, FILE* log, const char* child)
{
    log_line(log, hex(key));
    if (key == KEY_Q) {
        return false;
    }
    if (key == KEY_S && child != nullptr) {
        console.suspend();
        const int status = std::system(child);
        console.resume();
        log_line(log, "resumed " + std::to_string(status));
    }
    scene.put(KEY_ROW, KEY_COLUMN - 1, hex(key), 0x0A);
    console.present(scene.image());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: console_probe LOG_FILE [CHILD_COMMAND]\n");
        return 2;
    }
    FILE* log = std::fopen(argv[1], "w");
    if (log == nullptr) {
        std::perror(argv[1]);
        return 2;
    }
    const char* child = argc > 2 ? argv[2] : nullptr;
    std::string error;
    std::unique_ptr<Console> console = Console::open("", error);
    if (!console) {
        log_line(log, "error: " + error);
        return 1;
    }
    Scene scene;
    console->present(scene.image());
    log_line(log, "ready");
    bool running = true;
    while (running) {
        wait_for_key(*console);
        while (running) {
            const std::optional<uint16_t> key = console->read_key();
            if (!key) {
                break;
            }
            running = handle_key(*console, scene, *key, log, child);
        }
    }
    console.reset();
    log_line(log, "closed");
    std::fclose(log);
    return 0;
}
