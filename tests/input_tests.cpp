// Keys from both sides: the BIOS keyboard service that the kernel reads the sysop's keys
// through, and the input ring that holds keys from either keyboard with their source until the
// program reads them with od_get_key.

#include "tests/support/session_test.h"

#include "door/internal.h"
#include "vpc/cpu.h"

using namespace testing_support;

namespace {

int kernel_passes = 0;
void count_pass()
{
    ++kernel_passes;
}

// INT 16h AH=01h: the key waiting, if any, left in the buffer.
std::optional<uint16_t> bios_peek()
{
    vpc::Regs r;
    r.set_ah(0x01);
    vpc::int86(vpc::KEYBOARD_INTERRUPT, r);
    if (r.zero)
        return std::nullopt;
    return r.ax;
}

// INT 16h AH=00h.
uint16_t bios_read()
{
    vpc::Regs r;
    r.set_ah(0x00);
    vpc::int86(vpc::KEYBOARD_INTERRUPT, r);
    return r.ax;
}

class BiosKeyboard : public DoorTest {};

TEST_F(BiosKeyboard, StatusShowsTheKeyWithoutTakingItAndReadTakesIt)
{
    boot();
    EXPECT_EQ(bios_peek(), std::nullopt);
    host->type_key(keys::ALT_H);
    host->type_key(0x1E61); // 'a'
    EXPECT_EQ(bios_peek(), keys::ALT_H);
    EXPECT_EQ(bios_peek(), keys::ALT_H);
    EXPECT_EQ(bios_read(), keys::ALT_H);
    EXPECT_EQ(bios_read(), 0x1E61);
    EXPECT_EQ(bios_peek(), std::nullopt);
}

// The BIOS buffer holds fifteen keys; keys typed beyond that wait at the console, none lost.
TEST_F(BiosKeyboard, KeysBeyondTheBufferWaitAtTheConsole)
{
    boot();
    for (uint16_t i = 0; i < 40; ++i)
        host->type_key(uint16_t(0x3B00 + i));
    for (uint16_t i = 0; i < 40; ++i)
        EXPECT_EQ(bios_read(), 0x3B00 + i);
    EXPECT_EQ(bios_peek(), std::nullopt);
}

TEST_F(BiosKeyboard, ReadWaitsForAKey)
{
    boot();
    host->on_wait = [this] {
        if (host->waits == 3)
            host->type_key(keys::F9);
    };
    EXPECT_EQ(bios_read(), keys::F9);
    EXPECT_EQ(host->waits, 3);
}

class InputRing : public SessionTest {
protected:
    void SetUp() override
    {
        SessionTest::SetUp();
        kernel_passes = 0;
    }

    void start(uint16_t ring_size = 0)
    {
        od_control.od_in_buf_size = ring_size;
        start_local();
    }

    // Types `count` letters a, b, c... before the door reads any of them.
    void type_letters(int count)
    {
        for (int i = 0; i < count; ++i)
            host->type_text(std::string(1, char('a' + i % 26)));
    }

