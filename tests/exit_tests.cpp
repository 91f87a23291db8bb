// Door exit on the real virtual PC: the errorlevel as the process exit code, the exit handler
// behind the program's own end, the time settled for the BBS, the drop file written back once,
// the hang-up with its box and DTR, the local screen put in order, and a door that is started
// again after an exit that returned.

#include "tests/support/door_test.h"
#include "tests/support/write_counter.h"

#include "door/internal.h"
#include "vpc/bios_data.h"
#include "vpc/bios_keys.h"
#include "vpc/dos_memory.h"
#include "vpc/machine.h"

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

constexpr uint8_t TABLE_LEVELS[8] = {1, 10, 20, 30, 40, 50, 60, 70};

class DoorExit : public DoorTest {
protected:
    // A caller the program describes itself, on no line.
    void start(int16_t timelimit = 60, uint16_t maxtime = 0)
    {
        DoorOptions caller = remote_caller(0, false);
        caller.port = -1;
        caller.time_limit = timelimit;
        caller.max_time = maxtime;
        start_door(caller);
    }

    // A caller on COM1 at 38400 bps.
    void start_remote()
    {
        DoorOptions caller = remote_caller();
        caller.line = "stdio";
        start_door(caller);
    }

    std::vector<uint8_t> info()
    {
        std::vector<uint8_t> record(7);
        phys_gettextinfo(record.data());
        return record;
    }

    std::string row(int number, size_t length)
    {
        return screen_row(*host, number).substr(0, length);
    }

    // Forgets the machine and the control record, as a new run of the program would start.
    void fresh_process() { reload(); }
};

// DOOR.SYS for a caller at the local keyboard: the BBS reads it back after the door.
std::string local_door_sys()
{
    std::ifstream in(std::string(OMBREL_SOURCE_DIR) + "/examples/drop/pty/DOOR.SYS",
                     std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return "COM0:" + text.substr(text.find("\r\n"));
}

int before_exit_calls = 0;
uint32_t baud_seen_before_exit = 0;

void count_before_exit()
{
    ++before_exit_calls;
    baud_seen_before_exit = od_control.baud;
}

// ---- Errorlevels ----

TEST_F(DoorExit, TheErrorlevelGivenIsTheProcessExitCode)
{
    for (int level : {0, 1, 2, 3, 4, 5, 20, 70, 255}) {
        SCOPED_TRACE(level);
        fresh_process();
        start();
        EXPECT_EQ(run_until_exit([level] { od_exit(level, FALSE); }), level);
        EXPECT_EQ(inited, FALSE);
    }
}

struct ProgramEndCase {
    uint8_t table_on;
    int program_code;
};

// The exit handler's own errorlevel (6, or the table's last entry) never reaches the BBS: the
// exit already under way keeps the code the program gave.
TEST_F(DoorExit, ProgramEndKeepsTheProgramsOwnCode)
{
    const ProgramEndCase cases[] = {{0, 0}, {1, 0}, {0, 3}, {1, 9}};
    for (const ProgramEndCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "table " << int(c.table_on) << " code " << c.program_code);
        fresh_process();
        _preorexit = 0;
        _preset = 1;
        start();
        std::memcpy(od_control.od_errorlevel, TABLE_LEVELS, 8);
        od_control.od_errorlevel[0] = c.table_on;
        phys_cputs("session text");
        EXPECT_EQ(run_until_exit([&] { vpc::exit(c.program_code); }), c.program_code);
        EXPECT_EQ(inited, FALSE);
        EXPECT_EQ(row(1, 12), std::string(12, ' ')); // od_exit ran and cleared the screen
    }
}

TEST_F(DoorExit, ExitHandlerDoesNothingBeforeStartUp)
{
    boot();
    _preexit();
    EXPECT_EQ(inited, FALSE);
    EXPECT_EQ(_preorexit, 0);
    EXPECT_EQ(host->presents, 0);
}

