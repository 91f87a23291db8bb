// The UARTs. Each has its registers behind the divisor latch, a receive and a transmit FIFO of
// 16 bytes on the 16550A with FIFOs enabled (one holding register otherwise), the transmit
// shift register, and the host line as the wire on both sides.
//
// Sending: a byte written to THR moves through the FIFO into the shift register and from there
// onto the line, which is handed it at the next safe point. A line with a wire (a serial tty,
// or every line when the sysop asks for a modem's pace) is busy sending for as long as its rate
// takes by the host's clock. A serial tty is also paced by its own driver, so it sends at least
// one byte per safe point, and a program that never lets the clock move still sees its output
// leave; a line paced only at the sysop's asking has nothing else to keep its rate, and sends by
// the clock alone. The shift register passes bytes on while the line is busy with less than one
// timer tick of them. A line without one (a pty,
// a socket, a pipe) is as fast as the host takes the bytes: the shift register passes them on while
// less than a host write's worth waits. So THRE follows what the line has taken, TEMT also what the
// host has really sent on, and while the host line takes nothing (a caller not reading) the shift
// register and the FIFO fill and stay full. Receiving: the host line is read at safe points (the
// host keeps that to one system call a millisecond at most); what was read waits on the wire and
// enters the FIFO as it has room, so nothing the far end sends is lost. DCD is sampled at the same
// moments, for the modem status interrupt, and whenever MSR is read.
//
// Interrupts: one function turns IER and the pending conditions into the IIR value, and the
// request line goes to the PIC only while OUT2 is set; every register access ends by calling it.

#include "vpc/uart.h"

#include "vpc/boot.h"
#include "vpc/pic.h"

#include <algorithm>
#include <array>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace vpc {

