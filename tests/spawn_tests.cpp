// Child programs on the scripted host: the command interpreter and its fallback, the program
// search (extensions, PATH, drive and root prefixes), mode 1, the caller's time, and what a
// child is handed and gives back: the port, the screen, the directory, the keys.

#include "tests/support/door_test.h"

#include "door/internal.h"
#include "vpc/bios_video.h"
#include "vpc/cpu.h"
#include "vpc/dos_files.h"
#include "vpc/dos_memory.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

constexpr uint8_t COM1_VECTOR = 0x0C;

ChildScript refusal(int error)
{
    ChildScript script;
    script.fails_to_start = true;
    script.start_error = error;
    return script;
}

ChildScript lasting(int seconds)
{
    ChildScript script;
    script.duration_ms = seconds * 1000;
    return script;
}

ChildScript meanwhile(std::function<void()> action)
{
    ChildScript script;
    script.while_running = std::move(action);
    return script;
}

class Spawn : public DoorTest {
protected:
    void start_local(const std::vector<std::string>& environment = {})
    {
        DoorOptions sysop = local_door();
        sysop.environment = environment;
        start_door(sysop);
    }

    void start_remote(bool fossil)
    {
        DoorOptions caller = remote_caller(38400, false);
        caller.fossil = fossil;
        start_door(caller);
    }

    void make_program(const std::string& name, bool executable = false)
    {
        fs::create_directories((directory / name).parent_path());
        write_file(name, "program");
        if (executable)
            fs::permissions(directory / name, fs::perms::owner_all);
    }

    int spawn(const char* path)
    {
        char program[80];
        std::snprintf(program, sizeof program, "%s", path);
        char* argv[] = {program, nullptr};
        return od_spawnvpe(0, program, argv, nullptr);
    }

    std::string child_program(size_t index = 0) const
    {
        if (index >= host->children.size())
            return "";
        return fs::relative(host->children[index].program, directory).string();
    }

    static std::string video_memory()
    {
        return std::string(
            reinterpret_cast<const char*>(vpc::far_pointer(vpc::COLOUR_TEXT_SEGMENT, 0)),
            80 * 25 * 2);
    }
};

TEST_F(Spawn, ACommandRunsThroughTheInterpreterWithSlashC)
{
    make_program("shell.exe");
    start_local({"COMSPEC=shell.exe"});
    char command[] = "zsend bbs.htm > NUL";
    EXPECT_EQ(od_spawn(command), TRUE);
    ASSERT_EQ(host->children.size(), 1u);
    EXPECT_EQ(child_program(), "shell.exe");
    EXPECT_EQ(host->children[0].arguments,
              (std::vector<std::string>{host->children[0].program, "/c", "zsend", "bbs.htm", ">",
                                        "NUL"}));
}

struct InterpreterCase {
    const char* comspec; // null: not set
    bool refuses;        // the interpreter exists but cannot be run
    char result;
    std::vector<std::string> run;
};

// COMSPEC that names nothing falls back to command.com on PATH; one that exists but cannot
// be run is the answer.
TEST_F(Spawn, TheInterpreterFallsBackToCommandComOnlyWhenComspecIsMissing)
{
    const InterpreterCase cases[] = {
        {"COMSPEC=C:\\nowhere\\shell.exe", false, TRUE, {"bin/COMMAND.COM"}},
        {nullptr, false, TRUE, {"bin/COMMAND.COM"}},
        {"COMSPEC=shell.exe", true, FALSE, {"shell.exe"}},
    };
    for (const InterpreterCase& c : cases) {
        make_program("bin/COMMAND.COM");
        make_program("shell.exe");
        std::vector<std::string> environment{"PATH=bin"};
        if (c.comspec)
            environment.push_back(c.comspec);
        start_local(environment);
        if (c.refuses)
            host->child_scripts.push_back(refusal(EACCES));
        char command[] = "zsend bbs.htm > NUL";
        EXPECT_EQ(od_spawn(command), c.result) << (c.comspec ? c.comspec : "no COMSPEC");
        std::vector<std::string> run;
        for (size_t i = 0; i < host->children.size(); ++i)
            run.push_back(child_program(i));
        EXPECT_EQ(run, c.run);
        reload();
    }
}

struct SearchCase {
    std::vector<const char*> files; // "!" in front: an executable host file
    const char* path_variable;
    const char* program;
    const char* found; // "" when nothing may run
};

