// Sysop chat: not available yet; asking for it changes nothing.

#include "door/internal.h"

void od_chat(void)
{
    if (!inited)
        od_init();
}