namespace {

constexpr size_t FIFO_DEPTH = 16;
constexpr size_t TRIGGER_LEVELS[4] = {1, 4, 8, 14}; // FCR bits 7-6
constexpr uint8_t FCR_TRIGGER_SHIFT = 6;
constexpr uint8_t IER_WRITABLE = IER_RX_DATA | IER_TX_EMPTY | IER_LINE_STATUS | IER_MODEM_STATUS;
constexpr uint8_t MCR_WRITABLE = MCR_DTR | MCR_RTS | MCR_OUT1 | MCR_OUT2;
constexpr uint8_t NO_REGISTER = 0xFF; // what the bus reads where the chip has no register
constexpr uint16_t BOOT_DIVISOR = 3;  // 38400 bps, where a BBS locks its port
constexpr uint64_t PIT_CLOCK_HZ = 1193182;
constexpr uint64_t TICK_DIVISOR = 65536;    // PIT counts per BIOS tick
constexpr uint64_t BITS_PER_CHARACTER = 10; // start bit, 8 data bits, stop bit
constexpr uint64_t MS_PER_SECOND = 1000;
constexpr size_t HOST_READ_CHUNK = 512;
constexpr size_t HOST_WRITE_CHUNK = 4096; // what waits for a line without a wire, at most
constexpr size_t PURGE_LIMIT = 65536;     // a far end that never stops sending still ends a purge

struct Uart {
    int port = 0;
    UartModel model = UartModel::Ns16550A;
    uint8_t ier = 0, lcr = LCR_8N1, mcr = MCR_DTR | MCR_RTS, scratch = 0;
    uint16_t divisor = BOOT_DIVISOR;
    uint16_t line_divisor = BOOT_DIVISOR; // the rate the host line was last given
    bool fifos = false;
    size_t trigger = 1;
    std::deque<uint8_t> rx, tx;
    std::optional<uint8_t> shifting;
    std::vector<uint8_t> outgoing; // shifted out, for the host line at the next safe point
    size_t line_busy = 0;          // bytes shifted out that the line's rate is still sending
    std::deque<uint8_t> incoming;  // on the wire from the far end
    uint8_t last_received = 0;
    bool tx_empty_pending = false;
    bool timeout_pending = false;
    bool receiver_active = false; // a byte arrived or was read since the last safe point
    uint8_t modem_lines = MSR_CTS | MSR_DSR;
    uint8_t modem_deltas = 0;
    int64_t last_send_ms = 0;
    uint64_t send_credit = 0; // thousandths of a bit time sent and not yet a whole byte
    bool paced = true;        // sends at its rate rather than as fast as the host takes
    bool wired = true;        // a serial tty, which its own driver paces as well
    bool flowing = false;     // the host took all it was last offered
};

std::array<std::optional<Uart>, host::PORT_COUNT> uarts;
UartModel uart_model = UartModel::Ns16550A; // the chip every port gets
bool pace_all_lines = false;                // lines without a wire keep the port's rate too

Uart* uart_at(uint16_t address)
{
    for (auto& u : uarts)
        if (u && address >= COM_BASE[u->port] && address < COM_BASE[u->port] + UART_REGISTERS)
            return &*u;
    return nullptr;
}

size_t fifo_depth(const Uart& u)
{
    return u.fifos ? FIFO_DEPTH : 1;
}

uint32_t line_rate(const Uart& u)
{
    return UART_CLOCK_RATE / (u.line_divisor ? u.line_divisor : 1);
}

// One timer tick of the line's rate, never less than a FIFO: the most the wire holds. A line
// without a wire holds one host write.
size_t wire_capacity(const Uart& u)
{
    if (!u.paced)
        return HOST_WRITE_CHUNK;
    uint64_t per_tick = line_rate(u) * TICK_DIVISOR / (BITS_PER_CHARACTER * PIT_CLOCK_HZ);
    return per_tick > FIFO_DEPTH ? size_t(per_tick) : FIFO_DEPTH;
}

bool received_data_available(const Uart& u)
{
    return u.fifos ? u.rx.size() >= u.trigger : !u.rx.empty();
}

// IIR bits 3-1, highest priority first: received data (and, below it in the same class, the
// FIFO's character time-out), transmitter holding register empty, modem status.
uint8_t pending_interrupt(const Uart& u)
{
    if ((u.ier & IER_RX_DATA) && received_data_available(u))
        return IIR_RX_DATA;
    if ((u.ier & IER_RX_DATA) && u.timeout_pending)
        return IIR_CHAR_TIMEOUT;
    if ((u.ier & IER_TX_EMPTY) && u.tx_empty_pending)
        return IIR_TX_EMPTY;
    if ((u.ier & IER_MODEM_STATUS) && u.modem_deltas)
        return IIR_MODEM_STATUS;
    return IIR_NO_INTERRUPT;
}

bool requesting(const Uart& u)
{
    return (u.mcr & MCR_OUT2) && pending_interrupt(u) != IIR_NO_INTERRUPT;
}

// COM1 and COM3 share IRQ 4, COM2 and COM4 IRQ 3: the line is active while either drives it.
void update_interrupt(const Uart& changed)
{
    uint8_t irq = COM_IRQ[changed.port];
    bool active = false;
    for (const auto& u : uarts)
        active |= u && COM_IRQ[u->port] == irq && requesting(*u);
    if (active)
        pic_raise(irq);
    else
        pic_lower(irq);
}

void shift_out(Uart& u)
{
    size_t capacity = wire_capacity(u);
    for (;;) {
        if (!u.shifting && !u.tx.empty()) {
            u.shifting = u.tx.front();
            u.tx.pop_front();
            u.tx_empty_pending |= u.tx.empty();
        }
        if (!u.shifting || u.line_busy >= capacity || u.outgoing.size() >= capacity)
            return;
        u.line_busy += u.paced ? 1 : 0;
        u.outgoing.push_back(*u.shifting);
        u.shifting.reset();
    }
}

// The line sends at its rate by the host's clock, the part of a byte each safe point's moment
// is worth carried on to the next, and a serial tty at least a byte; an idle line saves up no
// time.
void let_line_send(Uart& u)
{
    int64_t now = the_host().now_ms();
    uint64_t elapsed = now > u.last_send_ms ? uint64_t(now - u.last_send_ms) : 0;
    u.last_send_ms = now;
    if (u.line_busy == 0) {
        u.send_credit = 0;
        return;
    }
    const uint64_t per_byte = BITS_PER_CHARACTER * MS_PER_SECOND;
    u.send_credit += elapsed * line_rate(u);
    size_t sent = size_t(u.send_credit / per_byte);
    if (u.wired)
        sent = std::max<size_t>(sent, 1);
    u.send_credit %= per_byte;
    u.line_busy -= std::min(sent, u.line_busy);
    if (u.line_busy == 0)
        u.send_credit = 0;
}

void put_on_line(Uart& u)
{
    if (u.outgoing.empty())
        return;
    size_t taken = the_host().line_write(u.port, u.outgoing.data(), u.outgoing.size());
    u.flowing = taken >= u.outgoing.size();
    u.outgoing.erase(u.outgoing.begin(), u.outgoing.begin() + std::min(taken, u.outgoing.size()));
}

void take_from_line(Uart& u)
{
    if (!u.incoming.empty())
        return;
    uint8_t buffer[HOST_READ_CHUNK];
    size_t got = the_host().line_read(u.port, buffer, sizeof buffer);
    u.incoming.insert(u.incoming.end(), buffer, buffer + std::min(got, sizeof buffer));
}

void fill_receiver(Uart& u)
{
    while (u.rx.size() < fifo_depth(u) && !u.incoming.empty()) {
        u.rx.push_back(u.incoming.front());
        u.incoming.pop_front();
        u.receiver_active = true;
    }
}

void sample_modem_lines(Uart& u)
{
    uint8_t lines = MSR_CTS | MSR_DSR | (the_host().line_carrier(u.port) ? MSR_DCD : 0);
    if ((lines ^ u.modem_lines) & MSR_DCD)
        u.modem_deltas |= MSR_DELTA_DCD;
    u.modem_lines = lines;
}

// The FIFO's time-out: bytes below the trigger level wait, and no byte came or went since
// the last safe point.
void note_quiet_receiver(Uart& u)
{
    if (u.fifos && !u.rx.empty() && !u.receiver_active)
        u.timeout_pending = true;
    u.receiver_active = false;
}

void poll(Uart& u)
{
    put_on_line(u);
    let_line_send(u);
    shift_out(u);
    take_from_line(u);
    sample_modem_lines(u);
    fill_receiver(u);
    note_quiet_receiver(u);
    update_interrupt(u);
}

void poll_all()
{
    for (auto& u : uarts)
        if (u)
            poll(*u);
}

void apply_rate(Uart& u)
{
    if (u.divisor == 0 || u.divisor == u.line_divisor)
        return;
    u.line_divisor = u.divisor;
    the_host().line_set_rate(u.port, UART_CLOCK_RATE / u.divisor);
}

uint8_t take_received(Uart& u)
{
    if (!u.rx.empty()) {
        u.last_received = u.rx.front();
        u.rx.pop_front();
        u.receiver_active = true;
        u.timeout_pending = false;
        fill_receiver(u);
    }
    return u.last_received;
}

// A byte written while the holding register (or the FIFO) is full is lost, as on the chip.
bool queue_transmit(Uart& u, uint8_t byte)
{
    if (u.tx.size() >= fifo_depth(u))
        return false;
    u.tx.push_back(byte);
    u.tx_empty_pending = false;
    shift_out(u);
    return true;
}

void set_dtr(Uart& u, bool on)
{
    if (!on)
        put_on_line(u); // what was shifted out reaches the line before the hang-up
    the_host().line_set_dtr(u.port, on);
    sample_modem_lines(u);
}

bool divisor_latched(const Uart& u)
{
    return u.lcr & LCR_DLAB;
}

uint8_t read_data(Uart& u)
{
    return divisor_latched(u) ? uint8_t(u.divisor & 0xFF) : take_received(u);
}

uint8_t read_interrupt_enable(const Uart& u)
{
    return divisor_latched(u) ? uint8_t(u.divisor >> 8) : u.ier;
}

// Reading IIR while it reports THRE is what clears that condition.
uint8_t read_identification(Uart& u)
{
    uint8_t id = pending_interrupt(u);
    if (id == IIR_TX_EMPTY)
        u.tx_empty_pending = false;
    return id | (u.fifos ? IIR_FIFOS_ENABLED : 0);
}

uint8_t line_status(const Uart& u)
{
    uint8_t status = u.rx.empty() ? 0 : LSR_DATA_READY;
    if (u.tx.empty())
        status |= LSR_THR_EMPTY;
    if (u.tx.empty() && !u.shifting && u.line_busy == 0 && u.outgoing.empty() &&
        the_host().line_unsent(u.port) == 0)
        status |= LSR_TX_EMPTY;
    return status;
}

// DCD is a pin: reading MSR shows it as it is now.
uint8_t read_modem_status(Uart& u)
{
    sample_modem_lines(u);
    uint8_t status = u.modem_lines | u.modem_deltas;
    u.modem_deltas = 0;
    return status;
}

uint8_t read_scratch(const Uart& u)
{
    return u.model == UartModel::Ins8250 ? NO_REGISTER : u.scratch;
}

void write_data(Uart& u, uint8_t value)
{
    if (divisor_latched(u))
        u.divisor = uint16_t((u.divisor & 0xFF00) | value);
    else
        queue_transmit(u, value);
}

// Enabling the THRE interrupt while the holding register is empty raises it at once, which is
// how a driver starts an idle transmitter.
void write_interrupt_enable(Uart& u, uint8_t value)
{
    if (divisor_latched(u)) {
        u.divisor = uint16_t((u.divisor & 0x00FF) | (value << 8));
        return;
    }
    u.ier = value & IER_WRITABLE;
    if ((u.ier & IER_TX_EMPTY) && u.tx.empty())
        u.tx_empty_pending = true;
}

void clear_receive_fifo(Uart& u)
{
    u.rx.clear();
    u.timeout_pending = false;
}

void clear_transmit_fifo(Uart& u)
{
    u.tx_empty_pending |= !u.tx.empty();
    u.tx.clear();
}

// Only the 16550A has a FIFO control register; switching the FIFOs on or off empties them,
// and the trigger level is taken while they are on.
void write_fifo_control(Uart& u, uint8_t value)
{
    if (u.model != UartModel::Ns16550A)
        return;
    bool enable = value & FCR_ENABLE;
    if (enable != u.fifos) {
        clear_receive_fifo(u);
        clear_transmit_fifo(u);
    }
    u.fifos = enable;
    if (!enable)
        return;
    if (value & FCR_CLEAR_RX)
        clear_receive_fifo(u);
    if (value & FCR_CLEAR_TX)
        clear_transmit_fifo(u);
    u.trigger = TRIGGER_LEVELS[value >> FCR_TRIGGER_SHIFT];
}

// The rate changes when the divisor latch is closed again after both bytes were written.
// Programming the line's format is also what puts the host line back in the session's mode.
void write_line_control(Uart& u, uint8_t value)
{
    bool latch_closed = divisor_latched(u) && !(value & LCR_DLAB);
    u.lcr = value;
    if (latch_closed)
        apply_rate(u);
    if (!(value & LCR_DLAB))
        the_host().line_restore_mode(u.port);
}

void write_modem_control(Uart& u, uint8_t value)
{
    bool dtr_changed = (value ^ u.mcr) & MCR_DTR;
    u.mcr = value & MCR_WRITABLE;
    if (dtr_changed)
        set_dtr(u, u.mcr & MCR_DTR);
}

void write_scratch(Uart& u, uint8_t value)
{
    u.scratch = value;
}

uint8_t read_register(uint16_t address)
{
    Uart& u = *uart_at(address);
    uint8_t value = NO_REGISTER;
    switch (address - COM_BASE[u.port]) {
    case UART_DATA:
        value = read_data(u);
        break;
    case UART_IER:
        value = read_interrupt_enable(u);
        break;
    case UART_IIR:
        value = read_identification(u);
        break;
    case UART_LCR:
        value = u.lcr;
        break;
    case UART_MCR:
        value = u.mcr;
        break;
    case UART_LSR:
        value = line_status(u);
        break;
    case UART_MSR:
        value = read_modem_status(u);
        break;
    case UART_SCRATCH:
        value = read_scratch(u);
        break;
    }
    update_interrupt(u);
    return value;
}

// LSR and MSR are read-only: writes to them do nothing.
void write_register(uint16_t address, uint8_t value)
{
    Uart& u = *uart_at(address);
    switch (address - COM_BASE[u.port]) {
    case UART_DATA:
        write_data(u, value);
        break;
    case UART_IER:
        write_interrupt_enable(u, value);
        break;
    case UART_IIR:
        write_fifo_control(u, value);
        break;
    case UART_LCR:
        write_line_control(u, value);
        break;
    case UART_MCR:
        write_modem_control(u, value);
        break;
    case UART_SCRATCH:
        write_scratch(u, value);
        break;
    }
    update_interrupt(u);
}

Uart* present(int port)
{
    return port >= 0 && port < host::PORT_COUNT && uarts[port] ? &*uarts[port] : nullptr;
}

} // namespace

