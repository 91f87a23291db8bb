// The serial port driver: the door's only link to the caller's modem line. _com_ini opens the
// port through a resident FOSSIL driver (INT 14h) when one answers, and otherwise drives the
// 8250/16450/16550 UART and the 8259 directly, with a receive ring and a transmit ring that its
// interrupt handler fills and empties. Every other operation takes the branch _com_ini chose.
// The main line changes what the handler shares with it (rings, counts, IER) only with
// interrupts disabled. The rings live from just before the handler is installed until it has
// been removed again at close, so reopening the port after every child uses up no memory.

#include "door/internal.h"

#include "vpc/bios_data.h"
#include "vpc/cpu.h"
#include "vpc/dos_memory.h"
#include "vpc/fossil.h"

#include <cstdio>
#include <cstring>
#include <string>

char* rx_queue = nullptr;
int16_t rx_queue_size = 0;
int16_t rx_in = 0;
int16_t rx_out = 0;
int16_t rx_chars = 0;
char* tx_queue = nullptr;
int16_t tx_queue_size = 0;
int16_t tx_in = 0;
int16_t tx_out = 0;
int16_t tx_chars = 0;
uint16_t uart_data = 0, uart_ier = 0, uart_iir = 0, uart_lcr = 0, uart_mcr = 0, uart_lsr = 0,
         uart_msr = 0;
uint8_t old_ier = 0;
uint8_t old_mcr = 0;
int16_t intnum = 0;
vpc::FarVector old_vector = 0;
uint16_t i8259mask_reg = 0;
uint16_t i8259eoi_reg = 0;
uint16_t i8259master_eoi_reg = 0;
uint8_t i8259bit = 0;
uint8_t old_i8259_mask = 0;
uint8_t fifo_control = 0;
uint8_t using_fifo = 0;

