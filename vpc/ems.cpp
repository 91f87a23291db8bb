// INT 67h. Without an expanded-memory manager the vector leads nowhere; a program finds the
// manager through its device EMMXXXX0 first and never calls here.

#include "vpc/cpu.h"

namespace vpc {

constexpr uint8_t EMS_NOT_PRESENT = 0x80; // "internal error", what a missing manager leaves in AH

void ems_service(Regs& r)
{
    r.set_ah(EMS_NOT_PRESENT);
}

} // namespace vpc
