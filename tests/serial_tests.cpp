// The door's serial driver on the scripted host, through both of its branches: the choice of
// FOSSIL or UART, the rate rules of each, port addresses, IRQs and vectors, the FIFO trigger,
// the rings at their limits, the three critical errors, closing that puts back exactly what
// it found, and reopening that uses up no memory.

#include "tests/support/door_test.h"

#include "door/internal.h"
#include "vpc/bios_data.h"
#include "vpc/cpu.h"
#include "vpc/dos_memory.h"
#include "vpc/fossil.h"
#include "vpc/pic.h"
#include "vpc/uart.h"

#include <cstdlib>
#include <unistd.h>

using namespace testing_support;

namespace {

constexpr uint8_t ERRORLEVEL_ON_CRITICAL = 7;

struct Wiring {
    bool fossil = false;
    std::array<bool, 4> bound{true, false, false, false};
    vpc::UartModel uart = vpc::UartModel::Ns16550A;
};

class SerialDriver : public DoorTest {
protected:
    void SetUp() override
    {
        DoorTest::SetUp();
        od_control = od_control_type{};
    }

    ScriptedHost& boot_line(const Wiring& wiring = {})
    {
        vpc::Settings settings;
        for (int port = 0; port < 4; ++port)
            settings.lines[port] = wiring.bound[port] ? "scripted" : "";
        settings.fossil = wiring.fossil;
        settings.uart = wiring.uart;
        return boot({}, settings);
    }

    // The port alone, as start-up opens it; no other part of the door is started.
    int open_port(uint32_t baud, int8_t port = 0)
    {
        od_control.baud = baud;
        od_control.port = port;
        od_control.od_errorlevel[1] = ERRORLEVEL_ON_CRITICAL;
        return run_until_exit([] { _com_ini(); });
    }

    // The whole door in a remote session whose caller the program supplied, so that the
    // driver's waits can run kernel passes.
    void start_remote(uint32_t baud, int8_t port = 0)
    {
        DoorOptions caller = remote_caller(baud, false);
        caller.port = port;
        start_door(caller);
    }

    void line_turns(int turns = 20, int64_t ms_each = 1)
    {
        for (int i = 0; i < turns; ++i) {
            host->advance_ms(ms_each);
            vpc::safe_point();
        }
    }

    static uint16_t divisor(uint16_t base)
    {
        vpc::outp(base + vpc::UART_LCR, vpc::LCR_DLAB | vpc::LCR_8N1);
        uint16_t value = uint16_t(vpc::inp(base) | (vpc::inp(base + 1) << 8));
        vpc::outp(base + vpc::UART_LCR, vpc::LCR_8N1);
        return value;
    }

