// The local screen, written straight into text video memory. This first version keeps one
// window with a cursor, wrapping and scrolling; boxes and block moves come later.

#include "door/internal.h"

#include "vpc/bios_video.h"
#include "vpc/cpu.h"
#include "vpc/dos_memory.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

uint8_t* phys_buffer = nullptr;
uint8_t phys_winleft = 0, phys_wintop = 0, phys_winright = 79, phys_winbottom = 24;
uint8_t phys_curx = 0, phys_cury = 0;
uint8_t phys_attrib = 7;
uint8_t phys_scroll = 1;

uint8_t* cell(int column, int row)
{
    return phys_buffer + row * 160 + column * 2;
}

} // namespace

void phys_init(void)
{
    vpc::Regs r;
    r.ax = 0x0003;
    vpc::int86(0x10, r);
    phys_buffer = vpc::far_pointer(vpc::COLOUR_TEXT_SEGMENT, 0);
    phys_window(1, 1, 80, 25);
    phys_attrib = 7;
    phys_scroll = 1;
    phys_clrscr();
}

void phys_window(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom)
{
    phys_winleft = uint8_t(left - 1);
    phys_wintop = uint8_t(top - 1);
    phys_winright = uint8_t(right - 1);
    phys_winbottom = uint8_t(bottom - 1);
    if (phys_curx > phys_winright - phys_winleft)
        phys_curx = uint8_t(phys_winright - phys_winleft);
    if (phys_cury > phys_winbottom - phys_wintop)
        phys_cury = uint8_t(phys_winbottom - phys_wintop);
    phys_update_cursor();
}

void phys_gotoxy(uint8_t x, uint8_t y)
{
    phys_curx = uint8_t(x - 1);
    phys_cury = uint8_t(y - 1);
    phys_window(uint8_t(phys_winleft + 1), uint8_t(phys_wintop + 1), uint8_t(phys_winright + 1),
                uint8_t(phys_winbottom + 1));
}

void phys_setattrib(uint8_t attrib)
{
    phys_attrib = attrib;
}
void phys_setscroll(uint8_t flag)
{
    phys_scroll = flag;
}
void phys_cursor(uint8_t) {}

void phys_gettextinfo(uint8_t* info)
{
    const uint8_t values[7] = {uint8_t(phys_winleft + 1),
                               uint8_t(phys_wintop + 1),
                               uint8_t(phys_winright + 1),
                               uint8_t(phys_winbottom + 1),
                               phys_attrib,
                               uint8_t(phys_curx + 1),
                               uint8_t(phys_cury + 1)};
    std::memcpy(info, values, sizeof values);
}

void phys_scroll_primitive(void)
{
    int width = phys_winright - phys_winleft + 1;
    for (int row = phys_wintop; row < phys_winbottom; ++row)
        std::memmove(cell(phys_winleft, row), cell(phys_winleft, row + 1), width * 2);
    for (int column = phys_winleft; column <= phys_winright; ++column) {
        cell(column, phys_winbottom)[0] = ' ';
        cell(column, phys_winbottom)[1] = phys_attrib;
    }
}

void phys_putch(uint8_t c)
{
    int height = phys_winbottom - phys_wintop + 1, width = phys_winright - phys_winleft + 1;
    switch (c) {
    case 7:
        break;
    case 8:
        if (phys_curx > 0)
            --phys_curx;
        break;
    case 13:
        phys_curx = 0;
        break;
    case 10:
        if (phys_cury + 1 < height)
            ++phys_cury;
        else if (phys_scroll)
            phys_scroll_primitive();
        break;
    default:
        cell(phys_winleft + phys_curx, phys_wintop + phys_cury)[0] = c;
        cell(phys_winleft + phys_curx, phys_wintop + phys_cury)[1] = phys_attrib;
        if (++phys_curx >= width) {
            phys_curx = 0;
            if (phys_cury + 1 < height)
                ++phys_cury;
            else if (phys_scroll)
                phys_scroll_primitive();
        }
    }
    phys_update_cursor();
}

int phys_cputs(const char* s)
{
    while (*s)
        phys_putch(uint8_t(*s++));
    return 0;
}

int phys_cprintf(const char* format, ...)
{
    char buffer[81];
    va_list arguments;
    va_start(arguments, format);
    int length = std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    phys_cputs(buffer);
    return length;
}

void phys_clrscr(void)
{
    for (int row = phys_wintop; row <= phys_winbottom; ++row)
        for (int column = phys_winleft; column <= phys_winright; ++column) {
            cell(column, row)[0] = ' ';
            cell(column, row)[1] = phys_attrib;
        }
    phys_curx = 0;
    phys_cury = 0;
    phys_update_cursor();
}

void phys_getcursor(void) {}

void phys_update_cursor(void)
{
    vpc::Regs r;
    r.ax = 0x0200;
    r.dx = uint16_t(((phys_wintop + phys_cury) << 8) | (phys_winleft + phys_curx));
    vpc::int86(0x10, r);
}
