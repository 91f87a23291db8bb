// A door that starts in local mode and waits for a key it never gets: what a door idling at a
// prompt costs. bench/idle_cpu.sh runs it and reads its CPU time.

#include "door/lintel.h"

int main()
{
    od_control.od_force_local = 1;
    od_control.od_inactivity = 0; // idle as long as the measurement lasts
    od_get_key(TRUE);
    return 0;
}
