// The sysop's status line on rows 24 and 25 of the local screen, and the standard personality
// that draws it. od_set_statusline switches between views, giving the session rows 1-23 while
// a view is shown and all 25 rows without one; the personality draws the views, refreshes
// their changing fields and installs the sysop's keys. Nothing here reaches the caller.

#include "door/internal.h"

#include "vpc/bios_keys.h"

char status_line = NO_STATUS_LINE;
uint8_t user_text[7];

namespace {

// The saved screen state in user_text, as phys_gettextinfo lays it out.
enum TextInfo { WIN_LEFT, WIN_TOP, WIN_RIGHT, WIN_BOTTOM, ATTRIBUTE, CURSOR_X, CURSOR_Y };

constexpr unsigned char MAIN_VIEW = 0;
constexpr unsigned char HELP_VIEW = 7;
constexpr unsigned char MAIN_VIEW_UPDATE = 10;
constexpr unsigned char INSTALL_KEYS = 20;

constexpr uint8_t FIRST_ROW = 24;
constexpr uint8_t SECOND_ROW = 25;
constexpr uint8_t _output_top = 1;
constexpr uint8_t _output_bottom = SESSION_BOTTOM;

constexpr uint8_t STATUS_COLOUR = 0x70;   // black on light grey
constexpr uint8_t FLASHING_COLOUR = 0xF0; // flashing black on light grey
constexpr uint8_t BLANK_COLOUR = 0x07;
constexpr int LAST_NODE_SHOWN = 999;

// The bottom-right cell is written as a cell, never printed, so the last row cannot scroll.
const uint8_t block[2] = {0x20, STATUS_COLOUR};
const uint8_t blankblock[2] = {0x20, BLANK_COLOUR};

const char BLANKS[] =
    "                                                                                ";

const char* blanks(int count)
{
    return BLANKS + (sizeof BLANKS - 1 - count);
}

void put_at(uint8_t column, uint8_t row, const char* text)
{
    phys_gotoxy(column, row);
    if (text)
        phys_cputs(text);
}

void put_flashing_at(uint8_t column, uint8_t row, const char* text)
{
    phys_gotoxy(column, row);
    phys_setattrib(FLASHING_COLOUR);
    if (text)
        phys_cputs(text);
}

void put_corner_cell(const uint8_t* cell)
{
    phys_puttext(SCREEN_WIDTH, SECOND_ROW, SCREEN_WIDTH, SECOND_ROW, cell);
}

void put_time_left()
{
    phys_gotoxy(24, SECOND_ROW);
    if (od_control.od_time_left)
        phys_cprintf(od_control.od_time_left, int(od_control.user_timelimit));
}

void put_caller_line()
{
    phys_gotoxy(1, FIRST_ROW);
    if (od_control.od_status_line[1])
        phys_cprintf(od_control.od_status_line[1], od_control.user_name, od_control.user_location,
                     static_cast<unsigned long>(od_control.baud));
}

void put_node()
{
    phys_gotoxy(77, FIRST_ROW);
    if (od_control.od_node <= LAST_NODE_SHOWN)
        phys_cprintf("%d]", int(od_control.od_node));
    else
        phys_cputs("?]");
}

void draw_main_view()
{
    phys_setattrib(STATUS_COLOUR);
    put_at(1, FIRST_ROW, od_control.od_status_line[0]);
    put_caller_line();
    put_node();
    put_at(1, SECOND_ROW, od_control.od_status_line[2]);
    put_corner_cell(block);
    phys_gotoxy(11, SECOND_ROW);
    phys_cprintf("%u", unsigned(od_control.user_security));
    put_time_left();
    if (od_control.user_ansi)
        put_at(40, SECOND_ROW, "[ANSI]");
    if (od_control.user_avatar)
        put_at(47, SECOND_ROW, "[AVT]");
    if (od_control.sysop_next)
        put_at(35, SECOND_ROW, od_control.od_sysop_next);
    if (od_control.user_wantchat)
        put_flashing_at(57, SECOND_ROW, od_control.od_want_chat);
    if (!od_control.od_user_keyboard_on)
        put_flashing_at(58, FIRST_ROW, od_control.od_no_keyboard);
}

void draw_help_view()
{
    phys_setattrib(STATUS_COLOUR);
    put_corner_cell(block);
    put_at(1, FIRST_ROW, od_control.od_help_text);
    put_at(1, SECOND_ROW, od_control.od_help_text2);
}

// Each changing field is rewritten in place, filled out with blanks to its width.
void update_main_view()
{
    phys_setattrib(STATUS_COLOUR);
    put_time_left();
    put_at(35, SECOND_ROW, od_control.sysop_next ? od_control.od_sysop_next : blanks(5));
    phys_cputs(od_control.user_ansi ? "[ANSI] " : blanks(7));
    phys_cputs(od_control.user_avatar ? "[AVT] " : blanks(6));
    if (od_control.od_user_keyboard_on)
        put_at(58, FIRST_ROW, blanks(10));
    else
        put_flashing_at(58, FIRST_ROW, od_control.od_no_keyboard);
    if (od_control.user_wantchat)
        put_flashing_at(57, SECOND_ROW, od_control.od_want_chat);
    else
        put_at(57, SECOND_ROW, blanks(11));
}

void install_sysop_keys()
{
    od_control.key_hangup = vpc::keys::ALT_H;
    od_control.key_drop2bbs = vpc::keys::ALT_D;
    od_control.key_dosshell = vpc::keys::ALT_J;
    od_control.key_chat = vpc::keys::ALT_C;
    od_control.key_sysopnext = vpc::keys::ALT_N;
    od_control.key_lockout = vpc::keys::ALT_L;
    od_control.key_status[0] = vpc::keys::F1;                    // main view
    od_control.key_status[HELP_VIEW] = vpc::keys::F9;            // help view
    od_control.key_status[int(NO_STATUS_LINE)] = vpc::keys::F10; // no status line
    od_control.key_keyboardoff = vpc::keys::ALT_K;
    od_control.key_moretime = vpc::keys::UP;
    od_control.key_lesstime = vpc::keys::DOWN;
    for (int view = 1; view <= 6; ++view)
        od_control.key_status[view] = 0; // views without a key
}

// Coming back from the whole screen, the session's text moves up as far as needed to keep
// the cursor's row in the rows the session keeps.
void keep_cursor_row_visible()
{
    int session_rows = _output_bottom + 1 - _output_top;
    int excess = user_text[CURSOR_Y] - session_rows;
    if (excess <= 0)
        return;
    phys_movetext(1, uint8_t(1 + excess), SCREEN_WIDTH, uint8_t(_output_bottom + excess), 1, 1);
    user_text[CURSOR_Y] = uint8_t(session_rows);
}

void blank_status_rows()
{
    phys_setattrib(BLANK_COLOUR);
    put_at(1, FIRST_ROW, blanks(SCREEN_WIDTH));
    put_corner_cell(blankblock);
    put_at(1, SECOND_ROW, blanks(SCREEN_WIDTH - 1));
}

void draw_view(unsigned char view)
{
    phys_cursor(0);
    phys_setscroll(0);
    (*current_status_function)(view);
    phys_cursor(1);
    phys_setscroll(1);
    phys_window(1, _output_top, SCREEN_WIDTH, _output_bottom);
}

} // namespace