    void expect_letters(int count)
    {
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(od_get_key(FALSE), 'a' + i % 26) << "key " << i;
        EXPECT_EQ(od_get_key(FALSE), 0);
    }
};

struct RingCase {
    uint16_t setting;
    int typed;
    int kept;
};

void PrintTo(const RingCase& c, std::ostream* out)
{
    *out << "ring of " << c.setting << ", " << c.typed << " typed";
}

class RingSize : public InputRing, public ::testing::WithParamInterface<RingCase> {};

// The ring keeps one place free: it holds one key fewer than it has places.
TEST_P(RingSize, HoldsOneKeyFewerThanItsPlaces)
{
    start(GetParam().setting);
    type_letters(GetParam().typed);
    od_kernel();
    expect_letters(GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RingSize,
                         ::testing::Values(RingCase{0, 255, 255}, RingCase{0, 256, 255},
                                           RingCase{64, 100, 63}, RingCase{4, 3, 3}));

TEST_F(InputRing, WrapsAroundItsEnd)
{
    start(4);
    for (int round = 0; round < 5; ++round) {
        host->type_text("xy");
        EXPECT_EQ(od_get_key(FALSE), 'x');
        EXPECT_EQ(od_get_key(FALSE), 'y');
    }
    EXPECT_EQ(od_get_key(FALSE), 0);
}

TEST_F(InputRing, ReadWithoutWaitRunsOnePassAndReturnsZero)
{
    start();
    od_control.od_ker_exec = count_pass;
    EXPECT_EQ(od_get_key(FALSE), 0);
    EXPECT_EQ(kernel_passes, 1);
    EXPECT_EQ(host->waits, 0);
}

// Between passes a waiting read gives its time slice away, which is where time passes.
TEST_F(InputRing, WaitingReadGivesTheSliceAwayBetweenPasses)
{
    start();
    od_control.od_ker_exec = count_pass;
    meanwhile = [this] {
        if (host->waits == 5)
            host->type_text("k");
    };
    EXPECT_EQ(od_get_key(TRUE), 'k');
    EXPECT_EQ(host->waits, 5);
    EXPECT_EQ(kernel_passes, 6);
}

TEST_F(InputRing, ReadingStartsTheDoor)
{
    boot();
    od_control.od_force_local = 1;
    EXPECT_EQ(od_get_key(FALSE), 0);
    EXPECT_TRUE(inited);
}

TEST_F(InputRing, ExtendedLocalKeyTakesTwoPlaces)
{
    start();
    host->type_key(keys::F2);
    EXPECT_EQ(od_get_key(FALSE), 0);
    EXPECT_EQ(od_get_key(FALSE), 0x3C);
    EXPECT_EQ(od_get_key(FALSE), 0);
}

// F1 selects the main status view under the standard personality and never reaches the ring.
TEST_F(InputRing, SysopKeyIsConsumed)
{
    start();
    host->type_key(keys::F1);
    host->type_text("z");
    EXPECT_EQ(od_get_key(FALSE), 'z');
    EXPECT_EQ(od_get_key(FALSE), 0);
}

TEST_F(InputRing, LocalKeyIsMarkedLocal)
{
    start();
    od_control.od_last_input = 0;
    host->type_text("s");
    EXPECT_EQ(od_get_key(FALSE), 's');
    EXPECT_EQ(od_control.od_last_input, 1);
}

// The last key read counts, not the last one buffered.
TEST_F(InputRing, KeysFromBothSidesKeepTheirOrderAndSource)
{
    start_remote();
    caller().to_door.push_back('r');
    od_kernel();
    host->type_text("l");
    caller().to_door.push_back('s');
    od_kernel();
    EXPECT_EQ(od_get_key(FALSE), 'r');
    EXPECT_EQ(od_control.od_last_input, 0);
    EXPECT_EQ(od_get_key(FALSE), 'l');
    EXPECT_EQ(od_control.od_last_input, 1);
    EXPECT_EQ(od_get_key(FALSE), 's');
    EXPECT_EQ(od_control.od_last_input, 0);
}

// Keys typed during the pass that ends the clearing stay: that pass has put them in the ring.
TEST_F(InputRing, ClearingDiscardsWaitingKeysButNotThoseOfItsOwnPass)
{
    start();
    host->type_text("ab");
    od_kernel();
    host->type_text("c");
    od_clear_keybuffer();
    EXPECT_EQ((b_head + _in_buf_size - b_tail) % _in_buf_size, 1);
    EXPECT_EQ(od_get_key(FALSE), 'c');
    EXPECT_EQ(od_get_key(FALSE), 0);
}

TEST_F(InputRing, ClearingDiscardsWhatTheSerialDriverStillHolds)
{
    start_remote();
    caller().to_door.push_back('a');
    od_kernel();
    host->caller_sends(CALLER_PORT, "bcd");
    ASSERT_TRUE(_com_inbound());
    od_clear_keybuffer();
    EXPECT_EQ(od_get_key(FALSE), 0);
}

} // namespace
