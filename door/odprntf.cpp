// Formatted output. The text is formatted into a bounded buffer and shown as it stands: colour
// codes are not interpreted yet.

#include "door/internal.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

char colour_check_char = 0;
char* colour_end_pos = nullptr;

namespace {

constexpr int FORMAT_BUFFER_SIZE = 512;

} // namespace

void od_printf(const char* format, ...)
{
    if (!inited)
        od_init();
    char buffer[FORMAT_BUFFER_SIZE];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    od_disp_str(buffer);
}

unsigned char od_colour_config(char* description)
{
    if (!inited)
        od_init();
    colour_end_pos = description + std::strlen(description);
    return 0x07;
}

void toname(char* name)
{
    size_t length = std::strlen(name);
    for (size_t i = 0; i < length; ++i)
        name[i] = char(std::tolower(uint8_t(name[i])));
    if (length > 0)
        name[0] = char(std::toupper(uint8_t(name[0])));
    if (length > 0 && name[length - 1] == '\n')
        name[--length] = 0;
    for (size_t i = 1; i < length; ++i)
        if (name[i - 1] == ' ')
            name[i] = char(std::toupper(uint8_t(name[i])));
}
