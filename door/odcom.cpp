// The serial port. No driver is built in yet, so only local sessions can start: a remote one
// ends start-up as a PC without a UART would.

#include "door/internal.h"

void _com_ini(void)
{
    if (_forced_bps != 1 && ((od_control.od_disable & 0x08) || od_control.baud != 0))
        od_control.baud = _forced_bps;
    if (_forced_port != -1)
        od_control.port = _forced_port;
    if (od_control.baud == 0)
        return;
    _critical_error("Critical Error [Lintel]: No UART at specified port address.\n");
}

void _com_close(void) {}
int _com_carrier(void)
{
    return 0x80;
}
void _com_dtr(char) {}
char _com_outbound(void)
{
    return 0;
}
char _com_inbound(void)
{
    return 0;
}
int _com_getchar(void)
{
    return 0;
}
void _com_sendchar(char) {}
void _com_send_buf(const char*, int) {}
void _com_clear_inbound(void) {}