TEST_F(Spawn, ProgramsAreFoundByExtensionAndOnPath)
{
    const std::string long_entry = "C:\\" + std::string(70, 'x');
    const std::string with_long = "PATH=" + long_entry + ";util";
    const std::string long_last = "PATH=util2;" + long_entry;
    const SearchCase cases[] = {
        {{"SENDER.COM", "SENDER.EXE"}, "PATH=", "SENDER", "SENDER.COM"},
        {{"SENDER.EXE"}, "PATH=", "sender", "SENDER.EXE"},
        {{"util/SENDER.EXE"}, "PATH=;util;", "SENDER", "util/SENDER.EXE"},
        {{"util/SENDER.EXE"}, "PATH=;util;", "C:SENDER", ""},
        {{"util/C:SENDER.EXE"}, "PATH=util", "C:SENDER", ""},
        {{"util/SENDER.EXE"}, "PATH=;util;", "\\SENDER", ""},
        {{"util/SENDER.EXE"}, with_long.c_str(), "SENDER", "util/SENDER.EXE"},
        {{"util/SENDER.EXE"}, long_last.c_str(), "SENDER", ""},
        {{"util/SENDER"}, "PATH=util", "SENDER", ""},
        {{"!util/zsend"}, "PATH=util", "zsend", "util/zsend"},
        {{"RUN.BAT"}, "PATH=", "RUN", ""},
    };
    for (const SearchCase& c : cases) {
        for (const char* file : c.files)
            make_program(file[0] == '!' ? file + 1 : file, file[0] == '!');
        start_local({c.path_variable});
        errno = 0;
        int result = spawn(c.program);
        std::string label = std::string(c.program) + " with " + c.path_variable;
        EXPECT_EQ(child_program(), c.found) << label;
        if (c.found[0] == 0) {
            EXPECT_EQ(result, -1) << label;
            EXPECT_EQ(errno, ENOENT) << label;
        }
        reload();
        fs::remove_all(directory / "util");
        for (const char* file : c.files)
            fs::remove_all(directory / (file[0] == '!' ? file + 1 : file));
    }
}

struct ReturnCase {
    int exit_code;
    int word; // termination type 0 (normal) in the high byte, the exit code in the low byte
};

TEST_F(Spawn, TheChildsReturnWordComesBack)
{
    make_program("SENDER.EXE");
    start_local();
    for (ReturnCase c : {ReturnCase{0, 0x0000}, {7, 0x0007}, {300, 0x002C}}) {
        ChildScript script;
        script.exit_code = c.exit_code;
        host->child_scripts.push_back(script);
        EXPECT_EQ(spawn("SENDER.EXE"), c.word) << c.exit_code;
    }
}

// The executor reads the swap settings from its own globals: each child gets them fresh
// from the record, the flags widened with their sign, an empty path as none at all.
TEST_F(Spawn, TheSwapSettingsAreHandedToTheExecutor)
{
    make_program("SENDER.EXE");
    start_local();
    std::snprintf(od_control.od_swapping_path, sizeof od_control.od_swapping_path, "C:\\SWAP");
    od_control.od_swapping_noems = -1;
    od_control.od_swapping_disable = 1;
    spawn("SENDER.EXE");
    EXPECT_EQ(_swappath, od_control.od_swapping_path);
    EXPECT_EQ(_useems, -1);
    EXPECT_EQ(_swap, 1);
    od_control.od_swapping_path[0] = 0;
    od_control.od_swapping_noems = 0;
    spawn("SENDER.EXE");
    EXPECT_EQ(_swappath, nullptr);
    EXPECT_EQ(_useems, 0);
}

