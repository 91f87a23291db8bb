// INT 10h for the text modes, and the hand-over of the displayed page to the console. The mode,
// the page, the cursor positions and the cursor shape live in the BIOS data area as on a PC, so
// a program that reads 0040:0049..0062 sees what the BIOS calls report. The console is given
// the page whenever its cells or the cursor changed, at most every few milliseconds, from the
// keyboard checks and the idle wait. Modes other than the 80-column text modes are accepted
// and reported back, but there is nothing of them to draw: the console shows a blank screen.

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
constexpr uint16_t BIOS_PAGE_SIZE = 0x004C;        // word: bytes of one page
constexpr uint16_t BIOS_PAGE_START = 0x004E;       // word: offset of the displayed page
constexpr uint16_t BIOS_CURSOR_POSITIONS = 0x0050; // 8 words: column low, row high
constexpr uint16_t BIOS_CURSOR_SHAPE = 0x0060;     // word: end line low, start line high
constexpr uint16_t BIOS_ACTIVE_PAGE = 0x0062;      // byte
constexpr uint16_t BIOS_VIDEO_OPTIONS = 0x0087;    // byte: bit 7 = last mode set kept memory
constexpr uint8_t MODE_KEEP_MEMORY = 0x80;         // AL bit 7 of function 00h
constexpr uint8_t MODE_NUMBER = 0x7F;
constexpr uint16_t DEFAULT_COLOUR_SHAPE = 0x0607;
constexpr uint16_t DEFAULT_MONO_SHAPE = 0x0B0C;
constexpr uint8_t MODE_BW80 = 2;
constexpr uint8_t MODE_CO80 = 3;
constexpr uint8_t MODE_MONO_TEXT = 7;
constexpr uint8_t BLANK = ' ';
constexpr uint8_t LIGHT_GREY = 0x07;
constexpr int64_t PRESENT_INTERVAL_MS = 10;
constexpr size_t SCREEN_BYTES = SCREEN_COLUMNS * SCREEN_ROWS * 2;

// The 40-column modes, text and graphics; every other mode has 80 columns.
constexpr uint8_t FORTY_COLUMN_MODES[] = {0x00, 0x01, 0x04, 0x05, 0x0D, 0x13};

std::array<uint8_t, SCREEN_BYTES> presented{};
std::array<uint8_t, SCREEN_BYTES> blank_screen{};
host::ScreenImage presented_cursor;
int64_t last_present_ms = 0;
bool presented_once = false;
bool shadow_in_use = false;

uint8_t mode()
{
    return *far_pointer(BIOS_SEGMENT, BIOS_VIDEO_MODE);
}

uint8_t active_page()
{
    return *far_pointer(BIOS_SEGMENT, BIOS_ACTIVE_PAGE);
}

bool drawable_text_mode(uint8_t number)
{
    return number == MODE_BW80 || number == MODE_CO80 || number == MODE_MONO_TEXT;
}

uint8_t columns_of(uint8_t number)
{
    for (uint8_t forty : FORTY_COLUMN_MODES)
        if (number == forty)
            return 40;
    return SCREEN_COLUMNS;
}

uint16_t text_segment()
{
    return mode() == MODE_MONO_TEXT ? MONO_TEXT_SEGMENT : COLOUR_TEXT_SEGMENT;
}

void fill_blank(uint8_t* cells, size_t bytes)
{
    for (size_t i = 0; i < bytes; i += 2) {
        cells[i] = BLANK;
        cells[i + 1] = LIGHT_GREY;
    }
}

uint16_t cursor_word(uint8_t page)
{
    return uint16_t(BIOS_CURSOR_POSITIONS + 2 * (page % VIDEO_PAGES));
}

// INT 10h AH=00h. AL bit 7 keeps video memory as it is.
void set_mode(uint8_t requested)
{
    uint8_t number = requested & MODE_NUMBER;
    uint16_t page_size = columns_of(number) == SCREEN_COLUMNS ? PAGE_BYTES : PAGE_BYTES / 2;
    *far_pointer(BIOS_SEGMENT, BIOS_VIDEO_MODE) = number;
    *far_pointer(BIOS_SEGMENT, BIOS_VIDEO_OPTIONS) = requested & MODE_KEEP_MEMORY;
    poke_word(BIOS_SEGMENT, BIOS_COLUMNS, columns_of(number));
    poke_word(BIOS_SEGMENT, BIOS_PAGE_SIZE, page_size);
    poke_word(BIOS_SEGMENT, BIOS_PAGE_START, 0);
    *far_pointer(BIOS_SEGMENT, BIOS_ACTIVE_PAGE) = 0;
    for (uint8_t page = 0; page < VIDEO_PAGES; ++page)
        poke_word(BIOS_SEGMENT, cursor_word(page), 0);
    poke_word(BIOS_SEGMENT, BIOS_CURSOR_SHAPE,
              number == MODE_MONO_TEXT ? DEFAULT_MONO_SHAPE : DEFAULT_COLOUR_SHAPE);
    if (!(requested & MODE_KEEP_MEMORY) && drawable_text_mode(number))
        fill_blank(far_pointer(text_segment(), 0), VIDEO_PAGES * PAGE_BYTES);
}

