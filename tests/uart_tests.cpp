// The UARTs on the scripted host: the divisor latch and the host line's rate, what tells the
// three chips apart, the receive FIFO's trigger level and time-out, interrupt priorities, OUT2
// gating the request to the PIC, how much the transmitter takes before THRE clears, DTR and
// DCD, and that nothing the far end sends is lost while the program is slow to read.

#include "tests/support/door_test.h"

#include "vpc/bios_data.h"
#include "vpc/cpu.h"
#include "vpc/dos_memory.h"
#include "vpc/pic.h"
#include "vpc/uart.h"

#include <functional>

using namespace testing_support;
using vpc::UartModel;

namespace {

constexpr uint16_t COM1 = 0x3F8;
constexpr uint16_t COM2 = 0x2F8;
constexpr uint8_t IRQ4_VECTOR = 0x0C;
constexpr uint8_t IRQ4_BIT = 0x10;

std::function<void()> on_interrupt;
int interrupts = 0;

void test_handler()
{
    ++interrupts;
    if (on_interrupt)
        on_interrupt();
    vpc::outp(vpc::PIC_MASTER_COMMAND, vpc::PIC_EOI);
}

class Uart : public DoorTest {
protected:
    void SetUp() override
    {
        DoorTest::SetUp();
        on_interrupt = nullptr;
        interrupts = 0;
    }

    ScriptedHost& boot_uart(UartModel model = UartModel::Ns16550A)
    {
        vpc::Settings settings;
        settings.lines[0] = "scripted";
        settings.uart = model;
        settings.fossil = false;
        return boot({}, settings);
    }

    static uint8_t in(uint16_t offset) { return vpc::inp(COM1 + offset); }
    static void out(uint16_t offset, uint8_t value) { vpc::outp(COM1 + offset, value); }

    // A safe point after the clock has moved on by `ms`.
    void line_turn(int64_t ms = 1)
    {
        host->advance_ms(ms);
        vpc::safe_point();
    }

    static void set_divisor(uint16_t divisor)
    {
        out(vpc::UART_LCR, vpc::LCR_DLAB | vpc::LCR_8N1);
        out(vpc::UART_DATA, uint8_t(divisor & 0xFF));
        out(vpc::UART_IER, uint8_t(divisor >> 8));
        out(vpc::UART_LCR, vpc::LCR_8N1);
    }

    static void hook_irq4()
    {
        vpc::write_vector(IRQ4_VECTOR, vpc::handler_address(test_handler));
        vpc::outp(vpc::PIC_MASTER_MASK, vpc::inp(vpc::PIC_MASTER_MASK) & ~IRQ4_BIT);
    }

