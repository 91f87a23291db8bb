// The virtual PC's core on the scripted host: settings, DOS paths and find-first, text streams,
// conventional memory, the environment, the exit list and the clocks.

#include "tests/support/door_test.h"

#include "vpc/bios_data.h"
#include "vpc/cpu.h"
#include "vpc/dos_exec.h"
#include "vpc/dos_files.h"
#include "vpc/dos_memory.h"
#include "vpc/host/posix_host.h"
#include "vpc/machine.h"
#include "vpc/pic.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

using namespace testing_support;

namespace {

// Adds nothing to DoorTest but the group name. Each test calls boot() itself, because some need
// their own environment, settings or working directory in place before the machine starts.
class VirtualPc : public DoorTest {};

// The variable is a whole NAME=value string as the environment holds it, and usable is what
// read_settings() must return for it.
struct SettingCase {
    const char* variable;
    bool usable;
};

TEST(Settings, RefuseWhatCannotBeUsedAndNameIt)
{
    const SettingCase cases[] = {
        {"VPC_UART=16550", true},
        {"VPC_UART=8250", true},
        {"VPC_UART=16551", false},
        {"VPC_FOSSIL=0", true},
        {"VPC_FOSSIL=yes", false},
        {"VPC_EMS=0", true},
        {"VPC_EMS=2048", true},
        {"VPC_EMS=4096", false},
        {"VPC_EMS=-1", false},
        {"VPC_MULTITASKER=os2", true},
        {"VPC_MULTITASKER=os2+desqview", true},
        {"VPC_MULTITASKER=qemm", false},
        {"VPC_CONSOLE=none", true},
        {"VPC_CONSOLE=vt100", false},
        {"VPC_CONSOLE=socket:/run/ombrel13/node1.sock", true},
        {"VPC_CONSOLE=socket:", false},
        {"VPC_CONSOLE=socket:/run/node\n1", false},
        {"VPC_CONSOLE_GROUP=bbs", true},
        {"VPC_CONSOLE_GROUP=", false},
        {"VPC_VIDEO=7", true},
        {"VPC_VIDEO=13", false},
        {"VPC_COM1=/dev/ttyS0", true},
        {"VPC_COM2=fd:3", true},
        {"VPC_COM3=tcp:localhost:23", true},
        {"VPC_COM4=listen:127.0.0.1:2323", true},
        {"VPC_COM1=telnet:tcp:bbs.example.com:23", true},
        {"VPC_COM1=stdio", true},
        {"VPC_COM1=modem", false},
        {"VPC_COM2=tcp:nohost", false},
        {"VPC_COM1=fd:x", false},
        {"VPC_COM1=fd:2147483647", true},
        {"VPC_COM1=fd:2147483648", false},
        {"VPC_COM1=fd:99999999999", false},
        {"VPC_COM1=fd:-1", false},
        {"VPC_COM1=fd:", false},
        {"VPC_COM1=telnet:fd:abc", false},
        {"VPC_COM1=telnet:fd:", false},
        {"VPC_COM1=telnet:stdio", false},
        {"VPC_COM1=telnet:/dev/ttyS0", false},
        {"VPC_COM2=listen:127.0.0.1:65535", true},
        {"VPC_COM2=listen:127.0.0.1:65536", false},
        {"VPC_COM2=listen:127.0.0.1:99999", false},
        {"VPC_COM2=tcp:localhost:0", false},
        {"VPC_COM2=tcp:localhost:+23", false},
        {"VPC_COM2=tcp::23", false},
        {"VPC_COM3=tcp:[::1]:23", true},
        {"VPC_EMS=99999999999999999999", false},
        {"VPC_EMS=64:3.x", false},
        {"VPC_EMS=64:", false},
        {"VPC_PACING=rate", true},
        {"VPC_PACING=host", true},
        {"VPC_PACING=slow", false},
        {"VPC_VIDEO=3\n7", false},
        {"VPC_CHILD_LOG=/var/log/door/children.log", true},
        {"VPC_CHILD_LOG=", false},
        {"VPC_CHILD_LOG=a\nb", false},
    };
    for (const SettingCase& c : cases) {
        vpc::Settings settings;
        std::string error;
        bool usable = vpc::read_settings({"PATH=/bin", c.variable}, settings, error);
        EXPECT_EQ(usable, c.usable) << c.variable;
        if (!usable) {
            std::string name(c.variable, std::strchr(c.variable, '=') - c.variable);
            EXPECT_NE(error.find(name), std::string::npos) << error;
        }
    }
}

TEST(Settings, DefaultsWithNothingSet)
{
    vpc::Settings settings;
    std::string error;
    ASSERT_TRUE(vpc::read_settings({}, settings, error));
    EXPECT_EQ(settings.uart, vpc::UartModel::Ns16550A);
    EXPECT_TRUE(settings.fossil);
    EXPECT_EQ(settings.ems_pages, 256u);
    EXPECT_EQ(settings.multitasker, vpc::MultitaskerKind::None);
    EXPECT_EQ(settings.video_mode, 3);
    // No COM port has a line until a setting gives it one.
    for (const std::string& line : settings.lines)
        EXPECT_TRUE(line.empty());
}

TEST(DosEnvironment, PathTakesSemicolonsAndComspecIsAlwaysThere)
{
    auto dos = vpc::host::dos_environment({"PATH=/usr/bin:/bin", "HOME=/root"});
    // The variables keep their order and only the separators in PATH change. COMSPEC is added
    // behind them, which makes three strings out of two.
    EXPECT_EQ(dos[0], "PATH=/usr/bin;/bin");
    EXPECT_EQ(dos[1], "HOME=/root");
    ASSERT_EQ(dos.size(), 3u);
    // rfind() from position 0 can match only at the start, so this checks for the prefix and
    // leaves the value open.
    EXPECT_EQ(dos[2].rfind("COMSPEC=", 0), 0u);
    // A COMSPEC that is already there is kept as it is, and no second one is added.
    auto kept = vpc::host::dos_environment({"COMSPEC=C:\\COMMAND.COM"});
    EXPECT_EQ(kept, std::vector<std::string>{"COMSPEC=C:\\COMMAND.COM"});
}

TEST_F(VirtualPc, EnvironmentBlockAnswersGetenvAndIsHeldInConventionalMemory)
{
    boot({"PATH=/usr/bin;/bin", "TASK=7", "EMPTY="});
    EXPECT_STREQ(vpc::dos_getenv("TASK"), "7");
    // A variable set to nothing gives an empty string; only a name that is not there gives null.
    EXPECT_STREQ(vpc::dos_getenv("EMPTY"), "");
    // The whole name has to match: "TAS" is the start of "TASK" and must not find it.
    EXPECT_EQ(vpc::dos_getenv("TAS"), nullptr);
    EXPECT_EQ(vpc::dos_getenv("NONE"), nullptr);
    uint16_t segment = vpc::environment_segment();
    EXPECT_LT(segment, vpc::ARENA_END);
    EXPECT_EQ(vpc::environment_strings(segment).size(), 3u);
}

TEST_F(VirtualPc, DosPathsFindFilesWithoutRegardToCase)
{
    boot();
    write_file("door.sys", "COM1:\r\n");
    // The host path keeps its forward slashes, so the names built from it also cover a drive
    // letter before a host path and both kinds of slash within one name.
    std::string dos_dir = "C:" + directory.string();
    for (const std::string& name :
         {std::string("DOOR.SYS"), std::string("Door.Sys"), dos_dir + "\\DOOR.SYS",
          dos_dir + "/door.sys", std::string(".\\DOOR.SYS")}) {
        vpc::DosFile* f = vpc::dos_fopen(name.c_str(), "r");
        ASSERT_NE(f, nullptr) << name;
        vpc::dos_fclose(f);
    }
    EXPECT_EQ(vpc::dos_fopen("CHAIN.TXT", "r"), nullptr);
}

TEST_F(VirtualPc, FindFirstFillsTheFindBlockWithDosDateAndTime)
{
    boot();
    write_file("DORINFO1.DEF", "0123456789");
    // 2024-03-15 13:45:30 local (the scripted host's local time is UTC).
    std::filesystem::last_write_time(directory / "DORINFO1.DEF",
                                     std::chrono::file_clock::from_sys(std::chrono::sys_seconds{
                                         std::chrono::seconds{1710510330}}));
    // The find call writes its result to the transfer address, so the block has to be set as that
    // address first and stay alive until it has been read.
    uint8_t block[vpc::FIND_BLOCK_SIZE] = {};
    vpc::dos_set_dta(block);
    ASSERT_EQ(vpc::dos_find_first("dorinfo1.def", vpc::ATTR_ARCHIVE), 0);
    // Words in the block are stored low byte first.
    auto word = [&](size_t at) { return uint16_t(block[at] | (block[at + 1] << 8)); };
    // The year since 1980 stands from bit 9 up, the month from bit 5 and the day from bit 0: 44, 3
    // and 15 give 22528 + 96 + 15 = 586Fh.
    EXPECT_EQ(word(vpc::FIND_DATE), uint16_t(((2024 - 1980) << 9) | (3 << 5) | 15));
    // Seconds are kept in units of two to fit five bits, so 30 is stored as 15. The hour from bit
    // 11 and the minute from bit 5 make it 26624 + 1440 + 15 = 6DAFh.
    EXPECT_EQ(word(vpc::FIND_TIME), uint16_t((13 << 11) | (45 << 5) | (30 / 2)));
    EXPECT_EQ(word(vpc::FIND_SIZE), 10);
    EXPECT_STREQ(reinterpret_cast<char*>(block + vpc::FIND_NAME), "DORINFO1.DEF");
    EXPECT_EQ(block[vpc::FIND_ATTRIBUTE], vpc::ATTR_ARCHIVE);
    EXPECT_EQ(vpc::dos_find_first("CALLINFO.BBS", vpc::ATTR_ARCHIVE), vpc::DOS_ERR_FILE_NOT_FOUND);
}

TEST_F(VirtualPc, FindFirstReturnsDirectoriesOnlyWhenAsked)
{
    boot();
    std::filesystem::create_directory(directory / "RA");
    uint8_t block[vpc::FIND_BLOCK_SIZE] = {};
    vpc::dos_set_dta(block);
    // The mask 20h has the archive bit alone; 31h adds the directory bit 10h and the read-only bit
    // 01h, and only then is the directory found.
    EXPECT_NE(vpc::dos_find_first("RA", 0x20), 0);
    EXPECT_EQ(vpc::dos_find_first("RA", 0x31), 0);
    // The block holds the attribute of the entry that was found, not the mask that was asked for.
    EXPECT_EQ(block[vpc::FIND_ATTRIBUTE], vpc::ATTR_DIRECTORY);
}

TEST_F(VirtualPc, TextStreamsTranslateLineEndsAndStopAtCtrlZ)
{
    boot();
    // The input mixes every case: CR LF and a bare LF both end a line, a CR without LF stays in
    // the text, and 1Ah ends the file, so "trailing" is never read.
    write_file("in.txt", "one\r\ntwo\nthree\rfour\r\n\x1Atrailing");
    vpc::DosFile* in = vpc::dos_fopen("in.txt", "r");
    ASSERT_NE(in, nullptr);
    char line[80];
    std::vector<std::string> lines;
    while (vpc::dos_fgets(line, sizeof line, in))
        lines.push_back(line);
    vpc::dos_fclose(in);
    EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "two\n", "three\rfour\n"}));

    // Writing in text mode goes the other way, each LF becoming CR LF.
    vpc::DosFile* out = vpc::dos_fopen("out.txt", "w");
    vpc::dos_fputs("COM1:\nline two\n", out);
    vpc::dos_fclose(out);
    EXPECT_EQ(read_file("out.txt"), "COM1:\r\nline two\r\n");

    // In binary mode the LF and the 1Ah are ordinary bytes, and the four bytes reach the file
    // unchanged.
    vpc::DosFile* binary = vpc::dos_fopen("out.bin", "wb");
    vpc::dos_fwrite("a\nb\x1A", 1, 4, binary);
    vpc::dos_fclose(binary);
    EXPECT_EQ(read_file("out.bin"), std::string("a\nb\x1A"));
}

