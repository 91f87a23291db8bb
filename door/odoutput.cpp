// Output to the caller and the local screen. Colour changes are not sent yet: text goes out
// plain, as to a caller without ANSI.

#include "door/internal.h"

#include "vpc/bios_data.h"

#include <cstring>

const char backstr[] = "\b \b";
char _yet = FALSE;

uint32_t _bios_ticks(void)
{
    return vpc::bios_ticks();
}

void od_disp(const char* buffer, int size, char local_echo)
{
    if (!inited)
        od_init();
    od_kernel();
    if (od_control.baud != 0)
        _com_send_buf(buffer, size);
    if (local_echo)
        for (int i = 0; i < size; ++i)
            phys_putch(uint8_t(buffer[i]));
    od_kernel();
}

void od_disp_str(const char* string)
{
    od_disp(string, int(std::strlen(string)), FALSE);
    phys_cputs(string);
}

void od_putch(int character)
{
    if (!inited)
        od_init();
    phys_putch(uint8_t(character));
    _remotechar(character);
}

void _remotechar(int character)
{
    if (!inited)
        od_init();
    if (od_control.baud != 0)
        _com_sendchar(char(character));
    int32_t now = int32_t(_bios_ticks());
    if (_last_kernel + 4 <= now || now < _last_kernel)
        od_kernel();
}

void od_clr_scr(void)
{
    if (!inited)
        od_init();
    od_disp("\x0C", 1, FALSE);
    phys_clrscr();
}

void od_set_attrib(int colour)
{
    if (!inited)
        od_init();
    (void)colour;
}

void _waitdrain(int ticks)
{
    (void)ticks;
}
