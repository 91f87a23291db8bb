// Door exit: the errorlevel handed back to the BBS, and the exit handler installed at start-up.

#include "door/internal.h"

#include "vpc/machine.h"

int8_t _preorexit = 0;

void od_exit(int errorlevel, char term_call)
{
    (void)term_call;
    if (!inited)
        od_init();
    inited = FALSE;
    if (!od_control.od_noexit && !_preorexit)
        vpc::exit(errorlevel);
}

void _preexit(void)
{
    if (!inited)
        return;
    _preorexit = TRUE;
    od_exit(od_control.od_errorlevel[0] ? od_control.od_errorlevel[7] : 6, FALSE);
}