TEST_F(DoorExit, ExitStartsTheDoorFirstWhenItIsNotStarted)
{
    boot();
    od_control.od_info_type = INFO_FROM_PROGRAM;
    od_control.port = -1;
    od_control.od_before_exit = count_before_exit;
    before_exit_calls = 0;
    EXPECT_EQ(run_until_exit([] { od_exit(4, FALSE); }), 4);
    EXPECT_EQ(before_exit_calls, 1);
    EXPECT_EQ(od_control.user_timelimit, 30); // the start-up default for a program's caller
}

// What the kernel ends the session with, and the errorlevel the BBS then sees, with the fixed
// codes and with the program's table.
struct CauseCase {
    const char* name;
    bool remote;
    uint16_t key;    // typed at the sysop's keyboard, 0 for none
    int fixed_level; // with od_errorlevel[0] clear
    int table_index; // with od_errorlevel[0] set
};

void PrintTo(const CauseCase& c, std::ostream* out)
{
    *out << c.name;
}

const CauseCase LOCAL_CAUSES[] = {
    {"sysop hang-up key", false, vpc::keys::ALT_H, 2, 3},
    {"lock-out key", false, vpc::keys::ALT_L, 2, 3},
    {"time used up", false, 0, 3, 4},
    {"inactivity", false, 0, 4, 5},
    {"drop to BBS key", false, vpc::keys::ALT_D, 5, 6},
};
const CauseCase LINE_CAUSES[] = {{"carrier lost", true, 0, 1, 2}};

class EndingCauses : public DoorExit,
                     public testing::WithParamInterface<std::tuple<CauseCase, bool>> {
protected:
    void provoke(const CauseCase& c)
    {
        if (c.remote) {
            host->far_end(0).carrier = false;
        } else if (c.key) {
            host->type_key(c.key);
        } else if (c.fixed_level == 3) {
            od_control.user_timelimit = 0;
        } else {
            od_kernel(); // the first pass starts the idle clock
            last_activity = _clock_seconds() - od_control.od_inactivity - 1;
        }
    }

    void expect_errorlevel()
    {
        const auto& [c, table_on] = GetParam();
        if (c.remote)
            start_remote();
        else
            start();
        std::memcpy(od_control.od_errorlevel, TABLE_LEVELS, 8);
        od_control.od_errorlevel[0] = table_on;
        provoke(c);
        int expected = table_on ? TABLE_LEVELS[c.table_index] : c.fixed_level;
        EXPECT_EQ(run_until_exit([] { od_kernel(); }), expected);
        EXPECT_EQ(inited, FALSE);
    }
};

class LocalEndingCauses : public EndingCauses {};
class LineEndingCauses : public EndingCauses {};

TEST_P(LocalEndingCauses, EndTheProcessWithTheirErrorlevel)
{
    expect_errorlevel();
}

TEST_P(LineEndingCauses, EndTheProcessWithTheirErrorlevel)
{
    expect_errorlevel();
}

INSTANTIATE_TEST_SUITE_P(Kernel, LocalEndingCauses,
                         testing::Combine(testing::ValuesIn(LOCAL_CAUSES), testing::Bool()));
INSTANTIATE_TEST_SUITE_P(Kernel, LineEndingCauses,
                         testing::Combine(testing::ValuesIn(LINE_CAUSES), testing::Bool()));

// ---- Time settled for the BBS ----

struct TimeCase {
    const char* name;
    int16_t timelimit;
    uint16_t maxtime;
    int minutes;      // the session's length
    int sysop_change; // minutes the sysop gave (+) or took (-)
    int16_t left_after;
    int used_change;
};