// Each port with a host line behind it has its chip, which comes up as the BBS left the port
// before starting the program: DTR and RTS raised, 8N1 at 38400 bps, interrupts off.
void uart_boot(UartModel model, bool pace_every_line)
{
    uarts = {};
    uart_model = model;
    pace_all_lines = pace_every_line;
    for (int port = 0; port < host::PORT_COUNT; ++port)
        if (the_host().line_bound(port))
            uart_attach(port);
    add_device_poll(poll_all);
}

void uart_attach(int port)
{
    Uart& u = uarts[port].emplace();
    u.port = port;
    u.model = uart_model;
    u.last_send_ms = the_host().now_ms();
    u.wired = the_host().line_has_wire(port);
    u.paced = pace_all_lines || u.wired;
    sample_modem_lines(u);
    u.modem_deltas = 0;
    map_ports(COM_BASE[port], UART_REGISTERS, read_register, write_register);
}

bool uart_present(int port)
{
    return present(port) != nullptr;
}

bool uart_receive(int port, uint8_t& byte)
{
    Uart* u = present(port);
    if (!u || u->rx.empty())
        return false;
    byte = take_received(*u);
    return true;
}

// What a driver that writes THR whenever THRE is set gets in now: on a line without a wire a
// host write's worth at once, since each byte passes the FIFO and the shift register at once.
size_t uart_transmit_block(int port, const uint8_t* data, size_t size)
{
    Uart* u = present(port);
    if (!u)
        return 0;
    size_t taken = 0;
    if (!u->paced && u->tx.empty() && !u->shifting && u->outgoing.size() < HOST_WRITE_CHUNK) {
        taken = std::min(size, HOST_WRITE_CHUNK - u->outgoing.size());
        u->outgoing.insert(u->outgoing.end(), data, data + taken);
        u->tx_empty_pending |= taken > 0;
    }
    while (taken < size && queue_transmit(*u, data[taken]))
        ++taken;
    return taken;
}

