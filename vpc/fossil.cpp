// INT 14h. Until a FOSSIL driver is loaded for a bound port, INT 14h is the BIOS's own serial
// service, which answers the FOSSIL initialise call without the FOSSIL signature.

#include "vpc/cpu.h"

namespace vpc {

void fossil_service(Regs& r)
{
    r.ax = 0; // line status and modem status: nothing set
}

} // namespace vpc
