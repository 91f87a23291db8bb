// The two 8259 interrupt controllers of an AT: IRQ 0-7 on the master (ports 20h/21h, vectors
// 08h-0Fh), IRQ 8-15 on the slave (ports A0h/A1h, vectors 70h-77h) cascaded on IRQ 2. Devices
// raise and lower their request lines; the CPU takes the highest-priority unmasked request at
// its next safe point, and the handler ends it with an end-of-interrupt command.
#pragma once

#include <cstdint>

namespace vpc {

constexpr uint16_t PIC_MASTER_COMMAND = 0x20;
constexpr uint16_t PIC_MASTER_MASK = 0x21;
constexpr uint16_t PIC_SLAVE_COMMAND = 0xA0;
constexpr uint16_t PIC_SLAVE_MASK = 0xA1;
constexpr uint8_t PIC_EOI = 0x20; // OCW2: non-specific end of interrupt
constexpr uint8_t PIC_MASTER_BASE_VECTOR = 0x08;
constexpr uint8_t PIC_SLAVE_BASE_VECTOR = 0x70;
constexpr uint8_t PIC_CASCADE_IRQ = 2;

void pic_raise(uint8_t irq);           // a device's request line goes active
void pic_lower(uint8_t irq);           // and inactive again
bool pic_acknowledge(uint8_t& vector); // INTA: the vector of the request to serve, if any

} // namespace vpc