void od_set_statusline(char setting)
{
    if (!inited)
        od_init();
    if (!od_control.od_status_on)
        return;
    int view = static_cast<signed char>(setting);
    if (view < 0 || view > NO_STATUS_LINE)
        view = 0;
    if (!od_control.od_update_status_now && view == status_line)
        return;
    if (view == NO_STATUS_LINE && status_line == NO_STATUS_LINE)
        return; // the session owns all 25 rows: there is nothing of a status line to redraw
    store_cursor();
    phys_window(1, 1, SCREEN_WIDTH, SCREEN_HEIGHT);
    if (status_line == NO_STATUS_LINE)
        keep_cursor_row_visible();
    status_line = char(view);
    od_control.od_current_statusline = status_line;
    if (view == NO_STATUS_LINE)
        blank_status_rows();
    else
        draw_view(static_cast<unsigned char>(view));
    phys_setattrib(user_text[ATTRIBUTE]);
    phys_gotoxy(user_text[CURSOR_X], user_text[CURSOR_Y]);
}

void store_cursor(void)
{
    phys_gettextinfo(user_text);
}

void restore_cursor(void)
{
    phys_window(user_text[WIN_LEFT], user_text[WIN_TOP], user_text[WIN_RIGHT],
                user_text[WIN_BOTTOM]);
    phys_setattrib(user_text[ATTRIBUTE]);
    phys_gotoxy(user_text[CURSOR_X], user_text[CURSOR_Y]);
}

void pdef_lintel(unsigned char code)
{
    switch (code) {
    case MAIN_VIEW:
        draw_main_view();
        break;
    case HELP_VIEW:
        draw_help_view();
        break;
    case MAIN_VIEW_UPDATE:
        update_main_view();
        break;
    case INSTALL_KEYS:
        install_sysop_keys();
        break;
    default:
        break;
    }
}