TEST_F(VirtualPc, FgetsReadsAtMostItsBufferAndGoesOnWithTheRest)
{
    boot();
    write_file("long.txt", std::string(100, 'x') + "\r\nnext\r\n");
    vpc::DosFile* in = vpc::dos_fopen("long.txt", "r");
    char piece[80];
    ASSERT_NE(vpc::dos_fgets(piece, 80, in), nullptr);
    // One byte of the 80 goes to the terminating zero, so 79 characters are read and there is no
    // newline yet to show the line's end.
    EXPECT_EQ(std::strlen(piece), 79u);
    ASSERT_NE(vpc::dos_fgets(piece, 80, in), nullptr);
    // The second call gets the remaining 100 - 79 = 21 characters and the CR LF as a single
    // newline.
    EXPECT_EQ(std::string(piece), std::string(21, 'x') + "\n");
    ASSERT_NE(vpc::dos_fgets(piece, 80, in), nullptr);
    EXPECT_STREQ(piece, "next\n");
    vpc::dos_fclose(in);
}

// The PC comes up at a program's first call into it, whichever part of it that is: a path or a
// file asked for first is found as the booted PC finds it. Each first call runs in a process of
// its own, a PC not yet booted, as a program starts.
TEST_F(VirtualPc, AFileLookedForFirstIsFoundAsTheBootedPcFindsIt)
{
    write_file("DOOR.SYS", "x");
    const std::string expected = (directory / "DOOR.SYS").string();
    ASSERT_FALSE(vpc::booted());
    EXPECT_EXIT(
        {
            setenv("VPC_CONSOLE", "none", 1);
            std::_Exit(vpc::host_path("door.sys") == expected ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            setenv("VPC_CONSOLE", "none", 1);
            std::_Exit(vpc::dos_find_first("door.sys", vpc::ATTR_ARCHIVE) == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A write refused on a handle opened for reading does not make the reads after it fail.
TEST_F(VirtualPc, EachCallOnAHandleAnswersForItself)
{
    boot();
    write_file("data.bin", "abcdefgh");
    int handle = -1;
    ASSERT_EQ(vpc::dos_open("DATA.BIN", 0, handle), 0);
    uint16_t done = 0;
    EXPECT_EQ(vpc::dos_write(handle, "x", 1, done), vpc::DOS_ERR_ACCESS_DENIED);
    char read[4] = {};
    for (const char* expected : {"abcd", "efgh"}) {
        EXPECT_EQ(vpc::dos_read(handle, read, 4, done), 0);
        EXPECT_EQ(done, 4);
        EXPECT_EQ(std::string(read, 4), expected);
    }
    vpc::dos_close(handle);
    EXPECT_EQ(read_file("data.bin"), "abcdefgh");
}

TEST_F(VirtualPc, CreateNewRefusesAnExistingFile)
{
    boot();
    write_file("swp2", "x");
    int handle = -1;
    // The file on disk is "swp2", so the refusal depends on a lookup without regard to case; an
    // exact match alone would create a second file beside it.
    EXPECT_EQ(vpc::dos_create_new("SWP2", 0, handle), vpc::DOS_ERR_FILE_EXISTS);
    ASSERT_EQ(vpc::dos_create_new("swp3", 0, handle), 0);
    EXPECT_EQ(vpc::dos_close(handle), 0);
    EXPECT_TRUE(file_exists("swp3"));
}

// AH=5Ah: a name of eight hex digits appended to the directory, a new file its owner's only,
// and no name at all in a buffer without room for one.
TEST_F(VirtualPc, CreateUniqueMakesAPrivateFileUnderANewName)
{
    boot();
    std::filesystem::create_directory(directory / "node");
    // The buffer is both input and output: it holds the directory with its trailing backslash, and
    // the new name is written behind it.
    char first[32] = "node\\", second[32] = "node\\";
    int handle = -1;
    ASSERT_EQ(vpc::dos_create_unique(first, sizeof first, 0, handle), 0);
    vpc::dos_close(handle);
    ASSERT_EQ(vpc::dos_create_unique(second, sizeof second, 0, handle), 0);
    vpc::dos_close(handle);
    EXPECT_NE(std::string(first), std::string(second));
    // Skips the five characters of "node\\".
    std::string name = std::string(first).substr(5);
    EXPECT_EQ(name.size(), 8u);
    EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF"), std::string::npos) << name;
    EXPECT_EQ(std::filesystem::status(directory / "node" / name).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The directory takes 5 characters, the name 8 and the terminating zero 1, so 14 bytes are
    // needed and 12 are too few. The failed call must leave the buffer as it was.
    char small[12] = "node\\";
    EXPECT_NE(vpc::dos_create_unique(small, sizeof small, 0, handle), 0);
    EXPECT_STREQ(small, "node\\");
}

TEST_F(VirtualPc, CurrentDirectoryIsTheHostWorkingDirectory)
{
    boot();
    std::filesystem::create_directory(directory / "pages");
    char cwd[64];
    ASSERT_EQ(vpc::dos_current_directory(0, cwd), 0);
    // DOS gives the current directory without a drive or a leading backslash, so one is put in
    // front before comparing with the host path, whose slashes are turned round.
    EXPECT_EQ("\\" + std::string(cwd), [&] {
        std::string s = directory.string();
        for (char& c : s)
            if (c == '/')
                c = '\\';
        return s;
    }());
    // Drives are counted from 0 for A:.
    EXPECT_EQ(vpc::dos_current_drive(), 2); // C:
    ASSERT_EQ(vpc::dos_change_directory("PAGES"), 0);
    // A DOS change of directory moves the host process itself, so host calls with relative paths
    // follow it.
    EXPECT_EQ(std::filesystem::current_path(), directory / "pages");
    EXPECT_EQ(vpc::dos_change_directory("MISSING"), vpc::DOS_ERR_PATH_NOT_FOUND);
}

// A node directory too deep for DOS's 63 characters is joined under a short name: the door
// lives there, finds its files, comes back to it after a change of directory, and a deep
// directory that is not the door's is refused instead of cut to a parent.
TEST_F(VirtualPc, ADeepNodeDirectoryIsJoinedUnderAShortName)
{
    // Parts are added until the path has at least 114 characters; the separator and "node1" add 6
    // more, which gives the 120 asserted below whatever the length of the test directory.
    std::filesystem::path deep = directory;
    while (deep.string().size() < 114)
        deep /= "level-of-a-long-node-path";
    deep /= "node1";
    std::filesystem::create_directories(deep / "sub");
    std::filesystem::create_directories(deep.parent_path() / "node2");
    ASSERT_GE(deep.string().size(), 120u);
    // Entered before boot(), so that it is already the working directory when the machine starts.
    std::filesystem::current_path(deep);
    boot();
    char cwd[vpc::DOS_DIRECTORY_MAX];
    ASSERT_EQ(vpc::dos_current_directory(0, cwd), 0);
    EXPECT_STREQ(cwd, "NODE1~1");
    int handle = -1;
    ASSERT_EQ(vpc::dos_create("DOOR.SYS", 0, handle), 0);
    ASSERT_EQ(vpc::dos_close(handle), 0);
    EXPECT_TRUE(std::filesystem::exists(deep / "DOOR.SYS"));
    // The short name leads back to the real directory, and the last part comes out in the case it
    // has on disk, not as it was typed.
    EXPECT_EQ(vpc::host_path("C:\\node1~1\\door.sys"), (deep / "DOOR.SYS").string());

    ASSERT_EQ(vpc::dos_change_directory("sub"), 0);
    ASSERT_EQ(vpc::dos_current_directory(0, cwd), 0);
    EXPECT_STREQ(cwd, "NODE1~1\\sub");
    // The long host path of the door's own directory is accepted too, and folds back into the
    // short name.
    ASSERT_EQ(vpc::dos_change_directory(("C:" + deep.string()).c_str()), 0);
    ASSERT_EQ(vpc::dos_current_directory(0, cwd), 0);
    EXPECT_STREQ(cwd, "NODE1~1");
    ASSERT_EQ(vpc::dos_change_directory("C:\\"), 0);
    ASSERT_EQ(vpc::dos_change_directory("C:\\NODE1~1"), 0);
    EXPECT_EQ(std::filesystem::current_path(), deep);

    // The sibling is exactly as deep as the door's directory but has no short name. The failed
    // change must leave the working directory where it was.
    std::string other = "C:" + (deep.parent_path() / "node2").string();
    EXPECT_EQ(vpc::dos_change_directory(other.c_str()), vpc::DOS_ERR_PATH_NOT_FOUND);
    EXPECT_EQ(std::filesystem::current_path(), deep);
}

// A name is found without regard to case in a directory as it is now, however long ago the
// directory last changed and whatever was looked up in it before.
TEST_F(VirtualPc, ACaseInsensitiveLookupSeesTheDirectoryAsItIsNow)
{
    boot();
    std::filesystem::create_directory(directory / "node");
    // A modification time an hour old makes the directory look long settled, and the failed lookup
    // that follows gives any remembered listing a chance to go stale before the file appears.
    std::filesystem::last_write_time(
        directory / "node", std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    uint8_t block[vpc::FIND_BLOCK_SIZE] = {};
    vpc::dos_set_dta(block);
    EXPECT_EQ(vpc::dos_find_first("node\\DOOR.SYS", vpc::ATTR_ARCHIVE),
              vpc::DOS_ERR_FILE_NOT_FOUND);
    write_file("node/door.sys", "x");
    ASSERT_EQ(vpc::dos_find_first("node\\DOOR.SYS", vpc::ATTR_ARCHIVE), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(block + vpc::FIND_NAME), "door.sys");
    // Only the case of the name changes here. The same search must still succeed, and report the
    // new spelling.
    std::filesystem::rename(directory / "node/door.sys", directory / "node/Door.Sys");
    ASSERT_EQ(vpc::dos_find_first("node\\DOOR.SYS", vpc::ATTR_ARCHIVE), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(block + vpc::FIND_NAME), "Door.Sys");
}

TEST_F(VirtualPc, FarHeapRunsOutWithinConventionalMemory)
{
    boot();
    std::vector<void*> blocks;
    // Twenty blocks of 32 KiB would fill 640 KiB, so the count must stay somewhat below that.
    while (void* block = vpc::farmalloc(32768))
        blocks.push_back(block);
    // 640 KiB less DOS, the environment, the prefix and the load image.
    EXPECT_GE(blocks.size(), 15u);
    EXPECT_LE(blocks.size(), 18u);
    // 1000h paragraphs are 64 KiB, more than can be left once a 32 KiB block no longer fits.
    uint16_t paragraphs = 0x1000, segment = 0;
    EXPECT_EQ(vpc::dos_allocate(paragraphs, segment), vpc::DOS_ERR_NOT_ENOUGH_MEMORY);
    for (void* block : blocks)
        vpc::farfree(block);
    // The count is set again in case the failed call changed it. Getting 64 KiB now takes more
    // than one freed block, so the heap has to give its memory back to DOS in one joined piece.
    paragraphs = 0x1000;
    EXPECT_EQ(vpc::dos_allocate(paragraphs, segment), 0);
}

TEST_F(VirtualPc, RepeatedAllocationsAndFreesDoNotCreep)
{
    boot();
    void* first = vpc::farmalloc(1024);
    vpc::farfree(first);
    // The smaller block is freed first and leaves a hole of 256 bytes at the front. Unless it is
    // joined with the space behind it, the next 1024 bytes cannot start there and the heap moves
    // upward round by round.
    for (int i = 0; i < 1000; ++i) {
        void* a = vpc::farmalloc(256);
        void* b = vpc::farmalloc(1024);
        vpc::farfree(a);
        vpc::farfree(b);
    }
    EXPECT_EQ(vpc::farmalloc(1024), first);
}

TEST_F(VirtualPc, FarHeapBlocksAreDistinctAndWritable)
{
    boot();
    auto* a = static_cast<uint8_t*>(vpc::farmalloc(100));
    auto* b = static_cast<uint8_t*>(vpc::farmalloc(100));
    std::memset(a, 0xAA, 100);
    // Filling the second block must not reach the last byte of the first.
    std::memset(b, 0xBB, 100);
    EXPECT_EQ(a[99], 0xAA);
    EXPECT_GE(b, a + 100);
    EXPECT_GT(vpc::pointer_segment(a), vpc::door_psp());
}

TEST_F(VirtualPc, DamagedMemoryChainIsDosError7)
{
    boot();
    uint16_t paragraphs = 16, segment = 0;
    // The header of a DOS memory block is the paragraph before the segment returned, and its first
    // byte must be 'M' or 'Z'. The 'X' written there breaks the chain for the next call that walks
    // it.
    ASSERT_EQ(vpc::dos_allocate(paragraphs, segment), 0);
    *vpc::far_pointer(segment - 1, 0) = 'X';
    paragraphs = 16;
    EXPECT_EQ(vpc::dos_allocate(paragraphs, segment), vpc::DOS_ERR_ARENA_TRASHED);
}

// A far-heap header as a zeroed or random image leaves it (a size of 0, one past the heap's
// end, a free flag that is neither): allocating fails and freeing changes nothing, at once.
TEST_F(VirtualPc, ADamagedFarHeapIsDosError7NeverAnEndlessWalk)
{
    // The first two words of a far-heap header, at offsets 0 and 2.
    struct Damage {
        uint16_t size, free;
    };
    for (Damage damage : {Damage{0, 0}, Damage{0, 1}, Damage{0xFFFF, 1}, Damage{3, 0x5A5A}}) {
        boot();
        // Two blocks are needed: with the front one freed, the heap has a usable block ahead of
        // the damaged header, and both allocating and joining free space have to cope with what
        // comes next.
        void* front = vpc::farmalloc(100);
        void* back = vpc::farmalloc(100);
        vpc::farfree(front);
        uint16_t header = uint16_t(vpc::pointer_segment(back) - 1);
        vpc::poke_word(header, 0, damage.size);
        vpc::poke_word(header, 2, damage.free);
        EXPECT_EQ(vpc::farmalloc(16), nullptr) << damage.size << " " << damage.free;
        vpc::farfree(back);
        // Freeing the damaged block must leave its header alone, so the size written above is
        // still there.
        EXPECT_EQ(vpc::peek_word(header, 0), damage.size);
    }
}

TEST_F(VirtualPc, ExitRunsTheHandlersLastFirstThenEndsWithTheCode)
{
    boot();
    // Static because the handlers are lambdas without captures, which cannot reach an ordinary
    // local; cleared below because it outlives a single run of the test.
    static std::string order;
    order.clear();
    vpc::atexit([] { order += "a"; });
    vpc::atexit([] { order += "b"; });
    EXPECT_EQ(run_until_exit([] { vpc::exit(42); }), 42);
    EXPECT_EQ(order, "ba");
}

TEST_F(VirtualPc, TimerTicksCountEighteenPerSecondFromMidnight)
{
    ScriptedHost& h = boot();
    // A whole number of days since the epoch, here 20000, is a midnight because the scripted
    // host's local time is UTC.
    h.set_time(int64_t(86400) * 1000 * 20000); // a midnight
    EXPECT_EQ(vpc::bios_ticks(), 0u);
    h.advance_ms(10000);
    // At about 18.2065 ticks a second, ten seconds make 182.07 ticks, and the part tick is
    // dropped.
    EXPECT_EQ(vpc::bios_ticks(), 182u);
    // One millisecond before the next midnight the count stands at its last value; the step after
    // it brings the count to 0 and leaves the midnight flag at 1.
    h.set_time(int64_t(86400) * 1000 * 20001 - 1);
    EXPECT_EQ(vpc::bios_ticks(), vpc::TICKS_PER_DAY - 1);
    h.advance_ms(1);
    EXPECT_EQ(vpc::bios_ticks(), 0u);
    EXPECT_EQ(*vpc::far_pointer(vpc::BIOS_DATA_SEGMENT, vpc::BIOS_MIDNIGHT), 1);
}

TEST_F(VirtualPc, SliceReleaseWaitsOneTickAtMost)
{
    ScriptedHost& h = boot();
    int64_t before = h.now_ms();
    vpc::Regs r;
    vpc::int86(vpc::DOS_IDLE_INTERRUPT, r);
    EXPECT_EQ(h.waits, 1);
    // A tick lasts about 54.9 ms, so the wait comes to 55 whole milliseconds on the scripted
    // clock.
    EXPECT_EQ(h.now_ms() - before, 55);
}

// The value expected in AL from each of the three detection calls, in the order the test makes
// them.
struct MultitaskerCase {
    vpc::MultitaskerKind kind;
    uint8_t version_major, desqview_al, windows_al;
};

TEST_F(VirtualPc, MultitaskersAnswerTheirDetectionCalls)
{
    const MultitaskerCase cases[] = {
        {vpc::MultitaskerKind::None, 6, 0xFF, 0x00},
        {vpc::MultitaskerKind::DesqView, 6, 0x52, 0x00},
        {vpc::MultitaskerKind::Windows, 6, 0xFF, 0x03},
        {vpc::MultitaskerKind::Os2, 20, 0xFF, 0x00},
    };
    for (const MultitaskerCase& c : cases) {
        vpc::Settings settings;
        settings.multitasker = c.kind;
        boot({}, settings);
        vpc::Regs r;
        // Function 30h asks for the DOS version, whose major number comes back in AL; OS/2 is
        // recognised by its 20.
        r.ax = 0x3000;
        vpc::int86(vpc::DOS_INTERRUPT, r);
        EXPECT_EQ(r.al(), c.version_major);
        r = {};
        // DESQview's check is a call to set the date, with the letters DESQ in CX and DX. They are
        // no valid date, so DOS alone refuses with FFh, and any other answer means DESQview is
        // there.
        r.ax = 0x2B01, r.cx = 0x4445, r.dx = 0x5351;
        vpc::int86(vpc::DOS_INTERRUPT, r);
        EXPECT_EQ(r.al(), c.desqview_al);
        r = {};
        // Windows' installation check on the multiplex interrupt; AL stays 0 when there is no
        // Windows.
        r.ax = 0x1600;
        vpc::int86(vpc::MULTIPLEX_INTERRUPT, r);
        EXPECT_EQ(r.al(), c.windows_al);
        vpc::power_off();
    }
}

TEST_F(VirtualPc, VectorsLiveInTheFirstKilobyte)
{
    boot();
    vpc::Regs r;
    // Function 25h sets the vector numbered in AL, here 0Ch, to DS:DX.
    r.ax = 0x250C, r.ds = 0x1234, r.dx = 0x5678;
    vpc::int86(vpc::DOS_INTERRUPT, r);
    // Each vector takes four bytes, offset before segment, so number 0Ch has its offset at 30h and
    // its segment at 32h.
    EXPECT_EQ(vpc::peek_word(0, 0x0C * 4), 0x5678);
    EXPECT_EQ(vpc::peek_word(0, 0x0C * 4 + 2), 0x1234);
    r = {};
    // Function 35h reads the same vector back into ES:BX, so both ways in must agree on one table.
    r.ax = 0x350C;
    vpc::int86(vpc::DOS_INTERRUPT, r);
    EXPECT_EQ(r.es, 0x1234);
    EXPECT_EQ(r.bx, 0x5678);
}

} // namespace

namespace {

int handler_runs = 0;
// Starts as true, so a false value can only have been stored by the handler.
bool flag_inside_handler = true;

// Records the interrupt flag as the handler finds it, then sends the end of interrupt; without
// that the PIC would hold back every later request on the line.
void counting_handler()
{
    ++handler_runs;
    flag_inside_handler = vpc::interrupts_enabled();
    vpc::outp(vpc::PIC_MASTER_COMMAND, vpc::PIC_EOI);
}

// Boots first, since the vector and the PIC mask belong to the running machine, then hooks vector
// 0Ch and unmasks its line. Clearing just bit 4 of the mask leaves the other lines as boot() set
// them.
class Interrupts : public DoorTest {
protected:
    void SetUp() override
    {
        DoorTest::SetUp();
        boot();
        handler_runs = 0;
        vpc::write_vector(0x0C, vpc::handler_address(counting_handler));
        vpc::outp(vpc::PIC_MASTER_MASK, vpc::inp(vpc::PIC_MASTER_MASK) & ~0x10); // IRQ 4
    }
};

TEST_F(Interrupts, AreDeliveredAtTheNextSafePointWithTheFlagClear)
{
    vpc::pic_raise(4);
    vpc::safe_point();
    EXPECT_EQ(handler_runs, 1);
    EXPECT_FALSE(flag_inside_handler);
    EXPECT_TRUE(vpc::interrupts_enabled());
    // The line is still high, but nothing has raised it anew.
    vpc::safe_point();
    EXPECT_EQ(handler_runs, 1); // an edge raises one request
}

TEST_F(Interrupts, AreHeldOffBetweenCliAndSti)
{
    vpc::cli();
    vpc::pic_raise(4);
    // A port access is one more chance for delivery, and it must not let the request in while the
    // flag is clear.
    vpc::inp(0x21);
    EXPECT_EQ(handler_runs, 0);
    vpc::sti();
    EXPECT_EQ(handler_runs, 1);
}

TEST_F(Interrupts, AMaskedLineWaitsForItsUnmasking)
{
    // SetUp() opened the line, so it is closed again before the request is raised.
    vpc::outp(vpc::PIC_MASTER_MASK, vpc::inp(vpc::PIC_MASTER_MASK) | 0x10);
    vpc::pic_raise(4);
    EXPECT_EQ(handler_runs, 0);
    // The request was remembered while masked, and the write that opens the mask delivers it
    // without a separate safe point.
    vpc::outp(vpc::PIC_MASTER_MASK, vpc::inp(vpc::PIC_MASTER_MASK) & ~0x10);
    EXPECT_EQ(handler_runs, 1);
}

TEST_F(Interrupts, WithoutEndOfInterruptNoFurtherRequestIsServed)
{
    // This handler counts but sends no end of interrupt, so IRQ 4 stays in service after the first
    // run.
    vpc::write_vector(0x0C, vpc::handler_address([] { ++handler_runs; }));
    vpc::pic_raise(4);
    vpc::safe_point();
    // Lowering the line and raising it again makes a second edge and so a second request, which
    // has to wait behind the one in service.
    vpc::pic_lower(4);
    vpc::pic_raise(4);
    vpc::safe_point();
    EXPECT_EQ(handler_runs, 1);
    // The end of interrupt frees the line, and the waiting request runs within this very write.
    vpc::outp(vpc::PIC_MASTER_COMMAND, vpc::PIC_EOI);
    EXPECT_EQ(handler_runs, 2);
}

TEST_F(Interrupts, SlaveRequestsArriveOnTheirOwnVectors)
{
    vpc::write_vector(0x72, vpc::handler_address([] {
                          ++handler_runs;
                          vpc::outp(vpc::PIC_SLAVE_COMMAND, vpc::PIC_EOI);
                          vpc::outp(vpc::PIC_MASTER_COMMAND, vpc::PIC_EOI);
                      }));
    vpc::outp(vpc::PIC_SLAVE_MASK, vpc::inp(vpc::PIC_SLAVE_MASK) & ~0x04); // IRQ 10
    vpc::pic_raise(10);
    vpc::safe_point();
    EXPECT_EQ(handler_runs, 1);
}

// ---- Giving the time slice away ----

struct SliceReleaseCase {
    const char* name;
    vpc::MultitaskerKind multitasker;
    uint8_t interrupt;
    uint16_t ax;
    uint8_t al_after; // Windows answers its release with AL=00h, nothing else touches AL
};

// Every release call waits once on the host, whichever multitasker answers, so a door that
// gives its slice away costs no CPU under any of them.
TEST_F(VirtualPc, EverySliceReleaseWaitsOnTheHost)
{
    using vpc::MultitaskerKind;
    // The rows with AX=1680h show who answered: under Windows AL turns to 00h, elsewhere the 80h
    // of the call itself remains. The other rows start with AL at 00h and keep it.
    const SliceReleaseCase cases[] = {
        {"DESQview's release under DESQview", MultitaskerKind::DesqView, vpc::SYSTEM_INTERRUPT,
         0x1000, 0x00},
        {"DESQview's release alone", MultitaskerKind::None, vpc::SYSTEM_INTERRUPT, 0x1000, 0x00},
        {"Windows' release under Windows", MultitaskerKind::Windows, vpc::MULTIPLEX_INTERRUPT,
         0x1680, 0x00},
        {"Windows' release alone", MultitaskerKind::None, vpc::MULTIPLEX_INTERRUPT, 0x1680, 0x80},
        {"Windows' release under DESQview", MultitaskerKind::DesqView, vpc::MULTIPLEX_INTERRUPT,
         0x1680, 0x80},
        {"DOS idle under OS/2", MultitaskerKind::Os2, vpc::DOS_IDLE_INTERRUPT, 0x0000, 0x00},
        {"DOS idle alone", MultitaskerKind::None, vpc::DOS_IDLE_INTERRUPT, 0x0000, 0x00},
    };
    for (const SliceReleaseCase& c : cases) {
        SCOPED_TRACE(c.name);
        vpc::Settings settings;
        settings.multitasker = c.multitasker;
        boot({}, settings);
        // The count is taken after boot(), so that only waits caused by the call itself are
        // measured.
        int waits = host->waits;
        vpc::Regs r;
        r.ax = c.ax;
        vpc::int86(c.interrupt, r);
        EXPECT_EQ(host->waits, waits + 1);
        EXPECT_EQ(r.al(), c.al_after);
        reload();
    }
}

} // namespace