bool uart_transmitter_empty(int port)
{
    Uart* u = present(port);
    return !u || (line_status(*u) & LSR_TX_EMPTY);
}

void uart_program_line(int port, uint32_t bits_per_second, uint8_t line_control)
{
    Uart* u = present(port);
    if (!u || bits_per_second == 0 || bits_per_second > UART_CLOCK_RATE)
        return;
    u->divisor = uint16_t(UART_CLOCK_RATE / bits_per_second);
    u->lcr = line_control & ~LCR_DLAB;
    apply_rate(*u);
    the_host().line_restore_mode(port);
}

void uart_restore_line_mode(int port)
{
    if (present(port))
        the_host().line_restore_mode(port);
}

void uart_set_dtr(int port, bool on)
{
    Uart* u = present(port);
    if (!u || bool(u->mcr & MCR_DTR) == on)
        return;
    u->mcr = on ? (u->mcr | MCR_DTR) : (u->mcr & ~MCR_DTR);
    set_dtr(*u, on);
}

bool uart_driven(int port)
{
    Uart* u = present(port);
    return u && (u->mcr & MCR_OUT2);
}

bool uart_carrier(int port)
{
    Uart* u = present(port);
    if (!u)
        return false;
    sample_modem_lines(*u);
    return u->modem_lines & MSR_DCD;
}

void uart_purge_received(int port)
{
    Uart* u = present(port);
    if (!u)
        return;
    clear_receive_fifo(*u);
    u->incoming.clear();
    uint8_t buffer[HOST_READ_CHUNK];
    size_t discarded = 0, got = 0;
    do {
        got = the_host().line_read(port, buffer, sizeof buffer);
        discarded += got;
    } while (got > 0 && discarded < PURGE_LIMIT);
    update_interrupt(*u);
}

size_t uart_output_queued()
{
    size_t queued = 0;
    for (const auto& u : uarts)
        if (u)
            queued += u->tx.size() + (u->shifting ? 1 : 0) + u->outgoing.size();
    return queued;
}

bool uart_output_flowing()
{
    bool flowing = false;
    for (auto& u : uarts)
        if (u && !u->paced)
            flowing |= std::exchange(u->flowing, false);
    return flowing;
}

} // namespace vpc