// INT 10h AH=01h: CH start line (bit 5 hides the cursor), CL end line.
void set_cursor_shape(Regs& r)
{
    poke_word(BIOS_SEGMENT, BIOS_CURSOR_SHAPE, r.cx);
}

// INT 10h AH=02h: DH row, DL column for page BH.
void set_cursor(Regs& r)
{
    poke_word(BIOS_SEGMENT, cursor_word(r.bx >> 8), r.dx);
}

// INT 10h AH=03h: position of page BH in DX, the shape in CX.
void get_cursor(Regs& r)
{
    r.dx = peek_word(BIOS_SEGMENT, cursor_word(r.bx >> 8));
    r.cx = peek_word(BIOS_SEGMENT, BIOS_CURSOR_SHAPE);
}

// INT 10h AH=05h: AL the page to display.
void select_page(Regs& r)
{
    if (r.al() >= VIDEO_PAGES)
        return;
    *far_pointer(BIOS_SEGMENT, BIOS_ACTIVE_PAGE) = r.al();
    poke_word(BIOS_SEGMENT, BIOS_PAGE_START,
              uint16_t(r.al() * peek_word(BIOS_SEGMENT, BIOS_PAGE_SIZE)));
}

// INT 10h AH=0Fh: AL the mode, AH the columns, BH the active page.
void get_mode(Regs& r)
{
    r.set_al(mode() | (*far_pointer(BIOS_SEGMENT, BIOS_VIDEO_OPTIONS) & MODE_KEEP_MEMORY));
    r.set_ah(uint8_t(peek_word(BIOS_SEGMENT, BIOS_COLUMNS)));
    r.bx = uint16_t((r.bx & 0x00FF) | (active_page() << 8));
}

bool same_as_presented(const uint8_t* cells, const host::ScreenImage& image)
{
    return presented_once && std::memcmp(presented.data(), cells, SCREEN_BYTES) == 0 &&
           image.cursor_column == presented_cursor.cursor_column &&
           image.cursor_row == presented_cursor.cursor_row &&
           image.cursor_visible == presented_cursor.cursor_visible;
}

} // namespace

void video_boot(const Settings& settings)
{
    set_mode(uint8_t(settings.video_mode));
    fill_blank(blank_screen.data(), blank_screen.size());
    presented.fill(0);
    presented_once = false;
    shadow_in_use = false;
    last_present_ms = 0;
}

void video_service(Regs& r)
{
    switch (r.ah()) {
    case 0x00:
        set_mode(r.al());
        break;
    case 0x01:
        set_cursor_shape(r);
        break;
    case 0x02:
        set_cursor(r);
        break;
    case 0x03:
        get_cursor(r);
        break;
    case 0x05:
        select_page(r);
        break;
    case 0x0F:
        get_mode(r);
        break;
    default:
        break;
    }
}

// The shadow starts as a copy of what the window showed when the program asked for it.
void video_use_shadow()
{
    power_on();
    if (shadow_in_use)
        return;
    std::memcpy(far_pointer(DESQVIEW_SHADOW_SEGMENT, 0), video_displayed(), SCREEN_BYTES);
    shadow_in_use = true;
}

const uint8_t* video_displayed()
{
    power_on();
    if (shadow_in_use)
        return far_pointer(DESQVIEW_SHADOW_SEGMENT, 0);
    if (!drawable_text_mode(mode()))
        return blank_screen.data();
    return far_pointer(text_segment(), peek_word(BIOS_SEGMENT, BIOS_PAGE_START));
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
    const uint8_t* cells = video_displayed();
    uint16_t position = peek_word(BIOS_SEGMENT, cursor_word(active_page()));
    uint16_t shape = peek_word(BIOS_SEGMENT, BIOS_CURSOR_SHAPE);
    host::ScreenImage image{presented.data(), position & 0xFF, position >> 8,
                            !((shape >> 8) & CURSOR_HIDDEN_BIT)};
    if (same_as_presented(cells, image))
        return;
    std::memcpy(presented.data(), cells, SCREEN_BYTES);
    presented_cursor = image;
    presented_once = true;
    last_present_ms = now;
    the_host().console_present(image);
}

} // namespace vpc
