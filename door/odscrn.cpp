// The local screen. Everything the door shows the sysop is written straight into text video
// memory, a cell at a time, inside one current window; the BIOS (INT 10h) is asked only for the
// mode, the active page, the cursor position and the cursor shape. Under DESQview the door
// writes the buffer the multitasker hands out instead of the adapter's memory.

#include "door/internal.h"

#include "vpc/cpu.h"
#include "vpc/dos_memory.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

uint8_t* phys_buffer = nullptr;
uint16_t phys_seg = 0;
uint8_t phys_page = 0;
uint8_t phys_winleft = 0, phys_wintop = 0, phys_winright = 79, phys_winbottom = 24;
uint8_t phys_curx = 0, phys_cury = 0;
uint8_t phys_attrib = 7;
uint8_t phys_scroll = 1;
uint8_t phys_curon = 0;

namespace {

constexpr uint8_t VIDEO_SET_MODE = 0x00;
constexpr uint8_t VIDEO_SET_SHAPE = 0x01;
constexpr uint8_t VIDEO_SET_CURSOR = 0x02;
constexpr uint8_t VIDEO_GET_CURSOR = 0x03;
constexpr uint8_t VIDEO_GET_MODE = 0x0F;
constexpr uint8_t DOS_CHARACTER_OUTPUT = 0x02;
constexpr uint16_t DESQVIEW_GET_BUFFER = 0x2B02;
constexpr uint16_t DESQVIEW_CX = 0x4445; // "DE"
constexpr uint16_t DESQVIEW_DX = 0x5351; // "SQ"
constexpr uint16_t DESQVIEW_ANSWER = 0x1950;

constexpr uint8_t MODE_NUMBER = 0x7F;
constexpr uint8_t MODE_BW80 = 2;
constexpr uint8_t MODE_CO80 = 3;
constexpr uint8_t MODE_MONO = 7;
constexpr uint8_t MODE_MONO_ALTERNATE = 0x21;
constexpr uint16_t COLOUR_SEGMENT = 0xB800;
constexpr uint16_t MONO_SEGMENT = 0xB000;
constexpr uint16_t BIOS_SEGMENT = 0x0040;
constexpr uint16_t BIOS_PAGE_START = 0x004E; // offset of the displayed page in video memory

constexpr int ROW_BYTES = SCREEN_WIDTH * 2;
constexpr uint8_t SHAPE_START_LINE = 0x1F;
constexpr uint8_t SHAPE_HIDDEN = 0x20;
constexpr uint8_t PARK_ROW = 25;    // 0-based: just below the last row
constexpr uint8_t PARK_COLUMN = 80; // 0-based: just right of the last column

constexpr uint8_t BEL = 7, BS = 8, LF = 10, CR = 13;
constexpr uint8_t BLANK = ' ';
constexpr int LINE_BUFFER_SIZE = 81;

// The box frame: single lines across, double lines down.
constexpr uint8_t FRAME_TOP_LEFT = 0xD6, FRAME_TOP_RIGHT = 0xB7;
constexpr uint8_t FRAME_BOTTOM_LEFT = 0xD3, FRAME_BOTTOM_RIGHT = 0xBD;
constexpr uint8_t FRAME_ACROSS = 0xC4, FRAME_DOWN = 0xBA;

char box_line[LINE_BUFFER_SIZE];

int window_width()
{
    return phys_winright - phys_winleft + 1;
}

int window_height()
{
    return phys_winbottom - phys_wintop + 1;
}

uint8_t* cell(int column, int row)
{
    return phys_buffer + row * ROW_BYTES + column * 2;
}

void put_cell(int column, int row, uint8_t character)
{
    cell(column, row)[0] = character;
    cell(column, row)[1] = phys_attrib;
}

uint8_t clamp(int value, int low, int high)
{
    return uint8_t(value < low ? low : value > high ? high : value);
}

bool in_range(int position, int limit)
{
    return position >= 1 && position <= limit;
}

vpc::Regs video_call(uint8_t function, uint8_t al = 0)
{
    vpc::Regs r;
    r.ax = uint16_t((function << 8) | al);
    r.bx = uint16_t(phys_page << 8);
    return r;
}

uint8_t bios_mode()
{
    vpc::Regs r = video_call(VIDEO_GET_MODE);
    vpc::int86(vpc::VIDEO_INTERRUPT, r);
    return r.al();
}

void bios_set_mode(uint8_t mode)
{
    vpc::Regs r = video_call(VIDEO_SET_MODE, mode);
    vpc::int86(vpc::VIDEO_INTERRUPT, r);
}

void bios_place_cursor(uint8_t column, uint8_t row)
{
    vpc::Regs r = video_call(VIDEO_SET_CURSOR);
    r.dx = uint16_t((row << 8) | column);
    vpc::int86(vpc::VIDEO_INTERRUPT, r);
}

void sound_bell()
{
    vpc::Regs r;
    r.ax = uint16_t(DOS_CHARACTER_OUTPUT << 8);
    r.dx = BEL;
    vpc::int86(vpc::DOS_INTERRUPT, r);
}

void clamp_cursor()
{
    phys_curx = clamp(phys_curx, 0, window_width() - 1);
    phys_cury = clamp(phys_cury, 0, window_height() - 1);
}

// One row down; at the bottom row the window scrolls when scrolling is on.
void next_row(uint8_t& y)
{
    if (y + 1 < window_height())
        ++y;
    else if (phys_scroll)
        phys_scroll_primitive();
}

// Writes one character at window position (x, y) and moves the position on, with the control
// characters of a teletype: bell, backspace, line feed and carriage return.
void write_char(uint8_t c, uint8_t& x, uint8_t& y)
{
    switch (c) {
    case BEL:
        sound_bell();
        break;
    case BS:
        if (x > 0)
            --x;
        break;
    case LF:
        next_row(y);
        break;
    case CR:
        x = 0;
        break;
    default:
        put_cell(phys_winleft + x, phys_wintop + y, c);
        if (++x >= window_width()) {
            x = 0;
            next_row(y);
        }
        break;
    }
}

// Copies a rectangle of the screen between video memory and a block, row by row. Cells that
// would lie off the 80x25 screen are skipped, so a careless rectangle never reaches memory
// outside the displayed page; the block keeps its full layout either way.
void copy_rectangle(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, uint8_t* block,
                    bool to_screen)
{
    int first_column = phys_winleft + left - 1, first_row = phys_wintop + top - 1;
    int columns = right - left + 1, rows = bottom - top + 1;
    // The part of each row that lies on the screen is one run of cells in video memory.
    int from = first_column < 0 ? -first_column : 0;
    int to = first_column + columns > SCREEN_WIDTH ? SCREEN_WIDTH - first_column : columns;
    for (int row = 0; row < rows && from < to; ++row) {
        int y = first_row + row;
        if (y < 0 || y >= SCREEN_HEIGHT)
            continue;
        uint8_t* saved = block + (row * columns + from) * 2;
        uint8_t* shown = cell(first_column + from, y);
        size_t bytes = size_t(to - from) * 2;
        if (to_screen)
            std::memcpy(shown, saved, bytes);
        else
            std::memcpy(saved, shown, bytes);
    }
}

// Works out which buffer to write: the adapter's text memory for the mode, the displayed page
// in it, or DESQview's buffer. Returns TRUE when the screen is left for the door to clear.
int choose_buffer()
{
    int door_clears = TRUE;
    phys_seg = COLOUR_SEGMENT;
    switch (bios_mode() & MODE_NUMBER) {
    case MODE_BW80:
    case MODE_CO80:
        break;
    case MODE_MONO:
        phys_seg = MONO_SEGMENT;
        break;
    case MODE_MONO_ALTERNATE:
        phys_seg = MONO_SEGMENT;
        bios_set_mode(MODE_MONO);
        door_clears = FALSE;
        break;
    default:
        bios_set_mode(MODE_CO80);
        door_clears = FALSE;
        break;
    }
    vpc::Regs r = video_call(VIDEO_GET_MODE);
    vpc::int86(vpc::VIDEO_INTERRUPT, r);
    phys_page = uint8_t(r.bx >> 8);
    // The BIOS keeps the offset of the displayed page, whatever the adapter's page size.
    phys_seg = uint16_t(phys_seg + vpc::peek_word(BIOS_SEGMENT, BIOS_PAGE_START) / 16);
    return door_clears;
}

// INT 21h AX=2B02h: DESQview's video-buffer request, signed "DESQ" in CX and DX.
void use_desqview_buffer()
{
    if (_multitasker != MULTITASKER_DESQVIEW)
        return;
    vpc::Regs r;
    r.ax = DESQVIEW_GET_BUFFER;
    r.cx = DESQVIEW_CX;
    r.dx = DESQVIEW_DX;
    vpc::int86(vpc::DOS_INTERRUPT, r);
    if (r.bx == DESQVIEW_ANSWER)
        phys_seg = r.dx;
}

void draw_edge(uint8_t left, uint8_t row, uint8_t first, int across, uint8_t last)
{
    phys_gotoxy(left, row);
    phys_putch(first);
    for (int i = 0; i < across; ++i)
        phys_putch(FRAME_ACROSS);
    phys_putch(last);
}

void draw_title_edge(uint8_t left, uint8_t top, int inner, const char* title, uint8_t frame_attr,
                     uint8_t title_attr)
{
    char shown[LINE_BUFFER_SIZE];
    std::snprintf(shown, sizeof shown, "%.*s", inner, title);
    int length = int(std::strlen(shown));
    int pad_left = (inner - length) / 2, pad_right = inner - length - pad_left;
    phys_gotoxy(left, top);
    phys_putch(FRAME_TOP_LEFT);
    for (int i = 0; i < pad_left; ++i)
        phys_putch(FRAME_ACROSS);
    phys_setattrib(title_attr);
    phys_cputs(shown);
    phys_setattrib(frame_attr);
    for (int i = 0; i < pad_right; ++i)
        phys_putch(FRAME_ACROSS);
    phys_putch(FRAME_TOP_RIGHT);
}

} // namespace