    static uint16_t largest_free_paragraphs()
    {
        uint16_t paragraphs = 0xFFFF, segment = 0;
        vpc::dos_allocate(paragraphs, segment);
        return paragraphs;
    }
};

TEST_F(SerialDriver, LocalModeOpensNothing)
{
    boot_line({.fossil = true});
    EXPECT_EQ(open_port(0), -1);
    EXPECT_EQ(od_control.od_com_method, 0);
    EXPECT_EQ(rx_queue, nullptr);
    EXPECT_EQ(tx_queue, nullptr);
    _com_close();
    EXPECT_EQ(host->far_end(0).dtr_drops, 0);
}

struct MethodCase {
    bool fossil_loaded;
    int8_t no_fossil;
    int8_t method;
};

TEST_F(SerialDriver, TheFossilIsTakenWhenItAnswersAndNotRefused)
{
    for (MethodCase c : {MethodCase{true, 0, 1}, {true, 1, 2}, {false, 0, 2}}) {
        boot_line({.fossil = c.fossil_loaded});
        od_control.od_no_fossil = c.no_fossil;
        EXPECT_EQ(open_port(38400), -1);
        EXPECT_EQ(od_control.od_com_method, c.method) << c.fossil_loaded << int(c.no_fossil);
        reload();
    }
}

struct FossilRateCase {
    uint32_t baud;
    uint16_t disable;
    uint32_t line_rate; // 0: not set
};

TEST_F(SerialDriver, TheFossilIsToldOnlyTheRatesItHasCodesFor)
{
    const FossilRateCase cases[] = {
        {19200, 0, 19200}, {2400, 0, 2400}, {57600, 0, 0}, {19200, DISABLE_FOSSIL_RATE, 0}};
    for (const FossilRateCase& c : cases) {
        boot_line({.fossil = true});
        od_control.od_disable = c.disable;
        open_port(c.baud);
        EXPECT_EQ(od_control.od_com_method, 1);
        EXPECT_EQ(host->far_end(0).rate, c.line_rate) << c.baud;
        reload();
    }
}

struct DivisorCase {
    uint32_t baud;
    uint16_t divisor;   // as read back after opening; 3 is the rate the BBS locked
    uint32_t line_rate; // 0: left as it was
};

TEST_F(SerialDriver, TheUartGetsADivisorOnlyWhen115200DividesTheRate)
{
    const DivisorCase cases[] = {{57600, 2, 57600}, {115200, 1, 115200}, {14400, 8, 14400},
                                 {9600, 12, 9600},  {16800, 3, 0},       {110, 3, 0},
                                 {1, 3, 0}}; // 115200 would not fit the latch
    for (const DivisorCase& c : cases) {
        boot_line();
        open_port(c.baud);
        EXPECT_EQ(divisor(0x3F8), c.divisor) << c.baud;
        EXPECT_EQ(host->far_end(0).rate, c.line_rate) << c.baud;
        reload();
    }
}

struct PortCase {
    int8_t port;
    uint16_t address;
    uint8_t irq;
    int16_t vector;
};

TEST_F(SerialDriver, PortsTakeTheBiosAddressAndTheirUsualIrq)
{
    for (PortCase c : {PortCase{0, 0x3F8, 4, 0x0C},
                       {1, 0x2F8, 3, 0x0B},
                       {2, 0x3E8, 4, 0x0C},
                       {3, 0x2E8, 3, 0x0B}}) {
        Wiring wiring;
        wiring.bound = {false, false, false, false};
        wiring.bound[c.port] = true;
        boot_line(wiring);
        vpc::FarVector before = vpc::read_vector(uint8_t(c.vector));
        open_port(38400, c.port);
        EXPECT_EQ(uint16_t(od_control.od_com_address), c.address);
        EXPECT_EQ(od_control.od_com_irq, c.irq);
        EXPECT_EQ(intnum, c.vector);
        EXPECT_EQ(vpc::read_vector(uint8_t(c.vector)), vpc::handler_address(_com_uart_isr));
        EXPECT_EQ(vpc::inp(vpc::PIC_MASTER_MASK) & (1 << c.irq), 0) << "unmasked";
        // What the caller sends arrives through the door's own handler.
        host->caller_sends(c.port, "hi");
        line_turns();
        ASSERT_EQ(rx_chars, 2) << int(c.port);
        EXPECT_EQ(_com_getchar(), 'h');
        _com_close();
        EXPECT_EQ(vpc::read_vector(uint8_t(c.vector)), before);
        reload();
    }
}

struct CriticalCase {
    int8_t port;
    int16_t address;
    const char* message;
};

TEST_F(SerialDriver, AnUnusablePortIsACriticalError)
{
    const CriticalCase cases[] = {
        {4, 0, "Critical Error [Lintel]: Serial port address unknown.\n\n"},
        {1, 0, "Critical Error [Lintel]: Serial port address unknown.\n\n"},
        {1, 0x2F8, "Critical Error [Lintel]: No UART at specified port address.\n\n"},
    };
    for (const CriticalCase& c : cases) {
        boot_line();
        od_control.od_com_address = c.address;
        EXPECT_EQ(open_port(38400, c.port), ERRORLEVEL_ON_CRITICAL);
        EXPECT_EQ(host->stdout_text, c.message);
        reload();
    }
}

TEST_F(SerialDriver, NoMemoryForTheRingsIsACriticalError)
{
    boot_line();
    for (unsigned long size : {65536ul, 4096ul, 256ul, 16ul})
        while (vpc::farmalloc(size)) {
        }
    EXPECT_EQ(open_port(38400), ERRORLEVEL_ON_CRITICAL);
    EXPECT_EQ(host->stdout_text, "Critical Error [Lintel]: Not enough memory.\n\n");
}

// IRQ 10 is on the second controller: vector 72h, mask port A1h bit 04h, and every interrupt
// ends with an EOI to both controllers, or the next one would never come.
TEST_F(SerialDriver, AnIrqOnTheSecondControllerEndsEachInterruptOnBoth)
{
    boot_line();
    od_control.od_com_irq = 10;
    open_port(38400);
    EXPECT_EQ(intnum, 0x72);
    EXPECT_EQ(i8259mask_reg, 0xA1);
    EXPECT_EQ(i8259bit, 0x04);
    EXPECT_EQ(vpc::inp(vpc::PIC_SLAVE_MASK) & 0x04, 0);
    EXPECT_EQ(vpc::read_vector(0x72), vpc::handler_address(_com_uart_isr));
    // The chip on this board is wired to IRQ 4, which stays masked: IRQ 10 is raised by hand.
    for (const char* byte : {"A", "B"}) {
        host->caller_sends(0, byte);
        line_turns();
        vpc::pic_raise(10);
        vpc::safe_point();
        vpc::pic_lower(10);
    }
    EXPECT_EQ(rx_chars, 2);
}

struct TriggerCase {
    int8_t asked;
    int8_t kept;
    uint8_t fifo_control;
};

TEST_F(SerialDriver, AnUnknownFifoTriggerBecomesFour)
{
    for (TriggerCase c :
         {TriggerCase{2, 4, 0x41}, {0, 4, 0x41}, {1, 1, 0x01}, {8, 8, 0x81}, {14, 14, 0xC1}}) {
        boot_line();
        od_control.od_com_fifo_trigger = c.asked;
        open_port(38400);
        EXPECT_EQ(od_control.od_com_fifo_trigger, c.kept);
        EXPECT_EQ(fifo_control, c.fifo_control);
        EXPECT_EQ(using_fifo, 0xC0);
        reload();
    }
}

TEST_F(SerialDriver, TheFifosAreLeftAloneWhenAskedOrMissing)
{
    boot_line();
    od_control.od_com_no_fifo = 1;
    open_port(38400);
    EXPECT_EQ(vpc::inp(0x3F8 + vpc::UART_IIR) & 0xC0, 0) << "FIFO control never written";
    EXPECT_EQ(using_fifo, 0);
    reload();
    boot_line({.uart = vpc::UartModel::Ns16450});
    open_port(38400);
    EXPECT_EQ(using_fifo, 0);
}

// Every index and count of the rings is a signed 16-bit number: a larger ring is cut to fit.
TEST_F(SerialDriver, RingsAreNeverLargerThanTheirCountsCanSay)
{
    boot_line();
    od_control.od_com_rx_buf = 40000;
    od_control.od_com_tx_buf = 65535;
    open_port(38400);
    EXPECT_EQ(rx_queue_size, 32767);
    EXPECT_EQ(tx_queue_size, 32767);
    _com_send_buf("fits", 4);
    host->caller_sends(0, "ok");
    line_turns();
    EXPECT_EQ(host->far_end(0).received, "fits");
    EXPECT_EQ(rx_chars, 2);
}

// A full receive ring keeps what it has, and what comes on waits in the UART and on the line
// until the ring has room again: nothing is dropped.
TEST_F(SerialDriver, AFullReceiveRingHoldsTheRestBack)
{
    boot_line();
    open_port(38400);
    std::string sent;
    for (int i = 0; i < 300; ++i)
        sent += char('a' + i % 26);
    host->caller_sends(0, sent);
    line_turns(100);
    EXPECT_EQ(rx_chars, 256);
    EXPECT_TRUE(_com_inbound());
    std::string got;
    for (int i = 0; i < 256; ++i)
        got += char(_com_getchar());
    EXPECT_EQ(got, sent.substr(0, 256));
    line_turns(100);
    for (size_t i = 256; i < sent.size() && _com_inbound(); ++i)
        got += char(_com_getchar());
    EXPECT_EQ(got, sent);
    EXPECT_FALSE(_com_inbound());
}

// At 300 bps queued output is seen pending; a block larger than the ring is queued in parts
// while the door waits; all of it arrives in order, at the rate of the line.
TEST_F(SerialDriver, QueuedOutputIsPendingUntilItHasLeft)
{
    boot_line();
    start_remote(300);
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += char(' ' + i % 90);
    _com_send_buf(text.data(), 512);
    EXPECT_TRUE(_com_outbound());
    _com_send_buf(text.data() + 512, 0);
    _com_send_buf(text.data() + 512, int(text.size()) - 512);
    EXPECT_LE(tx_chars, 1024);
    for (int i = 0; i < 1000 && _com_outbound(); ++i)
        line_turns(1, 1000);
    EXPECT_FALSE(_com_outbound());
    line_turns(10, 1000);
    EXPECT_EQ(host->far_end(0).received, text);
}

// A kernel hook that writes runs with the kernel's guard up, so waiting for room cannot run a
// pass; it must still let the UART's interrupt in, or a line that stalled and freed up again
// would stay stalled. Run where a hang ends in an alarm, not in a hung test.
TEST_F(SerialDriver, SendingWithTheKernelBusyRecoversFromAStall)
{
    for (bool fossil : {false, true}) {
        EXPECT_EXIT(
            {
                alarm(10);
                boot_line({.fossil = fossil});
                start_remote(38400);
                host->far_end(0).taking = false;
                host->on_wait = [this] {
                    if (host->waits > 20)
                        host->far_end(0).taking = true;
                };
                kernal_active = TRUE;
                for (size_t i = 0; i < 3 * vpc::FOSSIL_BUFFER_SIZE; ++i)
                    _com_sendchar('x');
                kernal_active = FALSE;
                std::_Exit(host->far_end(0).taking ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << (fossil ? "FOSSIL" : "UART");
    }
}

// At the program's end what the FOSSIL driver still holds goes out first, and only then is the
// line given back to the BBS: a line given back may block again, and a caller who stopped
// reading must not hold the ended door on it.
TEST_F(SerialDriver, AtTheEndThePortSendsWhatItHoldsBeforeTheLineIsGivenBack)
{
    boot_line({.fossil = true});
    start_remote(38400);
    host->far_end(0).received.clear();
    std::string text(2 * vpc::FOSSIL_BUFFER_SIZE, 'x');
    _com_send_buf(text.data(), int(text.size()));
    try {
        vpc::exit(0);
    } catch (const ProcessEnded&) {
    }
    EXPECT_TRUE(host->shut_down);
    EXPECT_EQ(host->far_end(0).received.size(), text.size());
    EXPECT_EQ(host->line_use_after_shutdown, 0);
}

// A child may leave the host line in any mode; every opening of the port, through either
// driver, puts the session's mode back on it.
TEST_F(SerialDriver, EveryOpeningPutsTheLinesModeBack)
{
    for (bool fossil : {true, false}) {
        boot_line({.fossil = fossil});
        start_remote(38400);
        int after_start = host->far_end(0).mode_restores;
        EXPECT_GT(after_start, 0);
        _com_close();
        _com_ini();
        EXPECT_GT(host->far_end(0).mode_restores, after_start) << (fossil ? "FOSSIL" : "UART");
        reload();
        od_control = od_control_type{};
    }
}

// A FOSSIL's block write counts in 16 bits: a longer block goes in pieces, and arrives whole.
TEST_F(SerialDriver, ABlockOfMoreThan64KiBArrivesWhole)
{
    for (bool fossil : {true, false}) {
        vpc::Settings settings;
        settings.lines[0] = NO_WIRE_LINE;
        settings.fossil = fossil;
        boot({}, settings);
        host->on_wait = [this] {
            if (host->waits > 100000)
                throw ProcessEnded{-1};
        };
        start_remote(38400);
        std::string block;
        for (int i = 0; i < 70000; ++i)
            block += char('a' + i % 26);
        _com_send_buf(block.data(), int(block.size()));
        for (int i = 0; i < 1000 && host->far_end(0).received.size() < block.size(); ++i)
            line_turns();
        EXPECT_EQ(host->far_end(0).received, block) << (fossil ? "FOSSIL" : "UART");
        reload();
        od_control = od_control_type{};
    }
}

// Opening leaves DTR as the BBS left it, high or low. Closing puts back the vector, IER and MCR
// found at open, and of the controller mask only the door's own IRQ bit.
TEST_F(SerialDriver, ClosingPutsBackExactlyWhatOpeningFound)
{
    for (uint8_t found : {uint8_t(vpc::MCR_DTR | vpc::MCR_RTS), uint8_t(vpc::MCR_RTS)}) {
        SCOPED_TRACE(int(found));
        boot_line();
        vpc::outp(0x3F8 + vpc::UART_MCR, found);
        vpc::FarVector vector = vpc::read_vector(0x0C);
        uint8_t mask = vpc::inp(vpc::PIC_MASTER_MASK);
        open_port(38400);
        EXPECT_EQ(vpc::inp(0x3F8 + vpc::UART_MCR) & vpc::MCR_DTR, found & vpc::MCR_DTR);
        EXPECT_EQ(host->far_end(0).dtr, (found & vpc::MCR_DTR) != 0);
        vpc::outp(vpc::PIC_MASTER_MASK, vpc::inp(vpc::PIC_MASTER_MASK) & ~0x02);
        _com_close();
        EXPECT_EQ(vpc::read_vector(0x0C), vector);
        EXPECT_EQ(vpc::inp(vpc::PIC_MASTER_MASK), mask & ~0x02);
        EXPECT_EQ(vpc::inp(0x3F8 + vpc::UART_IER), 0);
        EXPECT_EQ(vpc::inp(0x3F8 + vpc::UART_MCR), found);
        reload();
        od_control = od_control_type{};
    }
}

TEST_F(SerialDriver, ReopeningAgainAndAgainUsesUpNoMemory)
{
    boot_line();
    open_port(38400);
    _com_close();
    uint16_t free_after_first = largest_free_paragraphs();
    for (int i = 0; i < 50; ++i) {
        _com_ini();
        _com_close();
    }
    EXPECT_EQ(largest_free_paragraphs(), free_after_first);
    _com_ini();
    _com_send_buf("still works", 11);
    line_turns();
    EXPECT_EQ(host->far_end(0).received, "still works");
}

struct BranchCase {
    bool fossil;
    int8_t port;
};

void PrintTo(const BranchCase& c, std::ostream* out)
{
    *out << (c.fossil ? "FOSSIL" : "UART") << " on COM" << c.port + 1;
}

class BothBranches : public SerialDriver, public ::testing::WithParamInterface<BranchCase> {};

// What the rest of the door sees of the port is the same through either branch.
TEST_P(BothBranches, SendReceivePurgeCarrierAndDtr)
{
    Wiring wiring{.fossil = GetParam().fossil};
    wiring.bound[size_t(GetParam().port)] = true;
    boot_line(wiring);
    int port = GetParam().port;
    start_remote(38400, GetParam().port);
    ASSERT_EQ(od_control.od_com_method, GetParam().fossil ? 1 : 2);
    _com_send_buf("Hello", 5);
    _com_sendchar('!');
    line_turns();
    EXPECT_EQ(host->far_end(port).received, "Hello!");
    EXPECT_FALSE(_com_outbound());
    host->caller_sends(port, "GET");
    line_turns();
    ASSERT_TRUE(_com_inbound());
    EXPECT_EQ(_com_getchar(), 'G');
    _com_clear_inbound();
    EXPECT_FALSE(_com_inbound());
    EXPECT_EQ(_com_carrier(), 0x80);
    host->far_end(port).carrier = false;
    line_turns();
    EXPECT_EQ(_com_carrier(), 0);
    _com_dtr(FALSE);
    EXPECT_FALSE(host->far_end(port).dtr);
    _com_dtr(TRUE);
    EXPECT_TRUE(host->far_end(port).dtr);
}

INSTANTIATE_TEST_SUITE_P(Driver, BothBranches,
                         ::testing::Values(BranchCase{true, 0}, BranchCase{false, 0},
                                           BranchCase{false, 1}, BranchCase{true, 1}),
                         [](const auto& info) {
                             return std::string(info.param.fossil ? "Fossil" : "Uart") + "Com" +
                                    std::to_string(info.param.port + 1);
                         });

} // namespace
