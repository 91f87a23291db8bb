// The interrupt flag, the port bus, the vector table and interrupt delivery. The vector table
// lives where a PC has it, in the first kilobyte of memory. A vector that points into the
// program's code names one of the handlers the program registered; a vector that points into
// the BIOS ROM needs no code of ours, since the PC's own handlers only end the interrupt.

#include "vpc/cpu.h"

#include "vpc/bios_keyboard.h"
#include "vpc/bios_video.h"
#include "vpc/boot.h"
#include "vpc/dos_memory.h"
#include "vpc/mtask.h"
#include "vpc/pic.h"

#include <array>
#include <vector>

namespace vpc {

void dos_service(Regs& r);
void fossil_service(Regs& r);
void ems_service(Regs& r);

namespace {

constexpr uint16_t ROM_SEGMENT = 0xF000;
constexpr uint16_t HANDLER_STRIDE = 0x10; // bytes between two registered handlers
constexpr uint16_t HANDLER_BASE = 0x0100; // offset of the first one in the code segment

struct PortMapping {
    uint16_t first, count;
    PortRead read;
    PortWrite write;
};

bool interrupt_flag = true;
bool delivering = false;
std::vector<PortMapping> port_map;
std::vector<void (*)()> device_polls;
std::vector<InterruptHandler> handlers;

uint16_t code_segment()
{
    return door_psp() + PSP_PARAGRAPHS;
}

InterruptHandler handler_at(FarVector vector)
{
    uint16_t segment = vector >> 16, offset = vector & 0xFFFF;
    if (segment != code_segment() || offset < HANDLER_BASE)
        return nullptr;
    size_t index = (offset - HANDLER_BASE) / HANDLER_STRIDE;
    return index < handlers.size() ? handlers[index] : nullptr;
}

const PortMapping* mapping_for(uint16_t port)
{
    for (const PortMapping& m : port_map)
        if (port >= m.first && port < m.first + m.count)
            return &m;
    return nullptr;
}

void deliver(uint8_t vector)
{
    InterruptHandler handler = handler_at(read_vector(vector));
    interrupt_flag = false;
    if (handler)
        handler();
    else if (vector >= PIC_SLAVE_BASE_VECTOR)
        outp(PIC_SLAVE_COMMAND, PIC_EOI), outp(PIC_MASTER_COMMAND, PIC_EOI);
    else
        outp(PIC_MASTER_COMMAND, PIC_EOI);
    interrupt_flag = true;
}

} // namespace

void cpu_boot()
{
    interrupt_flag = true;
    delivering = false;
    port_map.clear();
    device_polls.clear();
    handlers.clear();
    for (int n = 0; n < 256; ++n)
        write_vector(n, (uint32_t(ROM_SEGMENT) << 16) | uint16_t(0xE000 + n * 4));
}

void map_ports(uint16_t first, uint16_t count, PortRead read, PortWrite write)
{
    port_map.push_back({first, count, read, write});
}

void add_device_poll(void (*poll)())
{
    device_polls.push_back(poll);
}

void cli()
{
    interrupt_flag = false;
}

void sti()
{
    interrupt_flag = true;
    safe_point();
}

bool interrupts_enabled()
{
    return interrupt_flag;
}

// Unmapped ports float high, as an empty ISA bus reads.
uint8_t inp(uint16_t port)
{
    power_on();
    const PortMapping* m = mapping_for(port);
    uint8_t value = m ? m->read(port) : 0xFF;
    safe_point();
    return value;
}

void outp(uint16_t port, uint8_t value)
{
    power_on();
    if (const PortMapping* m = mapping_for(port))
        m->write(port, value);
    safe_point();
}

FarVector handler_address(InterruptHandler handler)
{
    size_t index = 0;
    while (index < handlers.size() && handlers[index] != handler)
        ++index;
    if (index == handlers.size())
        handlers.push_back(handler);
    return (uint32_t(code_segment()) << 16) | uint16_t(HANDLER_BASE + index * HANDLER_STRIDE);
}

FarVector read_vector(uint8_t number)
{
    return (uint32_t(peek_word(0, number * 4 + 2)) << 16) | peek_word(0, number * 4);
}

void write_vector(uint8_t number, FarVector value)
{
    poke_word(0, number * 4, value & 0xFFFF);
    poke_word(0, number * 4 + 2, value >> 16);
}

// Handlers run with the flag clear and cannot nest, as on a PC whose handlers never STI.
void safe_point()
{
    if (delivering)
        return;
    delivering = true;
    for (auto poll : device_polls)
        poll();
    uint8_t vector = 0;
    while (interrupt_flag && pic_acknowledge(vector))
        deliver(vector);
    delivering = false;
}

void int86(uint8_t number, Regs& r)
{
    power_on();
    switch (number) {
    case VIDEO_INTERRUPT:
        video_service(r);
        break;
    case FOSSIL_INTERRUPT:
        fossil_service(r);
        break;
    case SYSTEM_INTERRUPT:
        system_service(r);
        break;
    case KEYBOARD_INTERRUPT:
        keyboard_service(r);
        break;
    case DOS_INTERRUPT:
        dos_service(r);
        break;
    case DOS_IDLE_INTERRUPT:
        dos_idle();
        break;
    case MULTIPLEX_INTERRUPT:
        multiplex_service(r);
        break;
    case EMS_INTERRUPT:
        ems_service(r);
        break;
    default:
        break;
    }
    safe_point();
}

} // namespace vpc