TEST_F(DoorExit, TimeIsSettledForTheBbs)
{
    const TimeCase cases[] = {
        {"capped, no change", 60, 30, 10, 0, 50, 0},
        {"capped, sysop gave 5", 60, 30, 10, 5, 55, -5},
        {"capped, sysop took 3", 60, 30, 10, -3, 47, 3},
        {"no cap", 60, 0, 10, 0, 50, 0},
        {"under a minute", 45, 0, 0, 0, 45, 0},
    };
    for (const TimeCase& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_process();
        start(c.timelimit, c.maxtime);
        od_control.user_time_used = 100;
        od_control.od_noexit = 1;
        // As the kernel charges it: a minute off the limit for each minute that passes.
        host->advance_ms(int64_t(c.minutes) * 60000 + 30000 * (c.minutes > 0));
        od_control.user_timelimit = int16_t(od_control.user_timelimit - c.minutes + c.sysop_change);
        od_exit(6, FALSE);
        EXPECT_EQ(od_control.user_timelimit, c.left_after);
        EXPECT_EQ(od_control.user_time_used, 100 + c.used_change);
    }
}

TEST_F(DoorExit, TheDropFilesGetTheRateTheBbsWrote)
{
    start();
    od_control.od_before_exit = count_before_exit;
    od_control.od_noexit = 1;
    before_exit_calls = 0;
    od_control.baud = 19200; // as a program that fixed the rate would have it
    od_exit(6, FALSE);
    EXPECT_EQ(before_exit_calls, 1);
    EXPECT_EQ(baud_seen_before_exit, 0u);
    EXPECT_EQ(od_control.baud, 0u);
}

TEST(LongDivision, GivesQuotientAndRemainderWhereAsked)
{
    uint32_t quotient = 7, remainder = 7;
    EXPECT_EQ(_ulongdiv(&quotient, &remainder, 4000000000u, 60), TRUE);
    EXPECT_EQ(quotient, 66666666u);
    EXPECT_EQ(remainder, 40u);
    EXPECT_EQ(_ulongdiv(&quotient, nullptr, 59, 60), TRUE);
    EXPECT_EQ(quotient, 0u);
    EXPECT_EQ(_ulongdiv(nullptr, &remainder, 125, 60), TRUE);
    EXPECT_EQ(remainder, 5u);
    quotient = remainder = 7;
    EXPECT_EQ(_ulongdiv(&quotient, &remainder, 125, 0), FALSE);
    EXPECT_EQ(quotient, 7u);
    EXPECT_EQ(remainder, 7u);
}

// ---- The local screen, the port and a later start ----

TEST_F(DoorExit, LeavesTheWholeScreenClearedInLightGrey)
{
    start();
    phys_window(10, 5, 20, 8);
    phys_setattrib(0x1E);
    phys_cputs("inside");
    od_control.od_noexit = 1;
    od_exit(6, FALSE);
    EXPECT_EQ(info(), (std::vector<uint8_t>{1, 1, 80, 25, 0x07, 1, 1}));
    EXPECT_EQ(screen_row(*host, 5), std::string(80, ' '));
    EXPECT_EQ(screen_attribute(*host, 10, 5), 0x07);
}

TEST_F(DoorExit, WithoutClearOnExitTheScreenStaysAndTheCursorGoesHome)
{
    start();
    phys_cputs("kept");
    od_control.od_clear_on_exit = 0;
    od_control.od_noexit = 1;
    od_exit(6, FALSE);
    EXPECT_EQ(row(1, 5), "kept ");
    EXPECT_EQ(info(), (std::vector<uint8_t>{1, 1, 80, 25, 0x07, 1, 1}));
}

// The box is up while the drop file is written back, and only for an exit that hangs up. A
// local session shows it without waiting for anything and leaves the line alone.
TEST_F(DoorExit, OnlyAHangUpShowsTheBoxAndALocalOneDoesNotWait)
{
    const std::string text = "Terminating Call";
    const size_t left = 40 - (text.size() + 4) / 2;
    for (char term_call : {FALSE, TRUE}) {
        SCOPED_TRACE(term_call ? "hang-up" : "no hang-up");
        fresh_process();
        vpc::Settings settings;
        settings.lines[0] = "stdio";
        boot({}, settings);
        write_file("DOOR.SYS", local_door_sys());
        od_init();
        std::string shown;
        host->on_new_file = [&] { shown = row(12, 80).substr(left + 1, text.size()); };
        int waits = host->waits;
        EXPECT_EQ(run_until_exit([term_call] { od_exit(2, term_call); }), 2);
        EXPECT_EQ(shown == text, bool(term_call)) << "shown: " << shown;
        EXPECT_EQ(host->waits, waits);
        EXPECT_EQ(host->far_end(0).dtr_drops, 0);
    }
}