namespace {

// INT 14h, the FOSSIL interface.
constexpr uint8_t FOSSIL_SET_LINE = 0x00;
constexpr uint8_t FOSSIL_RECEIVE = 0x02;
constexpr uint8_t FOSSIL_STATUS = 0x03;
constexpr uint8_t FOSSIL_INITIALISE = 0x04;
constexpr uint8_t FOSSIL_DEINITIALISE = 0x05;
constexpr uint8_t FOSSIL_DTR = 0x06;
constexpr uint8_t FOSSIL_PURGE_INPUT = 0x0A;
constexpr uint8_t FOSSIL_TRANSMIT = 0x0B;
constexpr uint16_t LARGEST_FOSSIL_BLOCK = 0xFFFF;
constexpr uint8_t STATUS_INPUT_READY = 0x01;  // AH
constexpr uint8_t STATUS_OUTPUT_EMPTY = 0x40; // AH
constexpr uint8_t STATUS_CARRIER = 0x80;      // AL

// The FOSSIL rate codes for 8N1 (the low five bits 00011).
struct RateCode {
    uint32_t bps;
    uint8_t code;
};
constexpr RateCode FOSSIL_RATES[] = {{300, 0x43},  {600, 0x63},  {1200, 0x83},  {2400, 0xA3},
                                     {4800, 0xC3}, {9600, 0xE3}, {19200, 0x03}, {38400, 0x23}};

// INT 21h, the vector services.
constexpr uint8_t DOS_SET_VECTOR = 0x25;
constexpr uint8_t DOS_GET_VECTOR = 0x35;

// The BIOS data area's table of serial port addresses, one word per port.
constexpr uint16_t BIOS_DATA_SEGMENT = 0x0040;
constexpr uint16_t BIOS_COM_TABLE = 0x0000;
constexpr int BIOS_COM_PORTS = 4;

// The UART's registers and bits.
constexpr uint8_t IER_RX_DATA = 0x01, IER_TX_EMPTY = 0x02;
constexpr uint8_t IIR_NO_INTERRUPT = 0x01, IIR_ID_SHIFT = 1, IIR_ID_MASK = 0x03,
                  IIR_FIFO_BITS = 0xC0;
constexpr uint8_t ID_MODEM_STATUS = 0, ID_TX_EMPTY = 1, ID_RX_DATA = 2, ID_LINE_STATUS = 3;
constexpr uint8_t FCR_ENABLE = 0x01, FCR_CLEAR_RX = 0x02, FCR_CLEAR_TX = 0x04;
constexpr uint8_t FCR_TRIGGER_1 = 0x00, FCR_TRIGGER_4 = 0x40, FCR_TRIGGER_8 = 0x80,
                  FCR_TRIGGER_14 = 0xC0;
constexpr uint8_t LCR_8N1 = 0x03, LCR_DLAB = 0x80;
constexpr uint8_t MCR_DTR = 0x01, MCR_RTS = 0x02, MCR_OUT2 = 0x08;
constexpr uint8_t LSR_THR_EMPTY = 0x20;
constexpr uint8_t MSR_DCD = 0x80;
constexpr uint32_t UART_CLOCK_RATE = 115200;
constexpr uint32_t LARGEST_DIVISOR = 0xFFFF;

// The 8259 pair.
constexpr uint16_t PIC_MASTER_COMMAND = 0x20, PIC_MASTER_MASK = 0x21;
constexpr uint16_t PIC_SLAVE_COMMAND = 0xA0, PIC_SLAVE_MASK = 0xA1;
constexpr uint8_t PIC_EOI = 0x20;
constexpr uint8_t MASTER_VECTOR_BASE = 0x08;
constexpr uint8_t SLAVE_VECTOR_BASE = 0x68; // IRQ 8 is vector 70h
constexpr uint8_t SLAVE_FIRST_IRQ = 8;
constexpr uint8_t LAST_IRQ = 15;

// Defaults.
constexpr uint16_t DEFAULT_RX_BUF = 256;
constexpr uint16_t DEFAULT_TX_BUF = 1024;
constexpr uint16_t LARGEST_RING = 32767; // every index and count is a signed 16-bit number
constexpr int8_t DEFAULT_FIFO_TRIGGER = 4;
constexpr uint8_t COM1_COM3_IRQ = 4, COM2_COM4_IRQ = 3;

struct Trigger {
    int8_t level;
    uint8_t bits;
};
constexpr Trigger FIFO_TRIGGERS[] = {
    {1, FCR_TRIGGER_1}, {4, FCR_TRIGGER_4}, {8, FCR_TRIGGER_8}, {14, FCR_TRIGGER_14}};

constexpr char FOSSIL_METHOD = 1;
constexpr char INTERNAL_METHOD = 2;

const char* const NOT_ENOUGH_MEMORY = "Critical Error [Lintel]: Not enough memory.\n";
constexpr size_t HANDED_LINE_MESSAGE_SIZE = 160;
const char* const ADDRESS_UNKNOWN = "Critical Error [Lintel]: Serial port address unknown.\n";
const char* const NO_UART = "Critical Error [Lintel]: No UART at specified port address.\n";

uint16_t fossil_call(uint8_t function, uint8_t al = 0)
{
    vpc::Regs r;
    r.ax = uint16_t((function << 8) | al);
    r.dx = uint8_t(od_control.port);
    vpc::int86(vpc::FOSSIL_INTERRUPT, r);
    return r.ax;
}

bool using_fossil()
{
    return od_control.od_com_method == FOSSIL_METHOD;
}

int16_t advance(int16_t index, int16_t size)
{
    return int16_t(index + 1 == size ? 0 : index + 1);
}

void apply_forced_settings()
{
    if (_forced_bps != 1 && ((od_control.od_disable & DISABLE_LOCAL_RATE) || od_control.baud != 0))
        od_control.baud = _forced_bps;
    if (_forced_port != -1)
        od_control.port = _forced_port;
}

// A resident FOSSIL driver knows the port better than the door does: when it answers the
// signature it takes the port, and is told the rate when the rate is one of its codes.
bool open_fossil()
{
    if (od_control.od_no_fossil)
        return false;
    vpc::Regs r;
    r.ax = uint16_t(FOSSIL_INITIALISE << 8);
    r.bx = 0;
    r.dx = uint8_t(od_control.port);
    vpc::int86(vpc::FOSSIL_INTERRUPT, r);
    if (r.ax != vpc::FOSSIL_SIGNATURE)
        return false;
    od_control.od_com_method = FOSSIL_METHOD;
    if (od_control.od_disable & DISABLE_FOSSIL_RATE)
        return true;
    for (const RateCode& rate : FOSSIL_RATES)
        if (rate.bps == od_control.baud)
            fossil_call(FOSSIL_SET_LINE, rate.code);
    return true;
}

uint16_t ring_size(uint16_t wanted, uint16_t fallback)
{
    if (wanted == 0)
        return fallback;
    return wanted > LARGEST_RING ? LARGEST_RING : wanted;
}

void allocate_rings()
{
    od_control.od_com_rx_buf = ring_size(od_control.od_com_rx_buf, DEFAULT_RX_BUF);
    od_control.od_com_tx_buf = ring_size(od_control.od_com_tx_buf, DEFAULT_TX_BUF);
    tx_queue_size = int16_t(od_control.od_com_tx_buf);
    rx_queue_size = int16_t(od_control.od_com_rx_buf);
    tx_queue = static_cast<char*>(vpc::farmalloc(uint16_t(tx_queue_size)));
    rx_queue = tx_queue ? static_cast<char*>(vpc::farmalloc(uint16_t(rx_queue_size))) : nullptr;
    if (!tx_queue || !rx_queue)
        _critical_error(NOT_ENOUGH_MEMORY);
}

void free_rings()
{
    vpc::farfree(rx_queue);
    vpc::farfree(tx_queue);
    rx_queue = nullptr;
    tx_queue = nullptr;
}

uint16_t base_address()
{
    if (od_control.od_com_address == 0 && od_control.port >= 0 && od_control.port < BIOS_COM_PORTS)
        od_control.od_com_address = int16_t(
            vpc::peek_word(BIOS_DATA_SEGMENT, uint16_t(BIOS_COM_TABLE + 2 * od_control.port)));
    if (od_control.od_com_address == 0)
        _critical_error(ADDRESS_UNKNOWN);
    return uint16_t(od_control.od_com_address);
}

// DOOR32.SYS hands the caller over as a descriptor the BBS left open, as a FOSSIL for telnet
// is given the socket's handle: the port gets that line unless one is behind it already (a
// line the machine's settings name, or the door's own from an earlier start).
void attach_handed_line()
{
    if (door32_line == DOOR32_LOCAL || od_control.port < 0 || od_control.port >= BIOS_COM_PORTS)
        return;
    if (vpc::peek_word(BIOS_DATA_SEGMENT, uint16_t(BIOS_COM_TABLE + 2 * od_control.port)) != 0)
        return;
    std::string error;
    if (vpc::serial_attach_descriptor(od_control.port, door32_handle, door32_line == DOOR32_TELNET,
                                      error))
        return;
    char message[HANDED_LINE_MESSAGE_SIZE];
    std::snprintf(message, sizeof message,
                  "Critical Error [Lintel]: Unable to use the line DOOR32.SYS names (%s).\n",
                  error.c_str());
    _critical_error(message);
}

void set_register_addresses(uint16_t base)
{
    uart_data = base;
    uart_ier = uint16_t(base + 1);
    uart_iir = uint16_t(base + 2);
    uart_lcr = uint16_t(base + 3);
    uart_mcr = uint16_t(base + 4);
    uart_lsr = uint16_t(base + 5);
    uart_msr = uint16_t(base + 6);
}

void set_controller(uint8_t irq)
{
    bool slave = irq >= SLAVE_FIRST_IRQ;
    intnum = int16_t(irq + (slave ? SLAVE_VECTOR_BASE : MASTER_VECTOR_BASE));
    i8259mask_reg = slave ? PIC_SLAVE_MASK : PIC_MASTER_MASK;
    i8259eoi_reg = slave ? PIC_SLAVE_COMMAND : PIC_MASTER_COMMAND;
    i8259master_eoi_reg = slave ? PIC_MASTER_COMMAND : 0;
    i8259bit = uint8_t(1 << (irq % 8));
}

// Nothing answers at an address without a UART, so an IER that does not read back the 0
// just written means there is no UART to drive.
void probe_uart()
{
    old_ier = vpc::inp(uart_ier);
    vpc::outp(uart_ier, 0);
    if (vpc::inp(uart_ier) != 0)
        _critical_error(NO_UART);
}

void mask_irq()
{
    vpc::cli();
    old_i8259_mask = vpc::inp(i8259mask_reg);
    vpc::outp(i8259mask_reg, old_i8259_mask | i8259bit);
    vpc::sti();
}

void unmask_irq()
{
    vpc::cli();
    vpc::outp(i8259mask_reg, vpc::inp(i8259mask_reg) & uint8_t(~i8259bit));
    vpc::sti();
}

// Any level the FIFO does not have is rewritten to 4.
uint8_t trigger_bits()
{
    for (const Trigger& trigger : FIFO_TRIGGERS)
        if (trigger.level == od_control.od_com_fifo_trigger)
            return trigger.bits;
    od_control.od_com_fifo_trigger = DEFAULT_FIFO_TRIGGER;
    return FCR_TRIGGER_4;
}

// DTR holds the caller's call: dropping it hangs up, so it stays as the BBS left it; RTS and
// OUT2 (the UART's interrupt gate) go on. A 16550A reads its FIFO bits
// back as set once the FIFOs are on; a 16450 or 8250 reads 0.
void program_modem_and_fifo()
{
    vpc::cli();
    old_mcr = vpc::inp(uart_mcr);
    vpc::outp(uart_mcr, (old_mcr & MCR_DTR) | MCR_RTS | MCR_OUT2);
    if (!od_control.od_com_no_fifo) {
        fifo_control = FCR_ENABLE | trigger_bits();
        vpc::outp(uart_iir, fifo_control);
        using_fifo = vpc::inp(uart_iir) & IIR_FIFO_BITS;
    }
    vpc::sti();
}

// A rate that 115200 does not divide keeps the rate the port already has, so a BBS
// that locked its port at 38400 and passed a connect rate of 16800 keeps its 38400. So does a
// rate so low that its divisor would not fit the latch's 16 bits.
void set_divisor()
{
    uint32_t divisor = 0, remainder = 0;
    _ulongdiv(&divisor, &remainder, UART_CLOCK_RATE, od_control.baud);
    if (remainder != 0 || divisor == 0 || divisor > LARGEST_DIVISOR)
        return;
    vpc::cli();
    vpc::outp(uart_lcr, vpc::inp(uart_lcr) | LCR_DLAB);
    vpc::outp(uart_data, uint8_t(divisor & 0xFF));
    vpc::outp(uart_ier, uint8_t(divisor >> 8));
    vpc::outp(uart_lcr, vpc::inp(uart_lcr) & uint8_t(~LCR_DLAB));
    vpc::sti();
}

void open_uart()
{
    od_control.od_com_method = INTERNAL_METHOD;
    allocate_rings();
    set_register_addresses(base_address());
    if (od_control.od_com_irq == 0 || od_control.od_com_irq > LAST_IRQ)
        od_control.od_com_irq =
            (od_control.port == 0 || od_control.port == 2) ? COM1_COM3_IRQ : COM2_COM4_IRQ;
    set_controller(od_control.od_com_irq);
    probe_uart();
    mask_irq();
    _com_uart_flush_tx();
    _com_uart_flush_rx();
    old_vector = _get_vect(char(intnum));
    _set_vect(char(intnum), vpc::handler_address(_com_uart_isr));
    vpc::outp(uart_lcr, LCR_8N1);
    program_modem_and_fifo();
    vpc::outp(uart_ier, IER_RX_DATA);
    unmask_irq();
    set_divisor();
}

void close_uart()
{
    vpc::outp(uart_mcr, old_mcr);
    vpc::outp(uart_ier, old_ier);
    vpc::cli();
    uint8_t mask = vpc::inp(i8259mask_reg) & uint8_t(~i8259bit);
    vpc::outp(i8259mask_reg, mask | (old_i8259_mask & i8259bit));
    vpc::sti();
    _set_vect(char(intnum), old_vector);
    free_rings();
}

// The handler's transmitter-empty case: one byte per pass, or the transmit interrupt goes off
// when the ring is empty.
void isr_transmit()
{
    if (tx_chars <= 0) {
        vpc::outp(uart_ier, vpc::inp(uart_ier) & uint8_t(~IER_TX_EMPTY));
        return;
    }
    if (!(vpc::inp(uart_lsr) & LSR_THR_EMPTY))
        return;
    vpc::outp(uart_data, uint8_t(tx_queue[tx_out]));
    tx_out = advance(tx_out, tx_queue_size);
    --tx_chars;
}

// A full ring takes no more: the receive interrupt is masked, and the bytes wait in the UART
// and on the line until the main line has taken one from the ring.
void isr_receive()
{
    if (rx_chars >= rx_queue_size) {
        vpc::outp(uart_ier, vpc::inp(uart_ier) & uint8_t(~IER_RX_DATA));
        return;
    }
    uint8_t byte = vpc::inp(uart_data);
    rx_queue[rx_in] = char(byte);
    rx_in = advance(rx_in, rx_queue_size);
    ++rx_chars;
}

// One stretch of the internal block send: as much as fits now, in at most two copies.
int queue_block(const char* buffer, int length)
{
    vpc::cli();
    int room = tx_queue_size - tx_chars;
    int n = length < room ? length : room;
    int to_end = tx_queue_size - tx_in;
    int first = n < to_end ? n : to_end;
    int second = n - first;
    std::memcpy(tx_queue + tx_in, buffer, size_t(first));
    if (second != 0) {
        std::memcpy(tx_queue, buffer + first, size_t(second));
        tx_in = int16_t(second);
    } else {
        tx_in = int16_t(tx_in + n == tx_queue_size ? 0 : tx_in + n);
    }
    tx_chars = int16_t(tx_chars + n);
    vpc::outp(uart_ier, vpc::inp(uart_ier) | IER_TX_EMPTY);
    vpc::sti();
    return n;
}

// A block write's count is 16 bits (CX), so a longer block goes in pieces of at most that.
void fossil_send_buf(const char* buffer, int length)
{
    for (;;) {
        uint16_t count = length > LARGEST_FOSSIL_BLOCK ? LARGEST_FOSSIL_BLOCK : uint16_t(length);
        uint16_t accepted = vpc::fossil_write_block(uint8_t(od_control.port), buffer, count);
        if (accepted >= length)
            return;
        od_kernel();
        giveup_slice();
        buffer += accepted;
        length -= accepted;
    }
}

void internal_send_buf(const char* buffer, int length)
{
    while (length > 0) {
        int n = queue_block(buffer, length);
        buffer += n;
        length -= n;
        if (length > 0) {
            od_kernel();
            giveup_slice();
        }
    }
}

} // namespace

