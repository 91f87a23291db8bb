// Formatted output with colour codes. The text is formatted once into a far-heap buffer; then a
// colour description in words between two delimiters (`bright blue`), or a raw attribute byte
// after the escape character, changes the colour in the middle of the text. Also the colour
// description parser on its own, and the capitalisation of personal names.

#include "door/internal.h"

#include "vpc/dos_memory.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

char colour_check_char = 0;
char* colour_end_pos = nullptr;

namespace {

constexpr int FORMAT_BUFFER_SIZE = 512;
constexpr int WORD_BUFFER_SIZE = 40;
constexpr int COLOUR_NAME_SIZE = 33;
constexpr int COLOUR_NAMES = 12;
constexpr int NAME_BROWN = 8, NAME_GREY = 9, NAME_BRIGHT = 10, NAME_FLASHING = 11;
constexpr uint8_t COLOUR_YELLOW = 6, COLOUR_WHITE = 7;
constexpr uint8_t DEFAULT_ATTRIBUTE = 0x07;
constexpr uint8_t ATTR_BRIGHT = 0x08, ATTR_FLASHING = 0x80;
constexpr uint8_t ATTR_FOREGROUND = 0x07, ATTR_BACKGROUND = 0x70;

char ascii_upper(char c)
{
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool ends_word(char c)
{
    return c == 0 || c == colour_check_char || c == ' ' || c == '\t';
}

// The index of the colour word, or -1; names are compared as the program left them, bounded
// to their 33 bytes.
int colour_name_index(const char* word)
{
    for (int i = 0; i < COLOUR_NAMES; ++i) {
        const char* name = od_control.od_colour_names[i];
        if (std::string_view(name, strnlen(name, COLOUR_NAME_SIZE)) == word)
            return i;
    }
    return -1;
}

uint8_t colour_number(int index)
{
    if (index == NAME_BROWN)
        return COLOUR_YELLOW;
    if (index == NAME_GREY)
        return COLOUR_WHITE;
    return uint8_t(index);
}

void show_run(const char* run, int length)
{
    if (length > 0)
        od_disp(run, length, TRUE);
}

// Shows the text with its colour codes applied; returns at the end of the text or where a code
// runs off its end.
void show_coded(char* p)
{
    const char delimiter = char(od_control.od_colour_delimiter);
    const char escape = char(od_control.od_colour_char);
    char* run = p;
    int length = 0;
    bool plain = true;
    while (*p) {
        if (*p != delimiter && *p != escape) {
            ++length;
            ++p;
            continue;
        }
        plain = false;
        show_run(run, length);
        bool is_description = *p++ == delimiter;
        if (!*p)
            return;
        if (is_description) {
            unsigned char colour = od_colour_config(p);
            p = colour_end_pos;
            od_set_attrib(colour);
        } else {
            od_set_attrib(int8_t(*p)); // 0xFF widens to -1, which changes nothing
        }
        if (!*p++)
            return;
        run = p;
        length = 0;
    }
    if (plain)
        od_disp_str(run);
    else
        show_run(run, length);
}

void show_formatted(char* text)
{
    if (od_control.od_colour_char == 0 && od_control.od_colour_delimiter == 0) {
        od_disp_str(text);
        return;
    }
    char outer_check_char = colour_check_char;
    colour_check_char = char(od_control.od_colour_delimiter);
    show_coded(text);
    colour_check_char = outer_check_char;
}

} // namespace

// A text longer than the 511 characters the buffer holds is cut there. Each call formats into
// a buffer of its own: showing the text runs kernel passes, and a program hook called in one of
// them may print while this text is still being shown.
void od_printf(const char* format, ...)
{
    if (!inited)
        od_init();
    char* buffer = static_cast<char*>(vpc::farmalloc(FORMAT_BUFFER_SIZE));
    if (!buffer)
        return;
    va_list arguments;
    va_start(arguments, format);
    int length = std::vsnprintf(buffer, FORMAT_BUFFER_SIZE, format, arguments);
    va_end(arguments);
    if (length < 0)
        buffer[0] = 0;
    show_formatted(buffer);
    vpc::farfree(buffer);
}

// The first colour word is the foreground, every later one the background; BRIGHT and
// FLASHING may stand anywhere; unknown words are passed over.
unsigned char od_colour_config(char* description)
{
    if (!inited)
        od_init();
    uint8_t attribute = DEFAULT_ATTRIBUTE;
    bool first = true;
    char* p = description;
    while (*p && *p != colour_check_char) {
        if (*p == ' ' || *p == '\t') {
            ++p;
            continue;
        }
        char word[WORD_BUFFER_SIZE];
        int length = 0;
        for (; !ends_word(*p); ++p)
            if (length < WORD_BUFFER_SIZE - 1)
                word[length++] = ascii_upper(*p);
        word[length] = 0;
        int index = colour_name_index(word);
        if (index == NAME_BRIGHT) {
            attribute |= ATTR_BRIGHT;
        } else if (index == NAME_FLASHING) {
            attribute |= ATTR_FLASHING;
        } else if (index >= 0 && first) {
            attribute = uint8_t((attribute & ~ATTR_FOREGROUND) | colour_number(index));
            first = false;
        } else if (index >= 0) {
            attribute = uint8_t((attribute & ~ATTR_BACKGROUND) | (colour_number(index) << 4));
        }
    }
    colour_end_pos = p;
    return attribute;
}

void toname(char* name)
{
    size_t length = std::strlen(name);
    for (size_t i = 0; i < length; ++i)
        name[i] = ascii_lower(name[i]);
    if (length > 0)
        name[0] = ascii_upper(name[0]);
    if (length > 0 && name[length - 1] == '\n')
        name[--length] = 0;
    for (size_t i = 1; i < length; ++i)
        if (name[i - 1] == ' ')
            name[i] = ascii_upper(name[i]);
}
