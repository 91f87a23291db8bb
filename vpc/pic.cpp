// The 8259 pair. Each controller keeps its request, in-service and mask registers; requests are
// edge-triggered, so a line that stays active raises one request until the device lowers and
// raises it again. Priority is fixed: IRQ 0 highest, the slave's IRQ 8-15 in the place of IRQ 2.
// Only what a DOS program does with a PC's controllers after the BIOS set them up is modelled:
// reading and writing the masks, and non-specific end-of-interrupt.

#include "vpc/pic.h"

#include "vpc/boot.h"

#include <bit>

namespace vpc {

namespace {

constexpr uint8_t OCW2_EOI_BITS = 0xE0;
constexpr uint8_t BIOS_MASTER_MASK = 0xB8; // timer, keyboard, cascade and floppy unmasked
constexpr uint8_t BIOS_SLAVE_MASK = 0x9D;

struct Controller {
    uint8_t request = 0, in_service = 0, mask = 0xFF, line = 0;
};

Controller master, slave;

Controller& controller_of(uint16_t port)
{
    return port >= PIC_SLAVE_COMMAND ? slave : master;
}

// The lowest-numbered bit set is the highest priority.
int highest(uint8_t bits)
{
    return bits ? std::countr_zero(bits) : -1;
}

// A request is served when it is unmasked and nothing of equal or higher priority is in service.
int pending(const Controller& c)
{
    int request = highest(c.request & ~c.mask);
    int serving = highest(c.in_service);
    return (request >= 0 && (serving < 0 || request < serving)) ? request : -1;
}

void end_of_interrupt(Controller& c)
{
    int serving = highest(c.in_service);
    if (serving >= 0)
        c.in_service &= ~(1 << serving);
}

uint8_t read_port(uint16_t port)
{
    Controller& c = controller_of(port);
    return (port & 1) ? c.mask : c.request;
}

void write_port(uint16_t port, uint8_t value)
{
    Controller& c = controller_of(port);
    if (port & 1)
        c.mask = value;
    else if ((value & OCW2_EOI_BITS) == PIC_EOI)
        end_of_interrupt(c);
}

void set_cascade()
{
    uint8_t bit = 1 << PIC_CASCADE_IRQ;
    bool active = pending(slave) >= 0;
    if (active && !(master.line & bit))
        master.request |= bit;
    master.line = active ? (master.line | bit) : (master.line & ~bit);
}

} // namespace

void pic_boot()
{
    master = Controller{};
    slave = Controller{};
    master.mask = BIOS_MASTER_MASK;
    slave.mask = BIOS_SLAVE_MASK;
    map_ports(PIC_MASTER_COMMAND, 2, read_port, write_port);
    map_ports(PIC_SLAVE_COMMAND, 2, read_port, write_port);
}

void pic_raise(uint8_t irq)
{
    Controller& c = irq < 8 ? master : slave;
    uint8_t bit = 1 << (irq % 8);
    if (!(c.line & bit))
        c.request |= bit;
    c.line |= bit;
    set_cascade();
}

void pic_lower(uint8_t irq)
{
    Controller& c = irq < 8 ? master : slave;
    uint8_t bit = 1 << (irq % 8);
    c.line &= ~bit;
    c.request &= ~bit;
    set_cascade();
}

bool pic_acknowledge(uint8_t& vector)
{
    set_cascade();
    int irq = pending(master);
    if (irq < 0)
        return false;
    master.request &= ~(1 << irq);
    master.in_service |= 1 << irq;
    if (irq != PIC_CASCADE_IRQ) {
        vector = PIC_MASTER_BASE_VECTOR + irq;
        return true;
    }
    int slave_irq = pending(slave);
    if (slave_irq < 0) { // spurious: the slave's request went away
        end_of_interrupt(master);
        return false;
    }
    slave.request &= ~(1 << slave_irq);
    slave.in_service |= 1 << slave_irq;
    vector = PIC_SLAVE_BASE_VECTOR + slave_irq;
    return true;
}

} // namespace vpc