void _com_ini(void)
{
    apply_forced_settings();
    if (od_control.baud == 0)
        return;
    attach_handed_line();
    if (!open_fossil())
        open_uart();
}

void _com_close(void)
{
    if (od_control.baud == 0)
        return;
    if (using_fossil())
        fossil_call(FOSSIL_DEINITIALISE);
    else
        close_uart();
}

int _com_carrier(void)
{
    if (using_fossil())
        return fossil_call(FOSSIL_STATUS) & STATUS_CARRIER;
    return vpc::inp(uart_msr) & MSR_DCD;
}

void _com_dtr(char on)
{
    if (using_fossil()) {
        fossil_call(FOSSIL_DTR, on ? 1 : 0);
        return;
    }
    vpc::cli();
    uint8_t mcr = vpc::inp(uart_mcr);
    vpc::outp(uart_mcr, on ? (mcr | MCR_DTR) : (mcr & uint8_t(~MCR_DTR)));
    vpc::sti();
}

char _com_outbound(void)
{
    if (using_fossil())
        return ((fossil_call(FOSSIL_STATUS) >> 8) & STATUS_OUTPUT_EMPTY) ? 0 : 1;
    return tx_chars > 0;
}

char _com_inbound(void)
{
    if (using_fossil())
        return char((fossil_call(FOSSIL_STATUS) >> 8) & STATUS_INPUT_READY);
    return rx_chars > 0;
}