TEST_F(Spawn, OnlyWaitingForTheChildIsOffered)
{
    make_program("SENDER.EXE");
    start_local();
    char program[] = "SENDER.EXE";
    char* argv[] = {program, nullptr};
    EXPECT_EQ(od_spawnvpe(1, program, argv, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(host->children.empty());
}

struct TimeCase {
    int8_t freeze;
    char shell;
    int seconds;
    int minutes_charged;
};

// The kernel's minute tick moves on by the child's time in every case, so the minutes the child
// took are charged once, in whole minutes, and the kernel does not charge them again.
TEST_F(Spawn, TheChildsTimeIsChargedInWholeMinutesUnlessFrozen)
{
    for (TimeCase c : {TimeCase{0, 0, 150, 2}, {0, 0, 59, 0}, {1, 0, 150, 0}, {0, 1, 150, 0}}) {
        make_program("SENDER.EXE");
        start_local();
        od_control.od_spawn_freeze_time = c.freeze;
        is_shell = c.shell;
        int16_t minutes = od_control.user_timelimit;
        int32_t minute_tick = next_minute;
        host->child_scripts.push_back(lasting(c.seconds));
        spawn("SENDER.EXE");
        od_kernel();
        EXPECT_EQ(minutes - od_control.user_timelimit, c.minutes_charged) << c.seconds;
        EXPECT_EQ(next_minute - minute_tick, c.seconds) << "the kernel's tick waits as long";
        EXPECT_EQ(last_activity, _clock_seconds()) << "inactivity counts from the child's end";
        is_shell = FALSE;
        reload();
    }
}

// While a caller's child runs, the machine watches his line and stops the child once his time
// left and a margin of 30 seconds have passed; the sysop's own shell is watched for neither. A
// child stopped at that bound has used up the caller's time: the session ends for it.
TEST_F(Spawn, ACallersChildIsWatchedAndBoundedButNotTheSysopsShell)
{
    constexpr int TIME_UP = 3;
    make_program("SENDER.EXE");
    start_remote(true);
    const int32_t left = (od_control.user_timelimit - 1) * 60 + (next_minute - _clock_seconds());
    spawn("SENDER.EXE");
    ASSERT_EQ(host->children.size(), 1u);
    EXPECT_EQ(host->children.back().watched_port, od_control.port);
    EXPECT_EQ(host->children.back().time_limit_ms, int64_t(left + 30) * 1000);
    is_shell = TRUE;
    spawn("SENDER.EXE");
    is_shell = FALSE;
    EXPECT_EQ(host->children.back().watched_port, -1);
    EXPECT_EQ(host->children.back().time_limit_ms, 0);
    ChildScript overran;
    overran.overran = true;
    host->child_scripts.push_back(overran);
    EXPECT_EQ(run_until_exit([this] { spawn("SENDER.EXE"); }), TIME_UP);
}

TEST_F(Spawn, KeysFromBeforeAndDuringTheChildAreGone)
{
    make_program("SENDER.EXE");
    start_remote(false);
    host->type_text("xy");
    od_kernel();
    host->caller_sends(0, "before");
    for (int i = 0; i < 100; ++i)
        vpc::safe_point();
    host->child_scripts.push_back(meanwhile([this] { host->caller_sends(0, "during"); }));
    spawn("SENDER.EXE");
    EXPECT_EQ(b_head, b_tail);
    for (int i = 0; i < 100; ++i)
        vpc::safe_point();
    EXPECT_FALSE(_com_inbound());
    host->caller_sends(0, "after");
    host->advance_ms(1);
    vpc::safe_point();
    EXPECT_TRUE(_com_inbound());
    EXPECT_EQ(_com_getchar(), 'a');
}

class PortHandOver : public Spawn, public ::testing::WithParamInterface<bool> {};

// What the door wrote has reached the caller before the child starts; while it runs the door's
// handler is out of the vector and the FOSSIL is deinitialised; afterwards the port is open
// again, the same way.
TEST_P(PortHandOver, TheChildHasTheLineToItself)
{
    bool fossil = GetParam();
    make_program("SENDER.EXE");
    start_remote(fossil);
    vpc::FarVector handler = vpc::handler_address(_com_uart_isr);
    _com_send_buf("Sending...", 10);
    std::string received_at_start;
    vpc::FarVector vector_while_running = 0;
    host->child_scripts.push_back(meanwhile([&] {
        received_at_start = host->far_end(0).received;
        vector_while_running = vpc::read_vector(COM1_VECTOR);
    }));
    spawn("SENDER.EXE");
    EXPECT_EQ(received_at_start, "Sending...");
    EXPECT_NE(vector_while_running, handler);
    EXPECT_EQ(od_control.od_com_method, fossil ? 1 : 2);
    EXPECT_EQ(vpc::read_vector(COM1_VECTOR) == handler, !fossil);
    _com_send_buf(" done", 5);
    for (int i = 0; i < 20; ++i)
        vpc::safe_point();
    EXPECT_EQ(host->far_end(0).received, "Sending... done");
}

INSTANTIATE_TEST_SUITE_P(Driver, PortHandOver, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Fossil" : "Uart"; });

// The child starts on a cleared screen or over the door's, as asked; either way the door's
// screen comes back as it was, whatever the child wrote.
TEST_F(Spawn, TheScreenComesBackUnchanged)
{
    for (int8_t clear : {1, 0}) {
        make_program("SENDER.EXE");
        start_local();
        od_control.od_clear_on_exit = clear;
        phys_gotoxy(5, 3);
        phys_cputs("The door's own screen");
        std::string before = video_memory();
        std::string first_row_in_child;
        host->child_scripts.push_back(meanwhile([&] {
            first_row_in_child = screen_row(*host, 3).substr(4, 21);
            std::memset(vpc::far_pointer(vpc::COLOUR_TEXT_SEGMENT, 0), 'Z', 4000);
        }));
        spawn("SENDER.EXE");
        EXPECT_EQ(first_row_in_child, clear ? std::string(21, ' ') : "The door's own screen");
        EXPECT_EQ(video_memory(), before);
        reload();
    }
}

// On DOS a child shares the current drive and directory; the door puts them back.
TEST_F(Spawn, TheDriveAndDirectoryArePutBack)
{
    make_program("SENDER.EXE");
    fs::create_directory(directory / "sub");
    start_local();
    char before[64] = {0};
    vpc::dos_current_directory(0, before);
    host->child_scripts.push_back(meanwhile([] {
        vpc::dos_change_directory("sub");
        vpc::dos_select_drive(3);
    }));
    spawn("SENDER.EXE");
    char after[64] = {0};
    vpc::dos_current_directory(0, after);
    EXPECT_EQ(vpc::dos_current_drive(), 2);
    EXPECT_STREQ(after, before);
}

TEST_F(Spawn, WithoutMemoryForTheCopiesNothingIsTouched)
{
    make_program("SENDER.EXE");
    start_local();
    std::string before = video_memory();
    for (unsigned long size : {65536ul, 4096ul, 256ul, 16ul})
        while (vpc::farmalloc(size)) {
        }
    EXPECT_EQ(spawn("SENDER.EXE"), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_TRUE(host->children.empty());
    EXPECT_EQ(video_memory(), before);
}

// Rings the program asked for larger than the memory left: the port cannot be opened again
// after the child, and the door ends with its message, yet as a session ends: the BBS's
// DOOR.SYS comes back with what the session changed.
TEST_F(Spawn, APortThatCannotBeOpenedAgainStillEndsTheSessionProperly)
{
    make_program("SENDER.EXE");
    vpc::Settings settings;
    settings.lines[0] = "scripted";
    settings.fossil = false;
    boot({}, settings);
    std::ifstream in(std::string(OMBREL_SOURCE_DIR) + "/tests/fixtures/drop/DOOR52.SYS",
                     std::ios::binary);
    std::string door_sys((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    write_file("DOOR.SYS", door_sys);
    od_init();
    ASSERT_EQ(od_control.od_info_type, DOOR_SYS_52);
    od_control.user_security = 0;
    std::vector<void*> taken;
    while (void* block = vpc::farmalloc(4096))
        taken.push_back(block);
    for (int i = 0; i < 4; ++i) { // room for the spawn's own copies, not for the rings
        vpc::farfree(taken.back());
        taken.pop_back();
    }
    od_control.od_com_rx_buf = od_control.od_com_tx_buf = 32767;
    EXPECT_EQ(run_until_exit([this] { spawn("SENDER.EXE"); }), 0);
    EXPECT_EQ(host->children.size(), 1u);
    EXPECT_EQ(host->stdout_text, "Critical Error [Lintel]: Not enough memory.\n\n");
    std::string written = read_file("DOOR.SYS");
    EXPECT_NE(written, door_sys) << "the drop file was not written back";
    EXPECT_EQ(written.substr(0, 5), "COM1:");
}

// The restore steps after a failed start leave the child's errno for od_spawn to look at.
TEST_F(Spawn, AFailedStartKeepsItsErrnoThroughTheRestore)
{
    start_remote(false);
    EXPECT_EQ(spawn("NOSUCH"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(od_control.od_com_method, 2) << "the port is open again";
}

} // namespace