void phys_init(void)
{
    int door_clears = choose_buffer();
    use_desqview_buffer();
    phys_buffer = vpc::far_pointer(phys_seg, 0);
    phys_winleft = 0;
    phys_wintop = 0;
    phys_winright = SCREEN_WIDTH - 1;
    phys_winbottom = SCREEN_HEIGHT - 1;
    phys_attrib = 7;
    phys_scroll = 1;
    clamp_cursor();
    if (door_clears)
        phys_clrscr();
    phys_curon = 0;
    phys_cursor(1);
}

// Positions are kept on the screen and in order, so that no later write can leave it.
void phys_window(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom)
{
    phys_winleft = clamp(left - 1, 0, SCREEN_WIDTH - 1);
    phys_wintop = clamp(top - 1, 0, SCREEN_HEIGHT - 1);
    phys_winright = clamp(right - 1, phys_winleft, SCREEN_WIDTH - 1);
    phys_winbottom = clamp(bottom - 1, phys_wintop, SCREEN_HEIGHT - 1);
    clamp_cursor();
    phys_update_cursor();
}

void phys_gotoxy(uint8_t x, uint8_t y)
{
    phys_curx = clamp(x - 1, 0, window_width() - 1);
    phys_cury = clamp(y - 1, 0, window_height() - 1);
    phys_update_cursor();
}