int _com_getchar(void)
{
    if (using_fossil())
        return fossil_call(FOSSIL_RECEIVE) & 0xFF;
    while (rx_chars == 0)
        od_kernel();
    vpc::cli();
    int byte = uint8_t(rx_queue[rx_out]);
    rx_out = advance(rx_out, rx_queue_size);
    --rx_chars;
    vpc::outp(uart_ier, vpc::inp(uart_ier) | IER_RX_DATA);
    vpc::sti();
    return byte;
}

// A full buffer is waited out giving the time slice away: that is also what lets the UART's
// interrupt in while a kernel pass is already under way and od_kernel returns at once.
void _com_sendchar(char c)
{
    if (using_fossil()) {
        while (fossil_call(FOSSIL_TRANSMIT, uint8_t(c)) == 0) {
            od_kernel();
            giveup_slice();
        }
        return;
    }
    while (!_com_uart_tx_ready()) {
        od_kernel();
        giveup_slice();
    }
    vpc::cli();
    tx_queue[tx_in] = c;
    tx_in = advance(tx_in, tx_queue_size);
    ++tx_chars;
    vpc::outp(uart_ier, vpc::inp(uart_ier) | IER_TX_EMPTY);
    vpc::sti();
}

void _com_send_buf(const char* buffer, int length)
{
    if (length <= 0)
        return;
    if (using_fossil())
        fossil_send_buf(buffer, length);
    else
        internal_send_buf(buffer, length);
}