TEST_F(DoorExit, ALocalHangUpWithoutABoxWaitsForNothing)
{
    vpc::Settings settings;
    settings.lines[0] = "stdio";
    boot({}, settings);
    start();
    od_control.od_hanging_up = nullptr;
    int waits = host->waits;
    EXPECT_EQ(run_until_exit([] { od_exit(2, TRUE); }), 2);
    EXPECT_EQ(host->waits, waits);
    EXPECT_EQ(host->far_end(0).dtr_drops, 0);
}

TEST_F(DoorExit, AHangUpTextTooWideForABoxIsNotShown)
{
    start();
    phys_cputs("under");
    od_control.od_hanging_up = "A farewell far too long to fit in a box on the screen, which has "
                               "only eighty columns.";
    od_control.od_clear_on_exit = 0;
    od_control.od_noexit = 1;
    od_exit(2, TRUE);
    EXPECT_EQ(row(1, 6), "under ");
    EXPECT_EQ(row(12, 80), std::string(80, ' '));
}

TEST_F(DoorExit, TheHangUpBoxIsTakenDownAgain)
{
    start();
    for (int line = 0; line < 22; ++line)
        od_printf("%02d %s\r\n", line, std::string(70, char('a' + line)).c_str());
    std::vector<std::string> before;
    for (int r = 1; r <= 25; ++r)
        before.push_back(screen_row(*host, r));
    od_control.od_clear_on_exit = 0;
    od_control.od_noexit = 1;
    od_exit(2, TRUE);
    for (int r = 1; r <= 25; ++r)
        EXPECT_EQ(screen_row(*host, r), before[size_t(r - 1)]) << "row " << r;
}

TEST_F(DoorExit, NoExitReturnsWithTheDoorStoppedAndTheNextCallStartsItAgain)
{
    start();
    od_control.od_noexit = 1;
    od_exit(6, FALSE);
    EXPECT_EQ(inited, FALSE);
    for (char* line : storestr)
        EXPECT_EQ(line, nullptr);
    od_printf("again");
    EXPECT_EQ(inited, TRUE);
    EXPECT_EQ(od_control.od_noexit, 0);
    for (char* line : storestr)
        EXPECT_NE(line, nullptr);
    EXPECT_EQ(row(1, 6), "again ");
}

// ---- Hanging up a remote caller ----

class RemoteHangUp : public DoorExit {
protected:
    // Watches every wait of the hang-up: the box on the screen, DTR, and when the carrier goes.
    void watch(int carrier_drops_after_ms)
    {
        host->on_wait = [this, carrier_drops_after_ms] {
            FarEnd& end = host->far_end(0);
            if (!end.dtr && dtr_dropped_at < 0)
                dtr_dropped_at = host->now_ms();
            if (dtr_dropped_at >= 0 && dtr_raised_at < 0 && end.dtr)
                dtr_raised_at = host->now_ms();
            if (carrier_drops_after_ms >= 0 && dtr_dropped_at >= 0 &&
                host->now_ms() - dtr_dropped_at >= carrier_drops_after_ms)
                end.carrier = false;
            if (!end.dtr)
                box_row = presented_row(12);
        };
    }
    // A row as the sysop's terminal was last given it.
    std::string presented_row(int number) const
    {
        std::string text(80, ' ');
        for (size_t column = 0; column < 80; ++column)
            text[column] = char(host->screen[(size_t(number - 1) * 80 + column) * 2]);
        return text;
    }
    int64_t dtr_dropped_at = -1, dtr_raised_at = -1;
    std::string box_row; // on the sysop's terminal while DTR was down
};

