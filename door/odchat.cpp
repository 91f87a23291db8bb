// Sysop chat: what the sysop and the caller type is shown on both screens, each side in its own
// colour, with the word being typed carried to the next line when it reaches the end of one.
// The sysop starts and ends it with the chat key, or ends it with Esc; the kernel acts on both
// from inside the chat's own key reads. The caller's time stands still while it runs.

#include "door/internal.h"

#include "vpc/dos_memory.h"

#include <cstring>

namespace {

constexpr int WORD_MAX = 70;    // longest word carried to the next line, less one
constexpr int LAST_COLUMN = 75; // the 76th character of a line wraps it
constexpr int ERASE_BUFFER_SIZE = 160;
constexpr int BACKSPACE = 8;
constexpr int CARRIAGE_RETURN = 13;
constexpr const char* LINE_END = "\n\r";

char sysop_color = 1;
char chat_word[WORD_MAX + 1];
int word_length = 0;
int chat_column = 0;
char* erase_buffer = nullptr;

void empty_word()
{
    word_length = 0;
    chat_word[0] = 0;
}

void set_colour(int8_t colour)
{
    od_set_attrib(uint8_t(colour));
}

// The colour follows the side that typed last.
void follow_typist()
{
    if (sysop_key == sysop_color)
        return;
    set_colour(sysop_key ? od_control.od_chat_colour1 : od_control.od_chat_colour2);
    sysop_color = sysop_key;
}

// The word is rubbed out at the end of the line and typed again at the start of the next.
void wrap_line()
{
    if (word_length >= 1 && word_length < WORD_MAX) {
        std::memset(erase_buffer, '\b', size_t(word_length));
        std::memset(erase_buffer + word_length, ' ', size_t(word_length));
        erase_buffer[2 * word_length] = 0;
        od_disp_str(erase_buffer);
        od_disp_str(LINE_END);
        od_disp_str(chat_word);
        chat_column = word_length;
    } else {
        od_disp_str(LINE_END);
        chat_column = 0;
    }
    empty_word();
}

void printable_key(int key)
{
    od_putch(key);
    if (key == ' ') {
        empty_word();
    } else if (word_length < WORD_MAX) {
        chat_word[word_length++] = char(key);
        chat_word[word_length] = 0;
    }
    if (chat_column < LAST_COLUMN)
        ++chat_column;
    else
        wrap_line();
}

void backspace_key()
{
    od_disp_str(backstr);
    if (word_length > 0)
        chat_word[--word_length] = 0;
    if (chat_column > 0)
        --chat_column;
}

void line_end_key()
{
    od_disp_str(LINE_END);
    empty_word();
    chat_column = 0;
}

// A sysop's key without a character (F2, Home...) comes as 0 and then its scan code; the scan
// code is no character typed, so it is taken away with the 0. A 0 read from an empty ring is
// no key at all. Returns whether a key was there.
bool skip_scan_code()
{
    if (b_head == b_tail)
        return false;
    if (od_control.od_last_input && input_remote[b_tail])
        get_char();
    return true;
}

// One read of the chat loop. An idle loop gives its slice away each time it finds no key,
// which waits for input at most one timer tick.
void chat_step()
{
    next_minute = _clock_seconds() + 60;
    int key = od_get_key(FALSE);
    follow_typist();
    if (key >= ' ')
        printable_key(key);
    else if (key == BACKSPACE)
        backspace_key();
    else if (key == CARRIAGE_RETURN)
        line_end_key();
    else if (key == 0 && !skip_scan_code())
        giveup_slice();
}

void end_chat(int saved_attrib)
{
    if (inited) {
        set_colour(od_control.od_chat_colour1);
        if (od_control.od_after_chat)
            od_disp_str(od_control.od_after_chat);
        _run_cs_hook(od_control.od_cafter_chat);
        od_set_attrib(saved_attrib);
    }
    vpc::farfree(erase_buffer);
    erase_buffer = nullptr;
}

} // namespace

void od_chat(void)
{
    erase_buffer = static_cast<char*>(vpc::farmalloc(ERASE_BUFFER_SIZE));
    if (!inited)
        od_init();
    if (!erase_buffer) {
        od_control.od_error = 1;
        return;
    }
    od_control.od_chat_active = TRUE;
    int saved_attrib = od_control.od_cur_attrib;
    od_control.user_wantchat = FALSE;
    _force_update = TRUE;
    od_kernel();
    _run_cs_hook(od_control.od_cbefore_chat);
    if (!od_control.od_chat_active) {
        vpc::farfree(erase_buffer);
        erase_buffer = nullptr;
        return;
    }
    set_colour(od_control.od_chat_colour1);
    if (od_control.od_before_chat)
        od_disp_str(od_control.od_before_chat);
    sysop_color = 1;
    empty_word();
    chat_column = 0;
    while (od_control.od_chat_active)
        chat_step();
    end_chat(saved_attrib);
}