void _com_clear_inbound(void)
{
    if (using_fossil())
        fossil_call(FOSSIL_PURGE_INPUT);
    else
        _com_uart_flush_rx();
}

char _com_uart_tx_ready(void)
{
    return tx_chars < tx_queue_size ? 1 : 0;
}

void _com_uart_flush_tx(void)
{
    vpc::cli();
    if (using_fifo)
        vpc::outp(uart_iir, fifo_control | FCR_CLEAR_TX);
    tx_in = 0;
    tx_out = 0;
    tx_chars = 0;
    vpc::sti();
}

void _com_uart_flush_rx(void)
{
    vpc::cli();
    if (using_fifo)
        vpc::outp(uart_iir, fifo_control | FCR_CLEAR_RX);
    rx_in = 0;
    rx_out = 0;
    rx_chars = 0;
    vpc::outp(uart_ier, vpc::inp(uart_ier) | IER_RX_DATA);
    vpc::sti();
}

// The handler runs with interrupts disabled throughout and serves every condition the UART
// reports before it ends the interrupt. Bit 3 of IIR, the FIFO time-out, is not looked at, so
// a time-out is served as received data.
void _com_uart_isr(void)
{
    for (;;) {
        uint8_t iir = vpc::inp(uart_iir);
        if (iir & IIR_NO_INTERRUPT)
            break;
        switch ((iir >> IIR_ID_SHIFT) & IIR_ID_MASK) {
        case ID_MODEM_STATUS:
            vpc::inp(uart_msr);
            break;
        case ID_TX_EMPTY:
            isr_transmit();
            break;
        case ID_RX_DATA:
            isr_receive();
            break;
        case ID_LINE_STATUS:
            vpc::inp(uart_lsr);
            break;
        }
    }
    vpc::outp(i8259eoi_reg, PIC_EOI);
    if (i8259master_eoi_reg)
        vpc::outp(i8259master_eoi_reg, PIC_EOI);
}

// INT 21h AH=25h: DS:DX is the new handler.
void _set_vect(char vector, vpc::FarVector handler)
{
    vpc::Regs r;
    r.ax = uint16_t((DOS_SET_VECTOR << 8) | uint8_t(vector));
    r.ds = uint16_t(handler >> 16);
    r.dx = uint16_t(handler & 0xFFFF);
    vpc::int86(vpc::DOS_INTERRUPT, r);
}

// INT 21h AH=35h: the vector comes back in ES:BX.
vpc::FarVector _get_vect(char vector)
{
    vpc::Regs r;
    r.ax = uint16_t((DOS_GET_VECTOR << 8) | uint8_t(vector));
    vpc::int86(vpc::DOS_INTERRUPT, r);
    return (vpc::FarVector(r.es) << 16) | r.bx;
}
