// The FOSSIL driver on the scripted host: who answers the signature, the rate codes, sending
// and receiving through its buffers, the status bits, purging, and a receive that waits on a
// line that has dropped.

#include "tests/support/door_test.h"

#include "vpc/cpu.h"
#include "vpc/fossil.h"

using namespace testing_support;

namespace {

class Fossil : public DoorTest {
protected:
    ScriptedHost& boot_fossil(bool loaded = true, int bound_port = 0)
    {
        vpc::Settings settings;
        settings.lines[bound_port] = "scripted";
        settings.fossil = loaded;
        return boot({}, settings);
    }

    static vpc::Regs call(uint8_t function, uint8_t al = 0, uint16_t port = 0)
    {
        vpc::Regs r;
        r.ax = uint16_t((function << 8) | al);
        r.dx = port;
        vpc::int86(vpc::FOSSIL_INTERRUPT, r);
        return r;
    }

    // Safe points 10 ms apart, so the driver's buffers and the line trade bytes.
    void run_line(int turns = 20)
    {
        for (int i = 0; i < turns; ++i) {
            host->advance_ms(10);
            vpc::safe_point();
        }
    }

    static uint8_t line_status(uint16_t port = 0) { return call(0x03, 0, port).ax >> 8; }
};

struct SignatureCase {
    bool loaded;
    int bound_port;
    uint16_t asked_port;
    bool answers;
};

TEST_F(Fossil, OnlyALoadedDriverAnswersAndOnlyForBoundPorts)
{
    const SignatureCase cases[] = {
        {true, 0, 0, true},  {true, 1, 1, true},   {true, 0, 1, false},
        {true, 0, 4, false}, {false, 0, 0, false}, {true, 3, 3, true},
    };
    for (const SignatureCase& c : cases) {
        boot_fossil(c.loaded, c.bound_port);
        vpc::Regs r = call(0x04, 0, c.asked_port);
        EXPECT_EQ(r.ax == vpc::FOSSIL_SIGNATURE, c.answers)
            << c.loaded << " " << c.bound_port << " " << c.asked_port;
        vpc::power_off();
    }
}

TEST_F(Fossil, InitialiseRaisesDtrAndFunction6DrivesIt)
{
    boot_fossil();
    call(0x06, 0);
    EXPECT_FALSE(host->far_end(0).dtr);
    vpc::Regs r = call(0x04);
    EXPECT_EQ(r.bx, 0x0519) << "FSC-0015 revision 5, functions up to 19h";
    EXPECT_TRUE(host->far_end(0).dtr);
    call(0x06, 0);
    EXPECT_EQ(host->far_end(0).dtr_drops, 2);
    call(0x06, 1);
    EXPECT_TRUE(host->far_end(0).dtr);
}

struct RateCase {
    uint8_t code;
    uint32_t rate;
};

TEST_F(Fossil, RateCodesSetTheLineRate)
{
    boot_fossil();
    call(0x04);
    for (RateCase c :
         {RateCase{0x43, 300}, {0xA3, 2400}, {0xE3, 9600}, {0x03, 19200}, {0x23, 38400}}) {
        call(0x00, c.code);
        EXPECT_EQ(host->far_end(0).rate, c.rate) << int(c.code);
    }
}

// A block is taken as far as the transmit buffer has room; what it took reaches the far end in
// order, and the status says the output is empty only once it has.
TEST_F(Fossil, BlocksAndBytesAreSentThroughTheBuffer)
{
    boot_fossil();
    call(0x04);
    std::string block(vpc::FOSSIL_BUFFER_SIZE + 476, 'b');
    EXPECT_EQ(vpc::fossil_write_block(0, block.data(), uint16_t(block.size())),
              vpc::FOSSIL_BUFFER_SIZE);
    EXPECT_EQ(line_status() & 0x40, 0) << "not empty yet";
    run_line(200); // two seconds of the line at 38400 bps
    EXPECT_EQ(line_status() & 0x60, 0x60);
    EXPECT_EQ(call(0x0B, 'c').ax, 1);
    run_line();
    EXPECT_EQ(host->far_end(0).received, std::string(vpc::FOSSIL_BUFFER_SIZE, 'b') + "c");
}

TEST_F(Fossil, ReceivedBytesWaitInTheBufferUntilTakenOrPurged)
{
    boot_fossil();
    call(0x04);
    host->caller_sends(0, "GET");
    run_line();
    EXPECT_EQ(line_status() & 0x01, 0x01);
    EXPECT_EQ(call(0x02).ax, 'G');
    EXPECT_EQ(call(0x02).ax, 'E');
    host->caller_sends(0, "more that is still on its way");
    call(0x0A);
    EXPECT_EQ(line_status() & 0x01, 0);
    run_line();
    EXPECT_EQ(line_status() & 0x01, 0) << "a purge forgets what the far end had sent by then";
    host->caller_sends(0, "Z");
    run_line();
    EXPECT_EQ(call(0x02).ax, 'Z');
}

// A deinitialised port receives nothing; what it had queued to send still goes out.
TEST_F(Fossil, DeinitialiseStopsReceivingButSendsWhatWasQueued)
{
    boot_fossil();
    call(0x04);
    vpc::fossil_write_block(0, "bye", 3);
    call(0x05);
    host->caller_sends(0, "x");
    run_line();
    EXPECT_EQ(host->far_end(0).received, "bye");
    EXPECT_EQ(line_status() & 0x01, 0);
}

TEST_F(Fossil, CarrierIsInTheModemStatusAndAReceiveOnADeadLineEnds)
{
    boot_fossil();
    call(0x04);
    EXPECT_EQ(call(0x03).ax & 0xFF, 0x88) << "DCD, and bit 3 that is always set";
    host->far_end(0).carrier = false;
    run_line();
    EXPECT_EQ(call(0x03).ax & 0xFF, 0x08);
    EXPECT_EQ(call(0x02).ax, 0x8000) << "time-out rather than waiting for ever";
}

} // namespace
