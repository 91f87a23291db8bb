// Output to the caller and the local screen: the ANSI and AVATAR attribute codes with their reset
// rules, screen clears with the RIP window resets, the kernel passes that output runs, and the
// drain wait. The byte-exact cases read what reached the far end of the caller's line, so they
// run through the serial driver; the ANSI parameters are also checked as the sequence builder
// produces them, and the local side of every case on the local screen.

#include "tests/support/session_test.h"

#include "door/internal.h"
#include "vpc/bios_data.h"
#include "vpc/dos_memory.h"

#include <cstring>
#include <string>

using namespace testing_support;

namespace {

constexpr int64_t TICK_MS = 55;

class Output : public DoorTest {
protected:
    // A local session of a caller with ANSI, as forced local mode sets it up.
    void start_local() { start_door(local_door()); }

    // A caller on COM1 at 38400 bps whose terminal is given by the program.
    void start_remote(bool ansi, bool avatar, bool rip = false)
    {
        DoorOptions caller = remote_caller(38400, ansi);
        caller.line = "stdio";
        caller.avatar = avatar;
        caller.rip = rip;
        caller.attribute = 0x02; // takes screen clears
        start_door(caller);
        line_bytes();
    }

    // What reached the caller since the last look, once the serial driver has sent it all.
    std::string line_bytes()
    {
        _waitdrain(192);
        std::string bytes = host->far_end(0).received;
        host->far_end(0).received.clear();
        return bytes;
    }

    std::string attrib_bytes(int from, int to)
    {
        od_control.od_cur_attrib = int16_t(from);
        line_bytes();
        od_set_attrib(to);
        return line_bytes();
    }