TEST_F(RemoteHangUp, ShowsTheBoxWhileTheCarrierIsAwaited)
{
    start_remote();
    watch(1000);
    int64_t started = host->now_ms();
    EXPECT_EQ(run_until_exit([] { od_exit(2, TRUE); }), 2);
    std::string text = "Terminating Call";
    int width = int(text.size()) + 4, left = 40 - width / 2;
    EXPECT_EQ(box_row.substr(size_t(left - 1), size_t(width)), "\xBA " + text + " \xBA");
    EXPECT_EQ(host->far_end(0).dtr_drops, 1);
    EXPECT_TRUE(host->far_end(0).dtr);
    EXPECT_GE(host->now_ms() - dtr_dropped_at, 1000);
    EXPECT_LT(host->now_ms() - dtr_dropped_at, 1200);
    EXPECT_LT(dtr_dropped_at - started, 11000);
    EXPECT_EQ(screen_row(*host, 12), std::string(80, ' '));
}

// Nothing left to send and no carrier to wait for: the box holds nothing up.
TEST_F(RemoteHangUp, AHangUpWithNothingToWaitForTakesNoTime)
{
    start_remote();
    watch(-1);
    host->far_end(0).carrier = false;
    int64_t started = host->now_ms();
    EXPECT_EQ(run_until_exit([] { od_exit(2, TRUE); }), 2);
    EXPECT_EQ(host->far_end(0).dtr_drops, 1);
    EXPECT_LT(host->now_ms() - started, 55);
}

TEST_F(RemoteHangUp, ACarrierThatStaysEndsTheWaitAtTheDeadline)
{
    start_remote();
    watch(-1);
    EXPECT_EQ(run_until_exit([] { od_exit(4, TRUE); }), 4);
    int64_t waited = host->now_ms() - dtr_dropped_at;
    EXPECT_GE(waited, 5000);
    EXPECT_LE(waited, 6100);
    EXPECT_TRUE(host->far_end(0).dtr);
}

TEST_F(RemoteHangUp, NoHangUpWithoutTheFlag)
{
    start_remote();
    watch(-1);
    EXPECT_EQ(run_until_exit([] { od_exit(1, FALSE); }), 1);
    EXPECT_EQ(host->far_end(0).dtr_drops, 0);
}

// ---- The drop file written back ----

TEST_F(DoorExit, TheDropFileIsRewrittenOnceWhenTheProgramEnds)
{
    write_file("DOOR.SYS", local_door_sys());
    boot();
    od_init();
    ASSERT_EQ(od_control.od_info_type, DOOR_SYS_52);
    WriteCounter counter(directory, "DOOR.SYS");
    EXPECT_EQ(run_until_exit([] { vpc::exit(0); }), 0);
    EXPECT_EQ(counter.writes(), 1);
}

TEST_F(DoorExit, TheDropFileIsRewrittenOnceWhenTheDoorEndsTheSession)
{
    write_file("DOOR.SYS", local_door_sys());
    boot();
    od_init();
    WriteCounter counter(directory, "DOOR.SYS");
    EXPECT_EQ(run_until_exit([] { od_exit(5, FALSE); }), 5);
    EXPECT_EQ(counter.writes(), 1);
}

// A restart after od_exit came back that fails for want of memory ends the process without
// writing the drop file again: the last session already wrote it, and the stored lines are gone.
TEST_F(DoorExit, AFailedRestartLeavesTheDropFileAsTheLastSessionWroteIt)
{
    write_file("DOOR.SYS", local_door_sys());
    boot();
    od_control.od_noexit = 1;
    od_init();
    od_control.od_noexit = 1;
    od_exit(6, FALSE);
    std::string written = read_file("DOOR.SYS");
    ASSERT_EQ(std::count(written.begin(), written.end(), '\n'), 52);
    for (unsigned long size = 0x8000; size >= 16; size /= 2)
        while (vpc::farmalloc(size)) {
        }
    EXPECT_EQ(run_until_exit([] { od_init(); }), 0);
    EXPECT_EQ(host->stdout_text, "Critical Error [Lintel]: Not enough memory.\n\n");
    EXPECT_EQ(read_file("DOOR.SYS"), written);
}
} // namespace
