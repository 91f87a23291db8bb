// The status line and the standard personality. The personality installs the sysop's keys; the
// status rows are not drawn yet.

#include "door/internal.h"

char status_line = 8;
uint8_t user_text[7];

void od_set_statusline(char setting)
{
    if (!inited)
        od_init();
    status_line = (setting < 0 || setting > 8) ? 0 : setting;
    od_control.od_current_statusline = status_line;
}

void store_cursor(void) {}

void restore_cursor(void) {}

void pdef_lintel(unsigned char code)
{
    if (code != 20)
        return;
    od_control.key_hangup = 0x2300;
    od_control.key_drop2bbs = 0x2000;
    od_control.key_dosshell = 0x2400;
    od_control.key_chat = 0x2E00;
    od_control.key_sysopnext = 0x3100;
    od_control.key_lockout = 0x2600;
    od_control.key_status[0] = 0x3B00;
    for (int i = 1; i <= 6; ++i)
        od_control.key_status[i] = 0;
    od_control.key_status[7] = 0x4300;
    od_control.key_status[8] = 0x4400;
    od_control.key_keyboardoff = 0x2500;
    od_control.key_moretime = 0x4800;
    od_control.key_lesstime = 0x5000;
}
