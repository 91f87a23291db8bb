// The FOSSIL driver. A real one hooks the UART's interrupt; this one does the same work at every
// safe point: while a port is initialised it moves what the UART received into its receive
// buffer, and it feeds its transmit buffer to the UART whenever the UART has room, even after
// the port was deinitialised, so nothing queued is lost. Functions implemented: 00h (line
// parameters), 02h (receive, waiting), 03h (status), 04h (initialise), 05h (deinitialise),
// 06h (DTR), 0Ah (purge input), 0Bh (transmit, no wait) and 19h (write block, no wait).

#include "vpc/fossil.h"

#include "vpc/boot.h"
#include "vpc/cpu.h"
#include "vpc/dos_memory.h"
#include "vpc/mtask.h"
#include "vpc/uart.h"

#include <algorithm>
#include <array>
#include <deque>
#include <string>

namespace vpc {

namespace {

constexpr uint8_t FOSSIL_REVISION = 5;            // BH after 04h: the FSC-0015 revision
constexpr uint8_t FOSSIL_HIGHEST_FUNCTION = 0x19; // BL after 04h
constexpr int64_t SEND_LIMIT_MS = 2000;
constexpr int IDLE_WAIT_MS = 1;

// Function 03h: AH is the line status, AL the modem status.
constexpr uint8_t STATUS_INPUT_READY = 0x01;
constexpr uint8_t STATUS_OUTPUT_ROOM = 0x20;
constexpr uint8_t STATUS_OUTPUT_EMPTY = 0x40;
constexpr uint8_t STATUS_TIMEOUT = 0x80;
constexpr uint8_t MODEM_ALWAYS_SET = 0x08;
constexpr uint8_t MODEM_DCD = 0x80;

// Function 00h, AL bits 7-5: the rate; bits 4-0 are the 8250's line control bits.
constexpr uint32_t RATES[8] = {19200, 38400, 300, 600, 1200, 2400, 4800, 9600};
constexpr uint8_t RATE_SHIFT = 5;
constexpr uint8_t FORMAT_BITS = 0x1F;

struct FossilPort {
    bool active = false;
    std::deque<uint8_t> rx, tx;
};

bool loaded = false;
std::array<FossilPort, host::PORT_COUNT> ports;
std::array<bool, host::PORT_COUNT> told_unbound; // the sysop hears of each port once

size_t output_queued()
{
    size_t queued = uart_output_queued();
    for (const FossilPort& p : ports)
        queued += p.tx.size();
    return queued;
}

bool served(uint16_t port)
{
    return loaded && port < host::PORT_COUNT && uart_present(port);
}

void pump(int port)
{
    FossilPort& p = ports[port];
    uint8_t byte = 0;
    while (p.active && p.rx.size() < FOSSIL_BUFFER_SIZE && uart_receive(port, byte))
        p.rx.push_back(byte);
    while (!p.tx.empty()) {
        uint8_t chunk[FOSSIL_BUFFER_SIZE];
        size_t n = std::min(p.tx.size(), sizeof chunk);
        std::copy_n(p.tx.begin(), n, chunk);
        size_t taken = uart_transmit_block(port, chunk, n);
        p.tx.erase(p.tx.begin(), p.tx.begin() + std::ptrdiff_t(taken));
        if (taken < n)
            return;
    }
}

void pump_all()
{
    for (int port = 0; port < host::PORT_COUNT; ++port)
        if (served(port))
            pump(port);
}

uint16_t status(int port)
{
    const FossilPort& p = ports[port];
    uint8_t line = p.rx.empty() ? 0 : STATUS_INPUT_READY;
    if (p.tx.size() < FOSSIL_BUFFER_SIZE)
        line |= STATUS_OUTPUT_ROOM;
    if (p.tx.empty() && uart_transmitter_empty(port))
        line |= STATUS_OUTPUT_EMPTY;
    uint8_t modem = MODEM_ALWAYS_SET | (uart_carrier(port) ? MODEM_DCD : 0);
    return uint16_t((line << 8) | modem);
}

// AH=00h: the rate and the data format in one code; answers the status.
void set_line(int port, Regs& r)
{
    uart_program_line(port, RATES[r.al() >> RATE_SHIFT], r.al() & FORMAT_BITS);
    r.ax = status(port);
}

// AH=02h: waits for a byte. A real driver would wait for ever on a line that has dropped;
// this one answers time-out instead, since nothing can come any more.
void receive_waiting(int port, Regs& r)
{
    FossilPort& p = ports[port];
    while (p.rx.empty() && uart_carrier(port)) {
        release_slice();
        safe_point();
    }
    if (p.rx.empty()) {
        r.ax = uint16_t(STATUS_TIMEOUT << 8);
        return;
    }
    r.ax = p.rx.front();
    p.rx.pop_front();
}

// AH=04h: takes the port over, raises DTR and programs the line as the session has it.
void initialise(int port, Regs& r)
{
    ports[port].active = true;
    uart_set_dtr(port, true);
    uart_restore_line_mode(port);
    r.ax = FOSSIL_SIGNATURE;
    r.bx = uint16_t((FOSSIL_REVISION << 8) | FOSSIL_HIGHEST_FUNCTION);
}

// A program that opens a port with no host line behind it is the most common slip in setting
// a door up: the sysop is told which setting binds the port, beside whatever the program says.
void tell_unbound(uint16_t port)
{
    if (port >= host::PORT_COUNT || uart_present(port) || told_unbound[port])
        return;
    told_unbound[port] = true;
    std::string name = std::to_string(port + 1);
    the_host().write_stderr("vpc: COM" + name + " has no line behind it (set VPC_COM" + name +
                            ")\n");
}

void deinitialise(int port)
{
    ports[port].active = false;
}

void purge_input(int port)
{
    ports[port].rx.clear();
    uart_purge_received(port);
}

// AH=0Bh: 1 when the byte was queued, 0 when the buffer is full.
uint16_t transmit_no_wait(int port, uint8_t byte)
{
    return fossil_write_block(uint16_t(port), &byte, 1);
}

} // namespace

void fossil_boot(bool present)
{
    loaded = present;
    ports = {};
    told_unbound = {};
    add_device_poll(pump_all);
}

// What reached the port before the call is in the driver's buffers by the time it answers, as
// its interrupt handler would have put it there. Without a driver for the port, the BIOS's
// polled service answers; it is not used by any program here, and every one of its functions
// answers time-out.
void fossil_service(Regs& r)
{
    safe_point();
    uint16_t port = r.dx;
    if (r.ah() == 0x04)
        tell_unbound(port);
    if (!served(port)) {
        r.ax = uint16_t(STATUS_TIMEOUT << 8);
        return;
    }
    switch (r.ah()) {
    case 0x00:
        set_line(port, r);
        break;
    case 0x02:
        receive_waiting(port, r);
        break;
    case 0x03:
        r.ax = status(port);
        break;
    case 0x04:
        initialise(port, r);
        break;
    case 0x05:
        deinitialise(port);
        break;
    case 0x06:
        uart_set_dtr(port, r.al() != 0);
        break;
    case 0x0A:
        purge_input(port);
        break;
    case 0x0B:
        r.ax = transmit_no_wait(port, r.al());
        break;
    case 0x19:
        r.ax = fossil_write_block(port, far_pointer(r.es, r.di), r.cx);
        break;
    default:
        break; // not a function of this driver: registers come back as they went
    }
}

uint16_t fossil_write_block(uint16_t port, const void* buffer, uint16_t count)
{
    power_on();
    if (!served(port))
        return 0;
    FossilPort& p = ports[port];
    size_t room = FOSSIL_BUFFER_SIZE - p.tx.size();
    uint16_t taken = uint16_t(count < room ? count : room);
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    p.tx.insert(p.tx.end(), bytes, bytes + taken);
    safe_point();
    return taken;
}

bool serial_port_open()
{
    for (int port = 0; port < host::PORT_COUNT; ++port)
        if (ports[port].active || uart_driven(port))
            return true;
    return false;
}

// A line that takes nothing for SEND_LIMIT_MS is given up on.
void serial_finish_sending()
{
    int64_t deadline = the_host().now_ms() + SEND_LIMIT_MS;
    while (output_queued() > 0 && the_host().now_ms() < deadline) {
        size_t before = output_queued();
        safe_point();
        if (output_queued() == before)
            the_host().wait_for_input(IDLE_WAIT_MS);
    }
}

} // namespace vpc