void phys_setattrib(uint8_t attrib)
{
    phys_attrib = attrib;
}

void phys_setscroll(uint8_t flag)
{
    phys_scroll = flag;
}

// Bit 5 of the start line hides the cursor; a hidden cursor is also parked off the screen,
// where an adapter that ignores the bit does not show it either.
void phys_cursor(uint8_t on)
{
    if (on == phys_curon)
        return;
    phys_curon = on;
    vpc::Regs shape = video_call(VIDEO_GET_CURSOR);
    vpc::int86(vpc::VIDEO_INTERRUPT, shape);
    uint8_t start = uint8_t((shape.cx >> 8) & SHAPE_START_LINE);
    if (!on)
        start |= SHAPE_HIDDEN;
    vpc::Regs r = video_call(VIDEO_SET_SHAPE, bios_mode());
    r.cx = uint16_t((start << 8) | (shape.cx & 0xFF));
    vpc::int86(vpc::VIDEO_INTERRUPT, r);
    if (on)
        phys_update_cursor();
    else
        bios_place_cursor(PARK_COLUMN, PARK_ROW);
}

void phys_gettextinfo(uint8_t* info)
{
    info[0] = uint8_t(phys_winleft + 1);
    info[1] = uint8_t(phys_wintop + 1);
    info[2] = uint8_t(phys_winright + 1);
    info[3] = uint8_t(phys_winbottom + 1);
    info[4] = phys_attrib;
    info[5] = uint8_t(phys_curx + 1);
    info[6] = uint8_t(phys_cury + 1);
}

void phys_putch(uint8_t c)
{
    phys_getcursor();
    clamp_cursor();
    write_char(c, phys_curx, phys_cury);
    phys_update_cursor();
}

int phys_cputs(const char* s)
{
    phys_getcursor();
    clamp_cursor();
    uint8_t x = phys_curx, y = phys_cury;
    while (*s)
        write_char(uint8_t(*s++), x, y);
    phys_curx = x;
    phys_cury = y;
    phys_update_cursor();
    return 0;
}