    static uint8_t identification() { return in(vpc::UART_IIR)&0x0F; }
};

struct DivisorCase {
    uint16_t divisor;
    uint32_t rate;
};

// The host line gets the rate once the latch is closed; the latch reads back what was written.
TEST_F(Uart, TheDivisorLatchSetsTheLineRate)
{
    boot_uart();
    for (DivisorCase c : {DivisorCase{1, 115200}, {2, 57600}, {12, 9600}, {384, 300}}) {
        out(vpc::UART_IER, vpc::IER_RX_DATA);
        set_divisor(c.divisor);
        EXPECT_EQ(host->far_end(0).rate, c.rate) << c.divisor;
        out(vpc::UART_LCR, vpc::LCR_DLAB);
        EXPECT_EQ(in(vpc::UART_DATA) | (in(vpc::UART_IER) << 8), c.divisor);
        out(vpc::UART_LCR, vpc::LCR_8N1);
        EXPECT_EQ(in(vpc::UART_IER), vpc::IER_RX_DATA) << "IER is back behind the latch";
    }
}

struct ModelCase {
    UartModel model;
    uint8_t fifo_bits;
    bool scratch;
};

// Drivers tell a 16550A by the IIR bits 7-6 after enabling the FIFOs, and an 8250 by its
// missing scratch register.
TEST_F(Uart, TheChipsTellThemselvesApart)
{
    const ModelCase cases[] = {{UartModel::Ns16550A, 0xC0, true},
                               {UartModel::Ns16450, 0x00, true},
                               {UartModel::Ins8250, 0x00, false}};
    for (const ModelCase& c : cases) {
        boot_uart(c.model);
        out(vpc::UART_IIR, vpc::FCR_ENABLE | vpc::FCR_TRIGGER_14);
        EXPECT_EQ(in(vpc::UART_IIR)&0xC0, c.fifo_bits);
        out(vpc::UART_SCRATCH, 0x5A);
        EXPECT_EQ(in(vpc::UART_SCRATCH), c.scratch ? 0x5A : 0xFF);
        vpc::power_off();
    }
}

TEST_F(Uart, OnlyBoundPortsHaveAChipAndATableEntry)
{
    boot_uart();
    EXPECT_EQ(vpc::peek_word(vpc::BIOS_DATA_SEGMENT, vpc::BIOS_COM_TABLE), COM1);
    EXPECT_EQ(vpc::peek_word(vpc::BIOS_DATA_SEGMENT, vpc::BIOS_COM_TABLE + 2), 0);
    vpc::outp(COM2 + vpc::UART_IER, 0);
    EXPECT_EQ(vpc::inp(COM2 + vpc::UART_IER), 0xFF);
}

struct TriggerCase {
    uint8_t fcr_bits;
    size_t level;
};

// Below the trigger level the bytes wait for the FIFO's time-out; at the level they are
// received data.
TEST_F(Uart, TheReceiveFifoInterruptsAtItsTriggerLevelOrOnTimeOut)
{
    const TriggerCase cases[] = {{vpc::FCR_TRIGGER_1, 1},
                                 {vpc::FCR_TRIGGER_4, 4},
                                 {vpc::FCR_TRIGGER_8, 8},
                                 {vpc::FCR_TRIGGER_14, 14}};
    for (const TriggerCase& c : cases) {
        boot_uart();
        out(vpc::UART_IIR, vpc::FCR_ENABLE | c.fcr_bits);
        out(vpc::UART_IER, vpc::IER_RX_DATA);
        if (c.level > 1) {
            host->caller_sends(0, std::string(c.level - 1, 'x'));
            line_turn();
            vpc::safe_point();
            EXPECT_EQ(identification(), vpc::IIR_CHAR_TIMEOUT) << c.level;
        }
        host->caller_sends(0, "y");
        line_turn();
        EXPECT_EQ(identification(), vpc::IIR_RX_DATA) << c.level;
        for (size_t i = 0; i < c.level; ++i)
            in(vpc::UART_DATA);
        EXPECT_EQ(in(vpc::UART_LSR)&vpc::LSR_DATA_READY, 0);
        EXPECT_EQ(identification(), vpc::IIR_NO_INTERRUPT);
        vpc::power_off();
    }
}

// Received data before the transmitter, the transmitter before the modem lines; each is
// cleared by what serves it: reading RBR, reading IIR, reading MSR.
TEST_F(Uart, InterruptsComeInPriorityOrder)
{
    boot_uart();
    out(vpc::UART_IIR, vpc::FCR_ENABLE);
    out(vpc::UART_IER, 0x0F);
    host->caller_sends(0, "A");
    line_turn();
    host->far_end(0).carrier = false;
    line_turn();
    EXPECT_EQ(in(vpc::UART_IIR), vpc::IIR_FIFOS_ENABLED | vpc::IIR_RX_DATA);
    EXPECT_EQ(in(vpc::UART_DATA), 'A');
    EXPECT_EQ(in(vpc::UART_IIR), vpc::IIR_FIFOS_ENABLED | vpc::IIR_TX_EMPTY);
    EXPECT_EQ(in(vpc::UART_IIR), vpc::IIR_FIFOS_ENABLED | vpc::IIR_MODEM_STATUS);
    EXPECT_EQ(in(vpc::UART_MSR), vpc::MSR_CTS | vpc::MSR_DSR | vpc::MSR_DELTA_DCD);
    EXPECT_EQ(in(vpc::UART_IIR), vpc::IIR_FIFOS_ENABLED | vpc::IIR_NO_INTERRUPT);
}

TEST_F(Uart, Out2GatesTheRequestToThePic)
{
    boot_uart();
    hook_irq4();
    std::string got;
    on_interrupt = [&] {
        while (in(vpc::UART_LSR)&vpc::LSR_DATA_READY)
            got += char(in(vpc::UART_DATA));
    };
    out(vpc::UART_IER, vpc::IER_RX_DATA);
    host->caller_sends(0, "A");
    line_turn();
    EXPECT_EQ(interrupts, 0);
    out(vpc::UART_MCR, vpc::MCR_DTR | vpc::MCR_RTS | vpc::MCR_OUT2);
    EXPECT_EQ(interrupts, 1);
    EXPECT_EQ(got, "A");
    vpc::cli();
    host->caller_sends(0, "B");
    line_turn();
    EXPECT_EQ(interrupts, 1) << "held off while the interrupt flag is clear";
    vpc::sti();
    EXPECT_EQ(got, "AB");
}

struct TransmitCase {
    UartModel model;
    uint16_t divisor;
    int until_full; // the wire (one tick of the rate, at least 16), the shift register, THR
    int more_kept;  // what the rest of a 16550A's FIFO takes written blind after that
};

// Inside a handler no safe point passes, so the line takes nothing: the wire, the shift
// register and the holding register fill, then THRE and TEMT are clear. Bytes written on
// regardless go into the rest of the FIFO, or are lost on a chip without one. Out of the
// handler, what was kept reaches the far end in order.
TEST_F(Uart, TheTransmitterTakesOneTickOfTheLineBeforeThreClears)
{
    const TransmitCase cases[] = {{UartModel::Ns16550A, 384, 16 + 1 + 1, 15},
                                  {UartModel::Ns16550A, 12, 52 + 1 + 1, 15},
                                  {UartModel::Ns16550A, 3, 210 + 1 + 1, 15},
                                  {UartModel::Ns16450, 384, 16 + 1 + 1, 0}};
    for (const TransmitCase& c : cases) {
        boot_uart(c.model);
        set_divisor(c.divisor);
        out(vpc::UART_IIR, vpc::FCR_ENABLE);
        hook_irq4();
        int written = 0;
        uint8_t status_when_full = 0xFF;
        auto write_next = [&] { out(vpc::UART_DATA, uint8_t('0' + written++ % 64)); };
        on_interrupt = [&] {
            in(vpc::UART_IIR);
            while (in(vpc::UART_LSR)&vpc::LSR_THR_EMPTY)
                write_next();
            status_when_full = in(vpc::UART_LSR);
            for (int i = 0; i < 20; ++i)
                write_next();
            out(vpc::UART_IER, 0);
        };
        out(vpc::UART_MCR, vpc::MCR_DTR | vpc::MCR_RTS | vpc::MCR_OUT2);
        out(vpc::UART_IER, vpc::IER_TX_EMPTY);
        EXPECT_EQ(written, c.until_full + 20) << c.divisor;
        EXPECT_EQ(status_when_full & (vpc::LSR_THR_EMPTY | vpc::LSR_TX_EMPTY), 0);
        for (int i = 0; i < 10; ++i)
            line_turn(1000);
        std::string expected;
        for (int i = 0; i < c.until_full + c.more_kept; ++i)
            expected += char('0' + i % 64);
        EXPECT_EQ(host->far_end(0).received, expected) << c.divisor;
        EXPECT_EQ(in(vpc::UART_LSR)&vpc::LSR_TX_EMPTY, vpc::LSR_TX_EMPTY);
        vpc::power_off();
    }
}

struct PaceCase {
    const char* line;
    bool pace_every_line;
    int until_full; // what the transmitter takes before THRE clears, no time passing
};

// A serial line is paced at its rate; a line without a wire takes a host write's worth at once,
// unless the sysop wants every line at a modem's pace.
TEST_F(Uart, OnlyALineWithAWireIsPacedAtItsRate)
{
    const PaceCase cases[] = {{"scripted", false, 16 + 1 + 1},
                              {NO_WIRE_LINE, false, 4096 + 1 + 1},
                              {NO_WIRE_LINE, true, 16 + 1 + 1}};
    for (const PaceCase& c : cases) {
        vpc::Settings settings;
        settings.lines[0] = c.line;
        settings.fossil = false;
        settings.pace_every_line = c.pace_every_line;
        boot({}, settings);
        set_divisor(384); // 300 bps
        hook_irq4();
        int written = 0;
        on_interrupt = [&] { // no safe point passes inside the handler
            in(vpc::UART_IIR);
            while ((in(vpc::UART_LSR)&vpc::LSR_THR_EMPTY) && written < 10000) {
                out(vpc::UART_DATA, 'x');
                ++written;
            }
            out(vpc::UART_IER, 0);
        };
        out(vpc::UART_MCR, vpc::MCR_DTR | vpc::MCR_RTS | vpc::MCR_OUT2);
        out(vpc::UART_IER, vpc::IER_TX_EMPTY);
        EXPECT_EQ(written, c.until_full) << c.line << c.pace_every_line;
        vpc::power_off();
    }
}

// TEMT is the line's own: on a line without a wire it stays clear while the host still holds
// bytes it has not sent on.
TEST_F(Uart, TheTransmitterIsEmptyOnlyWhenTheHostHasSentEverything)
{
    vpc::Settings settings;
    settings.lines[0] = NO_WIRE_LINE;
    settings.fossil = false;
    boot({}, settings);
    out(vpc::UART_DATA, 'x');
    line_turn(0);
    EXPECT_EQ(host->far_end(0).received, "x");
    host->far_end(0).unsent = 1;
    EXPECT_EQ(in(vpc::UART_LSR)&vpc::LSR_TX_EMPTY, 0);
    EXPECT_EQ(in(vpc::UART_LSR)&vpc::LSR_THR_EMPTY, vpc::LSR_THR_EMPTY);
    host->far_end(0).unsent = 0;
    EXPECT_EQ(in(vpc::UART_LSR)&vpc::LSR_TX_EMPTY, vpc::LSR_TX_EMPTY);
}

TEST_F(Uart, DtrDrivesTheLineAndDcdChangesAreReported)
{
    boot_uart();
    EXPECT_EQ(in(vpc::UART_MCR)&vpc::MCR_DTR, vpc::MCR_DTR) << "as the BBS left the port";
    out(vpc::UART_MCR, vpc::MCR_RTS);
    EXPECT_FALSE(host->far_end(0).dtr);
    EXPECT_EQ(host->far_end(0).dtr_drops, 1);
    out(vpc::UART_MCR, vpc::MCR_RTS | vpc::MCR_DTR);
    EXPECT_TRUE(host->far_end(0).dtr);
    EXPECT_EQ(in(vpc::UART_MSR)&vpc::MSR_DCD, vpc::MSR_DCD);
    host->far_end(0).carrier = false;
    line_turn();
    EXPECT_EQ(in(vpc::UART_MSR), vpc::MSR_CTS | vpc::MSR_DSR | vpc::MSR_DELTA_DCD);
    EXPECT_EQ(in(vpc::UART_MSR), vpc::MSR_CTS | vpc::MSR_DSR);
}

// The FIFO overflows on a real chip when the program is slow; here the far end's bytes wait
// on the wire instead, and every one of them arrives.
TEST_F(Uart, NothingTheFarEndSendsIsLost)
{
    boot_uart();
    out(vpc::UART_IIR, vpc::FCR_ENABLE | vpc::FCR_TRIGGER_8);
    std::string sent;
    for (int i = 0; i < 5000; ++i)
        sent += char(i * 7);
    host->caller_sends(0, sent);
    std::string got;
    for (int turns = 0; got.size() < sent.size() && turns < 100000; ++turns) {
        if (in(vpc::UART_LSR)&vpc::LSR_DATA_READY)
            got += char(in(vpc::UART_DATA));
        else
            line_turn();
    }
    EXPECT_EQ(got, sent);
}

} // namespace
