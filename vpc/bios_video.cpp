// INT 10h for text modes, and the hand-over of the displayed page to the console. The mode,
// cursor positions, cursor shape and active page live in the BIOS data area as on a PC. The
// console is given the page whenever its cells or the cursor changed, at most every few
// milliseconds, from the keyboard checks and the idle wait.

#include "vpc/bios_video.h"

#include "vpc/boot.h"
#include "vpc/cpu.h"
#include "vpc/dos_memory.h"

#include <array>
#include <cstring>

namespace vpc {

namespace {

constexpr uint16_t BIOS_SEGMENT = 0x0040;
constexpr uint16_t BIOS_VIDEO_MODE = 0x0049;       // byte
constexpr uint16_t BIOS_COLUMNS = 0x004A;          // word
constexpr uint16_t BIOS_PAGE_SIZE = 0x004C;        // word
constexpr uint16_t BIOS_PAGE_START = 0x004E;       // word
constexpr uint16_t BIOS_CURSOR_POSITIONS = 0x0050; // 8 words: column low, row high
constexpr uint16_t BIOS_CURSOR_SHAPE = 0x0060;     // word: end line low, start line high
constexpr uint16_t BIOS_ACTIVE_PAGE = 0x0062;      // byte
constexpr uint16_t DEFAULT_COLOUR_SHAPE = 0x0607;
constexpr uint16_t DEFAULT_MONO_SHAPE = 0x0B0C;
constexpr uint8_t MODE_MONO_TEXT = 7;
constexpr uint8_t MODE_COLOUR_TEXT = 3;
constexpr int64_t PRESENT_INTERVAL_MS = 10;
constexpr size_t SCREEN_BYTES = SCREEN_COLUMNS * SCREEN_ROWS * 2;

std::array<uint8_t, SCREEN_BYTES> presented{};
host::ScreenImage presented_cursor;
int64_t last_present_ms = 0;
bool presented_once = false;

uint8_t mode()
{
    return *far_pointer(BIOS_SEGMENT, BIOS_VIDEO_MODE);
}
uint8_t active_page()
{
    return *far_pointer(BIOS_SEGMENT, BIOS_ACTIVE_PAGE);
}

uint16_t text_segment()
{
    return (mode() & 0x7F) == MODE_MONO_TEXT ? MONO_TEXT_SEGMENT : COLOUR_TEXT_SEGMENT;
}

void clear_pages()
{
    for (int i = 0; i < 8 * PAGE_BYTES; i += 2) {
        *far_pointer(text_segment(), uint16_t(i)) = ' ';
        *far_pointer(text_segment(), uint16_t(i + 1)) = 0x07;
    }
}

void set_mode(uint8_t new_mode)
{
    uint8_t text_mode = (new_mode & 0x7F) == MODE_MONO_TEXT ? MODE_MONO_TEXT : MODE_COLOUR_TEXT;
    *far_pointer(BIOS_SEGMENT, BIOS_VIDEO_MODE) = text_mode;
    poke_word(BIOS_SEGMENT, BIOS_COLUMNS, SCREEN_COLUMNS);
    poke_word(BIOS_SEGMENT, BIOS_PAGE_SIZE, PAGE_BYTES);
    poke_word(BIOS_SEGMENT, BIOS_PAGE_START, 0);
    *far_pointer(BIOS_SEGMENT, BIOS_ACTIVE_PAGE) = 0;
    for (int page = 0; page < 8; ++page)
        poke_word(BIOS_SEGMENT, BIOS_CURSOR_POSITIONS + 2 * page, 0);
    poke_word(BIOS_SEGMENT, BIOS_CURSOR_SHAPE,
              text_mode == MODE_MONO_TEXT ? DEFAULT_MONO_SHAPE : DEFAULT_COLOUR_SHAPE);
    if (!(new_mode & 0x80)) // bit 7 asks the BIOS to keep the screen's contents
        clear_pages();
}

void get_cursor(Regs& r)
{
    uint8_t page = (r.bx >> 8) & 7;
    r.dx = peek_word(BIOS_SEGMENT, BIOS_CURSOR_POSITIONS + 2 * page);
    r.cx = peek_word(BIOS_SEGMENT, BIOS_CURSOR_SHAPE);
}

void set_cursor(Regs& r)
{
    uint8_t page = (r.bx >> 8) & 7;
    poke_word(BIOS_SEGMENT, BIOS_CURSOR_POSITIONS + 2 * page, r.dx);
}

void get_mode(Regs& r)
{
    r.set_al(mode());
    r.set_ah(SCREEN_COLUMNS);
    r.bx = uint16_t((r.bx & 0x00FF) | (active_page() << 8));
}

} // namespace

void video_boot(const Settings& settings)
{
    set_mode(uint8_t(settings.video_mode));
    presented.fill(0);
    presented_once = false;
    last_present_ms = 0;
}

void video_service(Regs& r)
{
    switch (r.ah()) {
    case 0x00:
        set_mode(r.al());
        break;
    case 0x01:
        poke_word(BIOS_SEGMENT, BIOS_CURSOR_SHAPE, r.cx);
        break;
    case 0x02:
        set_cursor(r);
        break;
    case 0x03:
        get_cursor(r);
        break;
    case 0x0F:
        get_mode(r);
        break;
    default:
        break;
    }
}

void video_redraw()
{
    presented_once = false;
}

void video_present()
{
    int64_t now = the_host().now_ms();
    if (presented_once && now - last_present_ms < PRESENT_INTERVAL_MS)
        return;
    uint16_t segment = runs_under(MultitaskerKind::DesqView)
                           ? DESQVIEW_SHADOW_SEGMENT
                           : uint16_t(text_segment() + active_page() * (PAGE_BYTES / 16));
    const uint8_t* cells = far_pointer(segment, 0);
    uint16_t position = peek_word(BIOS_SEGMENT, BIOS_CURSOR_POSITIONS + 2 * active_page());
    uint16_t shape = peek_word(BIOS_SEGMENT, BIOS_CURSOR_SHAPE);
    host::ScreenImage image{presented.data(), position & 0xFF, position >> 8,
                            !((shape >> 8) & CURSOR_HIDDEN_BIT)};
    bool same = presented_once && std::memcmp(presented.data(), cells, SCREEN_BYTES) == 0 &&
                image.cursor_column == presented_cursor.cursor_column &&
                image.cursor_row == presented_cursor.cursor_row &&
                image.cursor_visible == presented_cursor.cursor_visible;
    if (same)
        return;
    std::memcpy(presented.data(), cells, SCREEN_BYTES);
    presented_cursor = image;
    presented_once = true;
    last_present_ms = now;
    the_host().console_present(image);
}

} // namespace vpc