// A longer text is cut at the 80 characters the buffer holds; the answer is what was shown.
int phys_cprintf(const char* format, ...)
{
    char buffer[LINE_BUFFER_SIZE];
    va_list arguments;
    va_start(arguments, format);
    int length = std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    if (length < 0)
        buffer[0] = 0;
    phys_cputs(buffer);
    return int(std::strlen(buffer));
}

void phys_clrscr(void)
{
    for (int row = phys_wintop; row <= phys_winbottom; ++row)
        for (int column = phys_winleft; column <= phys_winright; ++column)
            put_cell(column, row, BLANK);
    phys_curx = 0;
    phys_cury = 0;
    phys_update_cursor();
}

int phys_gettext(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, void* buffer)
{
    copy_rectangle(left, top, right, bottom, static_cast<uint8_t*>(buffer), false);
    return 1;
}

int phys_puttext(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, const void* buffer)
{
    copy_rectangle(left, top, right, bottom, static_cast<uint8_t*>(const_cast<void*>(buffer)),
                   true);
    return 1;
}

// The move goes through a block of its own, so source and destination may overlap.
int phys_movetext(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, uint8_t destleft,
                  uint8_t desttop)
{
    int width = window_width(), height = window_height();
    bool inside = in_range(left, width) && in_range(right, width) && in_range(destleft, width) &&
                  in_range(top, height) && in_range(bottom, height) && in_range(desttop, height);
    if (!inside || right < left || bottom < top)
        return 0;
    void* block = vpc::farmalloc((right - left + 1UL) * (bottom - top + 1UL) * 2);
    if (!block)
        return 0;
    phys_gettext(left, top, right, bottom, block);
    phys_puttext(destleft, desttop, uint8_t(destleft + right - left),
                 uint8_t(desttop + bottom - top), block);
    vpc::farfree(block);
    return 1;
}

// A box is at most the screen's 80 columns wide and at least its two corners; the title is cut
// to the width inside the frame.
void* phys_createwin(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, uint8_t frame_attr,
                     const char* title, uint8_t title_attr)
{
    int inner = right - left - 1;
    if (inner < 0 || inner > LINE_BUFFER_SIZE - 3 || bottom < top)
        return nullptr;
    void* saved = vpc::farmalloc((right - left + 1UL) * (bottom - top + 1UL) * 2);
    if (!saved)
        return nullptr;
    phys_gettext(left, top, right, bottom, saved);
    phys_setattrib(frame_attr);
    draw_title_edge(left, top, inner, title, frame_attr, title_attr);
    box_line[0] = char(FRAME_DOWN);
    std::memset(box_line + 1, BLANK, size_t(inner));
    box_line[inner + 1] = char(FRAME_DOWN);
    box_line[inner + 2] = 0;
    for (int row = top + 1; row < bottom; ++row) {
        phys_gotoxy(left, uint8_t(row));
        phys_cputs(box_line);
    }
    if (bottom > top)
        draw_edge(left, bottom, FRAME_BOTTOM_LEFT, inner, FRAME_BOTTOM_RIGHT);
    return saved;
}

void phys_delwin(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, void* saved)
{
    if (!saved)
        return;
    phys_puttext(left, top, right, bottom, saved);
    vpc::farfree(saved);
}

// While the cursor is shown the BIOS position is the one that counts: text written through
// the BIOS by someone else moves the door's cursor too. A BIOS cursor outside the window
// comes back as the nearest window position.
void phys_getcursor(void)
{
    if (!phys_curon)
        return;
    vpc::Regs r = video_call(VIDEO_GET_CURSOR);
    vpc::int86(vpc::VIDEO_INTERRUPT, r);
    phys_curx = clamp((r.dx & 0xFF) - phys_winleft, 0, window_width() - 1);
    phys_cury = clamp((r.dx >> 8) - phys_wintop, 0, window_height() - 1);
}

void phys_update_cursor(void)
{
    if (phys_curon)
        bios_place_cursor(uint8_t(phys_winleft + phys_curx), uint8_t(phys_wintop + phys_cury));
}

void phys_scroll_primitive(void)
{
    int bytes = window_width() * 2;
    for (int row = phys_wintop; row < phys_winbottom; ++row)
        std::memmove(cell(phys_winleft, row), cell(phys_winleft, row + 1), size_t(bytes));
    for (int column = phys_winleft; column <= phys_winright; ++column)
        put_cell(column, phys_winbottom, BLANK);
}
