// Door start-up on the real virtual PC: the defaults that are always written and those given
// only to empty members, the node number, forced local mode, program-supplied caller data,
// the time-limit cap, the input ring, multitasker detection and the critical errors.

#include "tests/support/door_test.h"

#include "door/internal.h"
#include "vpc/cpu.h"
#include "vpc/dos_memory.h"

#include <cstring>

using namespace testing_support;

namespace {

// Tests here share one pattern: bring the PC up, fill od_control as a program would, call od_init
// and read back what start-up made of the record. The two helpers cover the two ways in:
// start_local returns with the door already running, while reload stops short of od_init so that a
// case can still set members first.
class StartUp : public DoorTest {
protected:
    // A door started with no drop file: forced local mode, as a program asks for it.
    void start_local(const std::vector<std::string>& environment = {})
    {
        DoorOptions sysop = local_door();
        sysop.environment = environment;
        start_door(sysop);
    }

    // Powers the PC off and on again and loads the door afresh, for cases run in one test.
    void reload(const std::vector<std::string>& environment = {}, const vpc::Settings& s = {})
    {
        // The base class's reload has to be named in full; a plain reload() would call this
        // function again without end. It does not boot, so boot follows with the case's own
        // environment and settings.
        DoorTest::reload();
        boot(environment, s);
    }
};

// Members set before od_init fall into two groups. The first group is overwritten whatever it
// holds, so an inactivity limit of 999 comes out as 200. The second keeps a value that is not
// empty: od_chat_colour1 stays 0x1E, while the untouched od_chat_colour2 receives 0x0F.
TEST_F(StartUp, AlwaysDefaultsReplaceWhatTheProgramSetBefore)
{
    boot();
    od_control.od_force_local = 1;
    od_control.od_inactivity = 999;
    od_control.od_colour_char = 'x';
    od_control.od_colour_delimiter = 'y';
    od_control.od_clear_on_exit = 0;
    od_control.od_noexit = 1;
    od_control.od_cur_attrib = 0x1F;
    od_control.od_hanging_up = "Bye";
    od_control.od_chat_colour1 = 0x1E;
    std::strcpy(od_control.od_colour_names[3], "TURQUOISE");
    od_init();
    EXPECT_EQ(od_control.od_inactivity, 200);
    EXPECT_EQ(od_control.od_inactive_warning, 10);
    EXPECT_EQ(od_control.od_colour_char, 0x40);
    EXPECT_EQ(od_control.od_colour_delimiter, 0x60);
    EXPECT_EQ(od_control.od_clear_on_exit, 1);
    EXPECT_EQ(od_control.od_noexit, 0);
    EXPECT_EQ(od_control.od_cur_attrib, -1);
    EXPECT_STREQ(od_control.od_hanging_up, "Terminating Call");
    // Given only where empty:
    EXPECT_EQ(od_control.od_chat_colour1, 0x1E);
    EXPECT_EQ(od_control.od_chat_colour2, 0x0F);
    EXPECT_STREQ(od_control.od_colour_names[3], "TURQUOISE");
    EXPECT_STREQ(od_control.od_colour_names[11], "FLASHING");
}

// The texts the door never shows are reset like the others: to null, whatever the program put
// there, and the three answer keys of the continue prompt to 0.
TEST_F(StartUp, TextsWithANullDefaultAreResetToNull)
{
    // Pointers to members let one list drive both loops. The first loop gives the texts a non-null
    // value, so a member that start-up passes over would show up in the second.
    const char* od_control_type::*const texts[] = {
        &od_control_type::od_chat_reason, &od_control_type::od_day,
        &od_control_type::od_month,       &od_control_type::od_no_sysop,
        &od_control_type::od_no_response, &od_control_type::od_offline,
        &od_control_type::od_paging,      &od_control_type::od_press_key,
        &od_control_type::od_sending_rip, &od_control_type::od_continue,
    };
    boot();
    od_control.od_force_local = 1;
    for (auto text : texts)
        od_control.*text = "set by the program";
    od_control.od_continue_yes = 'Y';
    od_control.od_continue_no = 'N';
    od_control.od_continue_nonstop = '=';
    od_init();
    for (auto text : texts)
        EXPECT_EQ(od_control.*text, nullptr);
    EXPECT_EQ(od_control.od_continue_yes, 0);
    EXPECT_EQ(od_control.od_continue_no, 0);
    EXPECT_EQ(od_control.od_continue_nonstop, 0);
}

TEST_F(StartUp, SettingsChangedAfterStartUpStay)
{
    start_local();
    od_control.od_inactivity = 0;
    od_control.od_hanging_up = "Bye";
    // The door is already running, so this call must return without writing the defaults again. A
    // program that wants its own inactivity limit or texts therefore sets them after the first
    // start, not before it.
    od_init();
    od_kernel();
    EXPECT_EQ(od_control.od_inactivity, 0);
    EXPECT_STREQ(od_control.od_hanging_up, "Bye");
}

TEST_F(StartUp, TextsHaveTheirExactDefaults)
{
    start_local();
    EXPECT_STREQ(od_control.od_no_time,
                 "\n\rSorry, you have used up of your time for this session.\n\r\n\r");
    EXPECT_STREQ(od_control.od_time_warning,
                 "\n\rWARNING: You only have %d minute(s) remaining for this session.\n\r\n\r");
    EXPECT_EQ(std::strlen(od_control.od_help_text), 80u);
    EXPECT_EQ(std::strlen(od_control.od_help_text2), 79u);
    EXPECT_EQ(std::strlen(od_control.od_status_line[0]), 80u);
    EXPECT_EQ(std::strlen(od_control.od_status_line[2]), 79u);
    // The text is 80 characters long, so position 69 leaves the last 11: "[Node:" and five blanks.
    EXPECT_EQ(std::string(od_control.od_status_line[0]).substr(69), "[Node:     ");
}

struct NodeCase {
    const char* task; // null: TASK unset
    uint16_t program_node;
    uint16_t node;
};

// TASK outranks the number the program set, even when it holds no digits: "abc" turns 5 into 0.
// Leading blanks and a plus sign are accepted, and reading stops at the first character that is no
// digit, so "  7x" gives 7. The result is kept in 16 bits: 65537 - 65536 = 1, and -1 becomes
// 65535. Without TASK the program's number stands, and 0 becomes 1.
TEST_F(StartUp, NodeComesFromTask)
{
    const NodeCase cases[] = {
        {"12", 0, 12},  {nullptr, 0, 1}, {nullptr, 5, 5}, {"abc", 5, 0},
        {"  7x", 0, 7}, {"+3", 0, 3},    {"65537", 0, 1}, {"-1", 0, 65535},
    };
    for (const NodeCase& c : cases) {
        std::vector<std::string> environment;
        if (c.task)
            environment.push_back(std::string("TASK=") + c.task);
        // The environment is handed over at boot, so a new TASK needs a fresh PC; od_node is then
        // set before od_init reads it.
        reload(environment);
        od_control.od_force_local = 1;
        od_control.od_node = c.program_node;
        od_init();
        EXPECT_EQ(od_control.od_node, c.node) << (c.task ? c.task : "(unset)");
    }
}

TEST_F(StartUp, ForcedLocalModeNeedsNoDropFile)
{
    start_local();
    EXPECT_EQ(od_control.od_info_type, NO_DROP_FILE);
    EXPECT_EQ(od_control.baud, 0u);
    EXPECT_EQ(od_control.user_ansi, 1);
    EXPECT_EQ(od_control.user_timelimit, 60);
    EXPECT_STREQ(od_control.user_location, "Unknown Location");
    EXPECT_STREQ(od_control.sysop_name, "Sysop");
    EXPECT_STREQ(od_control.user_name, "Sysop");
    // Critical errors are written to standard output, so empty output shows that the absent drop
    // file was not reported.
    EXPECT_TRUE(host->stdout_text.empty());
}

TEST_F(StartUp, ForcedLocalModeTakesTheSystemNameAsLocation)
{
    boot();
    od_control.od_force_local = 1;
    std::strcpy(od_control.system_name, "The Rusty Anchor");
    std::strcpy(od_control.sysop_name, "Mara Quill");
    od_init();
    EXPECT_STREQ(od_control.user_location, "The Rusty Anchor");
    EXPECT_STREQ(od_control.user_name, "Mara Quill");
}

// INFO_FROM_PROGRAM tells start-up that the program has filled in the caller, so the terminal
// members survive, unlike in the drop-file case below. The rate does not: with port -1, the 2400
// comes out as 0. The time limit was not set here and becomes 30, not the 60 of forced local mode.
TEST_F(StartUp, ProgramSuppliedCallerKeepsItsTerminalSettings)
{
    boot();
    od_control.od_info_type = INFO_FROM_PROGRAM;
    od_control.user_ansi = 1;
    od_control.user_avatar = 1;
    od_control.user_attribute = 0x0A;
    od_control.user_screen_length = 50;
    od_control.port = -1;
    od_control.baud = 2400;
    od_init();
    EXPECT_EQ(od_control.user_ansi, 1);
    EXPECT_EQ(od_control.user_avatar, 1);
    EXPECT_EQ(od_control.user_attribute, 0x0A);
    EXPECT_EQ(od_control.user_screen_length, 50);
    EXPECT_EQ(od_control.user_timelimit, 30);
    EXPECT_EQ(od_control.baud, 0u);
    EXPECT_EQ(od_control.od_info_type, INFO_FROM_PROGRAM);
}

// With the drop file disabled and neither forced local mode nor program-supplied data chosen,
// start-up still succeeds, but caller members set beforehand are replaced: a screen length of 50
// becomes 23 and the chat request is cleared.
TEST_F(StartUp, DropFileDefaultsResetTerminalSettingsAndChatFlags)
{
    boot();
    od_control.od_disable = DISABLE_DROP_FILE;
    od_control.user_ansi = 1;
    od_control.user_rip = 0;
    od_control.user_screen_length = 50;
    od_control.user_wantchat = 1;
    od_control.sysop_next = 1;
    std::strcpy(od_control.user_reasonforchat, "help");
    od_init();
    EXPECT_EQ(od_control.od_info_type, NO_DROP_FILE);
    EXPECT_EQ(od_control.user_ansi, 0);
    EXPECT_EQ(od_control.user_attribute, 6);
    EXPECT_EQ(od_control.user_screen_length, 23);
    EXPECT_EQ(od_control.user_wantchat, 0);
    EXPECT_EQ(od_control.sysop_next, 0);
    EXPECT_STREQ(od_control.user_reasonforchat, "");
    EXPECT_EQ(od_control.od_user_keyboard_on, 1);
}

struct CapCase {
    uint16_t maxtime;
    int16_t limit, deduction;
    int16_t given = 60; // the caller's minutes before the cap
};

// A cap from 1 to 1440 minutes, a whole day, applies; 0 and anything longer do not.
TEST_F(StartUp, MaxtimeCapsTheTimeLimit)
{
    const CapCase cases[] = {
        {45, 45, 15}, {0, 60, 0}, {1441, 60, 0},          {60, 60, 0},
        {90, 60, 0},  {1, 1, 59}, {1440, 1440, 60, 1500}, {1441, 1500, 0, 1500}};
    for (const CapCase& c : cases) {
        reload();
        od_control.od_info_type = INFO_FROM_PROGRAM;
        od_control.user_timelimit = c.given;
        od_control.od_maxtime = c.maxtime;
        od_init();
        EXPECT_EQ(od_control.user_timelimit, c.limit) << c.maxtime;
        EXPECT_EQ(od_control.od_maxtime_deduction, c.deduction) << c.maxtime;
        EXPECT_EQ(start_remaining, c.given);
    }
}

TEST_F(StartUp, InputRingSizeComesFromTheSetting)
{
    boot();
    od_control.od_force_local = 1;
    od_control.od_in_buf_size = 64;
    od_init();
    EXPECT_EQ(_in_buf_size, 64);
    reload();
    od_control.od_force_local = 1;
    od_init();
    // With the size left unset on the fresh PC, the ring gets 256 bytes.
    EXPECT_EQ(_in_buf_size, 256);
}

TEST_F(StartUp, ForcedRateAndPortAreRemembered)
{
    boot();
    od_control.od_force_local = 1;
    od_control.port = 0;
    od_init();
    EXPECT_EQ(_forced_port, -1); // port 0 counts as unset
    // A rate that was not set is remembered as 1, not as 0.
    EXPECT_EQ(_forced_bps, 1u);
    reload();
    od_control.od_force_local = 1;
    od_control.port = 1;
    od_control.baud = 19200;
    od_init();
    EXPECT_EQ(_forced_port, 1);
    EXPECT_EQ(_forced_bps, 19200u);
}

TEST_F(StartUp, SecondStartChangesNothing)
{
    start_local();
    od_control.user_timelimit = 17;
    int32_t started = door_start;
    // Time has to pass between the two calls; otherwise a start time recorded again could equal
    // the first and the check would prove nothing.
    host->advance_ms(5000);
    od_init();
    EXPECT_EQ(od_control.user_timelimit, 17);
    EXPECT_EQ(door_start, started);
}

TEST_F(StartUp, ExitHandlerIsInstalledOnce)
{
    start_local();
    EXPECT_EQ(_preset, 0);
    // With inited cleared, od_init goes through start-up a second time in the same program. The
    // exit that follows must still run to its end and give code 0.
    inited = 0; // as after an exit that returned to the program
    od_init();
    EXPECT_EQ(run_until_exit([] { vpc::exit(0); }), 0);
}

struct DetectionCase {
    vpc::MultitaskerKind kind;
    int8_t found;
};

TEST_F(StartUp, MultitaskerDetection)
{
    const DetectionCase cases[] = {{vpc::MultitaskerKind::None, 0},
                                   {vpc::MultitaskerKind::DesqView, 1},
                                   {vpc::MultitaskerKind::Windows, 2},
                                   {vpc::MultitaskerKind::Os2, 3}};
    for (const DetectionCase& c : cases) {
        vpc::Settings settings;
        settings.multitasker = c.kind;
        reload({}, settings);
        // Detection is called directly on a booted PC, without od_init. The zero gives it a known
        // starting value.
        _multitasker = 0;
        _mt_init();
        EXPECT_EQ(_multitasker, c.found);
    }
}

// DESQview answers its installation check even inside an OS/2 DOS box, and wins.
TEST_F(StartUp, DesqviewWinsOverOs2)
{
    vpc::Settings settings;
    settings.multitasker = vpc::MultitaskerKind::DesqViewOnOs2;
    boot({}, settings);
    vpc::Regs r;
    // Function 30h asks DOS for its version and returns the major number in AL. OS/2 DOS boxes
    // report 10 or more, so the assertion confirms that OS/2 is visible too; without that, finding
    // DESQview would say nothing about which one wins.
    r.ax = 0x3000;
    vpc::int86(vpc::DOS_INTERRUPT, r);
    ASSERT_GE(r.al(), 10);
    _multitasker = 0;
    _mt_init();
    EXPECT_EQ(_multitasker, 1);
}

TEST_F(StartUp, NoDropFileIsACriticalErrorBeforeAnythingElse)
{
    boot();
    write_file("ombrel13.ini", "zmodem protocol driver\r\nzsend\r\n");
    int code = run_until_exit([] { od_init(); });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(host->stdout_text,
              "Critical Error [Lintel]: Unable to read door information (drop) file.\n\n");
    // Counting from the directory's iterator to the end iterator gives the number of entries. The
    // one left is the ini file written above, so the failed start created no file of its own.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(StartUp, CriticalErrorEndsWithTheStartUpErrorlevel)
{
    boot();
    // Entry 1 supplies the exit code for a failed start. The test above leaves it alone and gets
    // 0.
    od_control.od_errorlevel[1] = 7;
    EXPECT_EQ(run_until_exit([] { od_init(); }), 7);
}

TEST_F(StartUp, NoFileHookMayChooseForcedLocalMode)
{
    boot();
    // The hook runs when no drop file is found, and od_force_local is looked at again after it
    // returns. Setting the flag this late is therefore enough to avoid the critical error.
    od_control.od_no_file_func = [] { od_control.od_force_local = 1; };
    od_init();
    EXPECT_EQ(od_control.od_info_type, NO_DROP_FILE);
    EXPECT_EQ(od_control.user_timelimit, 60);
}

TEST_F(StartUp, NoFileHookMaySupplyTheCaller)
{
    boot();
    od_control.od_no_file_func = [] {
        // This value is what marks the record as filled in. The name copied next then survives the
        // rest of start-up.
        od_control.od_info_type = INFO_FROM_PROGRAM;
        std::strcpy(od_control.user_name, "Hook Caller");
    };
    od_init();
    EXPECT_STREQ(od_control.user_name, "Hook Caller");
    EXPECT_TRUE(host->stdout_text.empty());
}

TEST_F(StartUp, NotEnoughMemoryIsACriticalError)
{
    boot();
    od_control.od_force_local = 1;
    // A request for 65535 paragraphs of 16 bytes is 1,048,560 bytes, more than DOS can give. The
    // refused call puts the largest available size into paragraphs, and the second call takes
    // exactly that block, so od_init finds too little memory.
    uint16_t paragraphs = 0xFFFF, segment = 0;
    vpc::dos_allocate(paragraphs, segment); // learn the largest block
    ASSERT_EQ(vpc::dos_allocate(paragraphs, segment), 0);
    EXPECT_EQ(run_until_exit([] { od_init(); }), 0);
    EXPECT_EQ(host->stdout_text, "Critical Error [Lintel]: Not enough memory.\n\n");
}

// A backslash is added only where one is needed: not after an empty directory, nor after one that
// already ends in it. For the limit, 70 + 1 + 8 = 79 characters are accepted; a directory of 71
// makes 80, and the result is null, not a shortened path.
TEST(PathHelpers, MakepathJoinsWithOneBackslashAndRefusesWhatDoesNotFit)
{
    EXPECT_STREQ(makepath("", "DOOR.SYS"), "DOOR.SYS");
    EXPECT_STREQ(makepath(".\\", "DOOR.SYS"), ".\\DOOR.SYS");
    EXPECT_STREQ(makepath("C:\\BBS", "DOOR.SYS"), "C:\\BBS\\DOOR.SYS");
    std::string dir(70, 'd');
    EXPECT_NE(makepath(dir.c_str(), "DOOR.SYS"), nullptr); // 79 characters fit
    dir += 'd';
    EXPECT_EQ(makepath(dir.c_str(), "DOOR.SYS"), nullptr);
}

TEST(PathHelpers, PascalStringsAreBoundedBothWays)
{
    // The field is filled with a marker and has no terminator, so a write past the five permitted
    // characters would be seen at index 6.
    char pascal[9] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    c2pasc(pascal, 5, "LONGER NAME");
    EXPECT_EQ(pascal[0], 5);
    EXPECT_EQ(std::string(pascal + 1, 5), "LONGE");
    EXPECT_EQ(pascal[6], 'x'); // the rest of the field is left as it was
    char text[9];
    // The length byte claims 9 characters where at most 8 are allowed. Such a string yields an
    // empty text, whereas c2pasc cuts an overlong one to fit.
    const char too_long[] = {9, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'};
    EXPECT_STREQ(pasc2c(text, too_long, 8), "");
    const char fits[] = {3, 'a', 'b', 'c'};
    EXPECT_STREQ(pasc2c(text, fits, 8), "abc");
}

} // namespace

namespace {

// After an exit that returned to the program, the next runtime call starts the door again;
// nothing of the first start may be counted twice or kept twice.
TEST_F(StartUp, AStartAfterAReturningExitIsAFreshStart)
{
    boot();
    od_control.od_info_type = INFO_FROM_PROGRAM;
    od_control.user_timelimit = 60;
    od_control.od_maxtime = 45;
    od_init();
    ASSERT_EQ(od_control.od_maxtime_deduction, 15);
    // With this set, od_exit returns to the program. Start-up resets it to 0, so it has to be set
    // again before each of the later exits.
    od_control.od_noexit = 1;
    od_exit(0, FALSE);
    ASSERT_EQ(inited, 0);
    // The exit gives the deduction back: 45 + 15 = 60.
    EXPECT_EQ(od_control.user_timelimit, 60);
    od_control.od_maxtime = 0;
    // Allocating and freeing a small block records where the far heap hands out memory while the
    // door is stopped. The last line compares this address after two more starts and exits.
    void* probe = vpc::farmalloc(16);
    vpc::farfree(probe);
    od_init();
    EXPECT_EQ(od_control.od_maxtime_deduction, 0);
    od_control.od_noexit = 1;
    od_exit(0, FALSE);
    // This start had no cap, so nothing is added back. A deduction of 15 carried over from the
    // first start would make this 75.
    EXPECT_EQ(od_control.user_timelimit, 60);
    od_init();
    od_control.od_noexit = 1;
    od_exit(0, FALSE);
    EXPECT_EQ(vpc::farmalloc(16), probe); // every start gave its far-heap blocks back
}

} // namespace