    uint8_t local_attribute()
    {
        uint8_t info[7];
        phys_gettextinfo(info);
        return info[4];
    }
};

// ---- ANSI: the parameters sent for each change ----

struct AnsiCase {
    int from;
    int to;
    bool full_colour;
    const char* sequence; // after ESC [
    int believed_after;
};

void PrintTo(const AnsiCase& c, std::ostream* out)
{
    *out << std::hex << c.from << " to " << c.to << (c.full_colour ? " in full colour" : "");
}

// ESC is written out as \x1B; "" means that nothing is sent.
const AnsiCase ANSI_CASES[] = {
    {-1, 0x09, false, "0;1;34;40m", 0x09},   {0x09, 0x0B, false, "36m", 0x0B},
    {0x0B, 0x8C, false, "5;31m", 0x8C},      {0x8C, 0x0C, false, "0;1;31;40m", 0x0C},
    {0x1F, 0x17, false, "0;37;44m", 0x17},   {0x07, 0x0F, false, "1m", 0x0F},
    {0x07, 0x87, false, "5m", 0x87},         {0x07, 0x07, false, "", 0x07},
    {0x07, 0x07, true, "0;37;40m", 0x07},    {-1, 0x8F, false, "0;5;1;37;40m", 0x8F},
    {0x8F, 0x0F, false, "0;1;37;40m", 0x0F}, {0x17, 0x47, false, "41m", 0x47},
    {0x1E, 0x2A, false, "32;42m", 0x2A},     {0x0F, 0x8F, true, "0;5;1;37;40m", 0x8F},
    {0x70, 0x07, false, "37;40m", 0x07},     {0x87, 0x8F, false, "1m", 0x8F},
};

class AnsiSequences : public Output, public testing::WithParamInterface<AnsiCase> {};

TEST_P(AnsiSequences, SendOnlyWhatChangedAndResetToSwitchBrightOrFlashingOff)
{
    start_local();
    od_control.od_cur_attrib = int16_t(GetParam().from);
    od_control.od_full_colour = GetParam().full_colour;
    char sequence[ANSI_SEQUENCE_SIZE];
    _ansi_sequence(GetParam().to, sequence);
    std::string expected = *GetParam().sequence ? "\x1B[" + std::string(GetParam().sequence) : "";
    EXPECT_EQ(_yet ? std::string(sequence) : std::string(), expected);
}

TEST_P(AnsiSequences, SetTheLocalAttributeAndTheBelievedOne)
{
    start_local();
    phys_setattrib(0x5A);
    od_control.od_cur_attrib = int16_t(GetParam().from);
    od_control.od_full_colour = GetParam().full_colour;
    od_set_attrib(GetParam().to);
    EXPECT_EQ(od_control.od_cur_attrib, GetParam().believed_after);
    EXPECT_EQ(local_attribute(), GetParam().to & 0xFF);
    EXPECT_EQ(od_control.od_error, 0);
}

INSTANTIATE_TEST_SUITE_P(Changes, AnsiSequences, testing::ValuesIn(ANSI_CASES));

TEST_F(Output, AnsiChainOfChangesFromUnknown)
{
    start_local();
    const AnsiCase chain[] = {{-1, 0x09, false, "0;1;34;40m", 0},
                              {0x09, 0x0B, false, "36m", 0},
                              {0x0B, 0x8C, false, "5;31m", 0},
                              {0x8C, 0x0C, false, "0;1;31;40m", 0}};
    std::string sent;
    for (const AnsiCase& step : chain) {
        char sequence[ANSI_SEQUENCE_SIZE];
        _ansi_sequence(step.to, sequence);
        sent += sequence;
        od_set_attrib(step.to);
    }
    EXPECT_EQ(sent, "\x1B[0;1;34;40m\x1B[36m\x1B[5;31m\x1B[0;1;31;40m");
}

TEST_F(Output, SequenceBuilderStaysInsideItsBuffer)
{
    start_local();
    char sequence[ANSI_SEQUENCE_SIZE];
    _yet = FALSE;
    for (int i = 0; i < 40; ++i)
        add_to_sequence(sequence, 100);
    EXPECT_LT(std::strlen(sequence), size_t(ANSI_SEQUENCE_SIZE));
    EXPECT_EQ(std::string(sequence, 6), "\x1B[100;");
}

// ---- AVATAR, and callers with neither ----

TEST_F(Output, AvatarSkipsAnUnchangedAttributeWithoutTouchingTheLocalOne)
{
    start_local();
    od_control.user_avatar = 1;
    od_control.od_cur_attrib = 0x07;
    od_set_attrib(0x1E);
    EXPECT_EQ(od_control.od_cur_attrib, 0x1E);
    EXPECT_EQ(local_attribute(), 0x1E);
    phys_setattrib(0x07);
    od_set_attrib(0x1E);
    EXPECT_EQ(local_attribute(), 0x07);
    od_control.od_full_colour = 1;
    od_set_attrib(0x1E);
    EXPECT_EQ(local_attribute(), 0x1E);
}

TEST_F(Output, PlainTextCallerGetsNoColourOnEitherScreen)
{
    start_local();
    od_control.user_ansi = 0;
    od_control.od_cur_attrib = 0x07;
    od_set_attrib(0x1E);
    EXPECT_EQ(od_control.od_error, 2);
    EXPECT_EQ(od_control.od_cur_attrib, 0x07);
    EXPECT_EQ(local_attribute(), 0x07);
}

TEST_F(Output, NoAttributeIsIgnoredWithoutAnError)
{
    start_local();
    od_control.user_ansi = 0;
    od_control.od_cur_attrib = 0x1F;
    od_set_attrib(-1);
    EXPECT_EQ(od_control.od_error, 0);
    EXPECT_EQ(od_control.od_cur_attrib, 0x1F);
}

// ---- Screen clears ----

struct ClearCase {
    const char* name;
    bool always_clear;
    int8_t user_attribute;
    bool extended_info;
    int8_t info_type;
    bool cleared;
};

void PrintTo(const ClearCase& c, std::ostream* out)
{
    *out << c.name;
}

class ScreenClears : public Output, public testing::WithParamInterface<ClearCase> {};

TEST_P(ScreenClears, FollowTheCallersRecord)
{
    start_local();
    phys_cputs("before");
    od_control.od_always_clear = GetParam().always_clear;
    od_control.user_attribute = GetParam().user_attribute;
    od_control.od_extended_info = GetParam().extended_info;
    od_control.od_info_type = GetParam().info_type;
    od_clr_scr();
    EXPECT_EQ(screen_row(*host, 1).substr(0, 6), GetParam().cleared ? "      " : "before");
}

const ClearCase CLEAR_CASES[] = {
    {"no user record", false, 0x00, false, DORINFO_DEF, true},
    {"record accepts clears", false, 0x02, true, EXITINFO_BASE, true},
    {"record refuses clears", false, 0x00, true, EXITINFO_BASE, false},
    {"program record refuses clears", false, 0x00, false, INFO_FROM_PROGRAM, false},
    {"always clear overrides the record", true, 0x00, true, EXITINFO_BASE, true},
    {"other attribute bits do not count", false, 0x7D, true, EXITINFO_BASE, false},
};
INSTANTIATE_TEST_SUITE_P(Records, ScreenClears, testing::ValuesIn(CLEAR_CASES));

TEST_F(Output, ClearResendsTheAttributeInFull)
{
    start_local();
    od_set_attrib(0x1E);
    phys_setattrib(0x07);
    od_clr_scr();
    EXPECT_EQ(od_control.od_cur_attrib, 0x1E);
    EXPECT_EQ(local_attribute(), 0x1E);
    EXPECT_EQ(screen_attribute(*host, 1, 1), 0x07); // cleared before the attribute came back
}

TEST_F(Output, ClearWithTheAttributeUnknownLeavesItUnknown)
{
    start_local();
    od_control.od_cur_attrib = -1;
    od_clr_scr();
    EXPECT_EQ(od_control.od_cur_attrib, -1);
}

// ---- Local echo and kernel passes ----

TEST_F(Output, DispEchoesOnlyWhenAsked)
{
    start_local();
    od_disp("hidden", 6, FALSE);
    EXPECT_EQ(screen_row(*host, 1).substr(0, 6), "      ");
    od_disp("shown\r\nnext", 11, TRUE);
    EXPECT_EQ(screen_row(*host, 1).substr(0, 6), "shown ");
    EXPECT_EQ(screen_row(*host, 2).substr(0, 5), "next ");
    od_disp("x", 0, TRUE);
    od_disp("x", -5, TRUE);
    EXPECT_EQ(screen_row(*host, 2).substr(0, 5), "next ");
}

TEST_F(Output, StringsAndCharactersReachTheLocalScreen)
{
    start_local();
    od_disp_str("one\r\n");
    od_putch('t');
    od_putch('w');
    od_putch('o');
    EXPECT_EQ(screen_row(*host, 1).substr(0, 4), "one ");
    EXPECT_EQ(screen_row(*host, 2).substr(0, 4), "two ");
}

TEST_F(Output, DispRunsAKernelPass)
{
    start_local();
    _last_kernel = -1;
    od_disp("", 0, FALSE);
    EXPECT_EQ(_last_kernel, int32_t(vpc::bios_ticks()));
}

// A character right after a pass does not start another until 4 ticks have gone by.
TEST_F(Output, SingleCharactersRunTheKernelEveryFourTicks)
{
    start_local();
    od_kernel();
    int32_t pass = _last_kernel;
    while (int32_t(vpc::bios_ticks()) < pass + 3)
        host->advance_ms(TICK_MS / 5);
    od_putch('a');
    EXPECT_EQ(_last_kernel, pass);
    while (int32_t(vpc::bios_ticks()) < pass + 4)
        host->advance_ms(TICK_MS / 5);
    od_putch('b');
    EXPECT_EQ(_last_kernel, pass + 4);
}

TEST_F(Output, SingleCharacterRunsTheKernelAtOnceAfterMidnight)
{
    start_local();
    od_kernel();
    _last_kernel = int32_t(vpc::bios_ticks()) + 100; // the last pass was "before midnight"
    od_putch('a');
    EXPECT_EQ(_last_kernel, int32_t(vpc::bios_ticks()));
}

// Even with a record that names a port driven through a FOSSIL (here one with nothing behind
// it), a local session has no output queue to wait for.
TEST_F(Output, DrainReturnsAtOnceInALocalSession)
{
    start_local();
    od_control.port = 0;
    od_control.od_com_method = 1; // a FOSSIL driver
    int waits = host->waits;
    _waitdrain(192);
    EXPECT_EQ(host->waits, waits);
}

// ---- What reaches the caller's line, byte for byte ----

TEST_F(Output, AnsiBytesReachTheCaller)
{
    start_remote(true, false);
    EXPECT_EQ(attrib_bytes(-1, 0x09), "\x1B[0;1;34;40m");
    EXPECT_EQ(attrib_bytes(0x09, 0x0B), "\x1B[36m");
    EXPECT_EQ(attrib_bytes(0x0B, 0x8C), "\x1B[5;31m");
    EXPECT_EQ(attrib_bytes(0x8C, 0x0C), "\x1B[0;1;31;40m");
    EXPECT_EQ(attrib_bytes(0x1F, 0x17), "\x1B[0;37;44m");
    EXPECT_EQ(attrib_bytes(0x07, 0x0F), "\x1B[1m");
    EXPECT_EQ(attrib_bytes(0x07, 0x87), "\x1B[5m");
    EXPECT_EQ(attrib_bytes(0x07, 0x07), "");
    od_control.od_full_colour = 1;
    EXPECT_EQ(attrib_bytes(0x07, 0x07), "\x1B[0;37;40m");
}

TEST_F(Output, AvatarBytesReachTheCaller)
{
    start_remote(true, true);
    EXPECT_EQ(attrib_bytes(0x07, 0x1E), std::string("\x16\x01\x1E", 3));
    od_set_attrib(0x1E);
    EXPECT_EQ(line_bytes(), "");
}

TEST_F(Output, RipClearResetsTheWindowsThenClearsAndResendsTheAttribute)
{
    start_remote(true, false, true);
    od_control.od_cur_attrib = 0x0B;
    od_clr_scr();
    EXPECT_EQ(line_bytes(), "!|*!|w0000270M12\x0C\x1B[0;1;36;40m");
    od_control.od_default_rip_win = 1;
    od_clr_scr();
    EXPECT_EQ(line_bytes(), "!|*\x0C\x1B[0;1;36;40m");
}

TEST_F(Output, ClearRefusedByTheCallersRecordSendsNothing)
{
    start_remote(true, false);
    od_control.user_attribute = 0;
    od_control.od_extended_info = 1;
    od_clr_scr();
    EXPECT_EQ(line_bytes(), "");
    od_control.od_always_clear = 1;
    od_clr_scr();
    EXPECT_EQ(line_bytes().substr(0, 1), "\x0C");
}

TEST_F(Output, TextReachesTheCallerWhole)
{
    start_remote(true, false);
    od_disp("abc", 3, TRUE);
    od_disp_str("de\r\n");
    od_putch('f');
    od_disp("hidden", 6, FALSE);
    EXPECT_EQ(line_bytes(), "abcde\r\nfhidden");
    EXPECT_EQ(screen_row(*host, 1).substr(0, 6), "abcde ");
    EXPECT_EQ(screen_row(*host, 2).substr(0, 2), "f ");
}

TEST_F(Output, LocalSessionSendsNothingToTheLine)
{
    vpc::Settings settings;
    settings.lines[0] = "stdio";
    boot({}, settings);
    od_control.od_force_local = 1;
    od_init();
    od_disp_str("local only");
    od_set_attrib(0x1E);
    od_clr_scr();
    EXPECT_EQ(host->far_end(0).received, "");
}

// Each pass charges at most one minute, so with the minute long overdue every pass shows as a
// minute less.
// ---- Output that a kernel pass interrupts ----

// The sysop starts chat while the door sends a colour change: chat's own colours go out in the
// pass that the change runs, and the interrupted change still arrives whole after them.
TEST_F(Output, AColourChangeInterruptedByChatArrivesWhole)
{
    const struct {
        int from, to;
        const char* sent;
    } cases[] = {
        {0x07, 0x09, "\x1B[1;34m"},
        {-1, 0x0C, "\x1B[0;1;31;40m"},
    };
    start_remote(true, false);
    for (const auto& c : cases) {
        od_control.od_cur_attrib = int16_t(c.from);
        line_bytes();
        host->type_key(keys::ALT_C);
        host->on_wait = [this] { host->type_key(keys::ESC); };
        od_set_attrib(c.to);
        host->on_wait = nullptr;
        std::string bytes = line_bytes();
        EXPECT_NE(bytes.find("Chat mode ended"), std::string::npos) << "from " << c.from;
        EXPECT_EQ(bytes.substr(bytes.size() - std::strlen(c.sent)), c.sent);
        EXPECT_EQ(bytes.find('\0'), std::string::npos) << "from " << c.from;
        EXPECT_EQ(od_control.od_cur_attrib, c.to);
    }
}

TEST_F(Output, DispOfNothingStillRunsTwoKernelPasses)
{
    start_local();
    od_control.user_timelimit = 50;
    next_minute = _clock_seconds() - 3600;
    od_disp("", 0, FALSE);
    EXPECT_EQ(od_control.user_timelimit, 48);
}

struct SpeedCase {
    const char* line;
    bool fossil;
    int64_t at_least_ms, at_most_ms; // what a large block takes by the door's clock
};

// A large block at 38400 bps takes its ten seconds on a serial line, through either driver; a
// line without a wire takes it as fast as the host does, with no time passing.
TEST_F(Output, ABlockGoesAtTheSpeedOfTheLine)
{
    const std::string block(40000, 'x');
    const SpeedCase cases[] = {{"scripted", true, 10000, 12000},
                               {"scripted", false, 10000, 12000},
                               {NO_WIRE_LINE, true, 0, 0},
                               {NO_WIRE_LINE, false, 0, 0}};
    for (const SpeedCase& c : cases) {
        vpc::Settings settings;
        settings.lines[0] = c.line;
        settings.fossil = c.fossil;
        boot({}, settings);
        od_control.od_info_type = INFO_FROM_PROGRAM;
        od_control.baud = 38400;
        od_init();
        host->far_end(0).received.clear();
        int64_t start = host->now_ms();
        od_disp(block.c_str(), int(block.size()), FALSE);
        while (host->far_end(0).received.size() < block.size() && host->now_ms() - start < 60000)
            giveup_slice();
        int64_t took = host->now_ms() - start;
        EXPECT_EQ(host->far_end(0).received, block) << c.line << c.fossil;
        EXPECT_GE(took, c.at_least_ms) << c.line << c.fossil;
        EXPECT_LE(took, c.at_most_ms) << c.line << c.fossil;
        reload();
    }
}

TEST_F(Output, DrainWaitsForTheQueueAtMostTheTicksGiven)
{
    start_remote(true, false);
    host->far_end(0).carrier = true;
    std::string block(4000, 'x'); // over a second of output at 38400 bps
    od_disp(block.c_str(), int(block.size()), FALSE);
    int32_t start = int32_t(vpc::bios_ticks());
    _waitdrain(3);
    EXPECT_LE(int32_t(vpc::bios_ticks()) - start, 4);
    EXPECT_TRUE(_com_outbound());
    _waitdrain(192);
    EXPECT_FALSE(_com_outbound());
}

} // namespace
