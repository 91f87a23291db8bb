// Which multitasker answers the detection calls, and the time-slice release calls: INT 15h
// AX=1000h (DESQview), INT 2Fh AX=1680h (Windows) and the DOS idle interrupt INT 28h. Releasing
// the slice is the only place the machine blocks: it waits for the console or a line at most
// one timer tick.
#pragma once

#include <cstdint>

namespace vpc {

constexpr uint16_t DESQVIEW_VERSION = 0x0252; // reported by the installation check
constexpr uint16_t DESQVIEW_BUFFER_ANSWER = 0x1950;

void system_service(struct Regs& r);    // INT 15h dispatcher
void multiplex_service(struct Regs& r); // INT 2Fh dispatcher
void dos_idle();                        // INT 28h
void desqview_service(struct Regs& r);  // INT 21h AH=2Bh with the DESQview signature
void release_slice();                   // waits for input at most one tick

} // namespace vpc
