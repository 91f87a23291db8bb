// Swapping the door out while a child runs, on the scripted host with a local session: where
// the image goes, what the child is given, that everything comes back, and how it fails.

#include "tests/support/door_test.h"
#include "tests/support/memory_chain.h"

#include "door/internal.h"
#include "vpc/cpu.h"
#include "vpc/dos_exec.h"
#include "vpc/dos_files.h"
#include "vpc/dos_memory.h"
#include "vpc/ems.h"
#include "vpc/host/posix_host.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Part of the formula in resident_paragraphs(). If the resident block changes in size, this must
// change with it, or the tests that compare block sizes and the child's memory fail.
constexpr uint16_t RESIDENT_SLACK = 0x51B;
// The vectors expected to change while a child runs and to come back afterwards. The swapping test
// stores what it reads in this order and uses element 0 for the address whose instruction it
// fetches.
constexpr uint8_t NEUTRALISED[] = {0x00, 0x01, 0x02, 0x03, 0x1B, 0x23};

enum class Target { Ems, Disk };

// Only names that start with lower-case "swp" are matched, so a file called SWP3 is not listed. A
// directory that cannot be opened gives an empty list instead of an exception.
std::vector<std::string> swap_files(const fs::path& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec))
        if (entry.path().filename().string().rfind("swp", 0) == 0)
            names.push_back(entry.path().filename().string());
    return names;
}

// Function 42h of the expanded memory manager returns the number of unallocated 16 KB pages in BX.
// Comparing it before, during and after a spawn shows whether pages were taken and given back.
uint16_t ems_free_pages()
{
    vpc::Regs r;
    r.ax = 0x4200;
    vpc::int86(vpc::EMS_INTERRUPT, r);
    return r.bx;
}

// Only its address matters, as a vector value the tests can recognise again.
void test_handler() {}

// Fixture for spawns with and without swapping. A test calls start() to boot a machine, swap_to()
// to choose where the image goes, and spawn() to run a child. The child is a callback, so
// variables it captures record the machine as it is during the spawn. Tests that go through
// several targets or settings end each turn with reload() before they boot again. The size helpers
// work out expected values from the door's present block and environment.
class Swapping : public DoorTest {
protected:
    // Must come before the helpers that read the machine's memory. SENDER.EXE can be empty because
    // a ChildScript supplies the child's behaviour.
    ScriptedHost& start(const vpc::Settings& settings = {})
    {
        ScriptedHost& h = boot({"PATH=C:\\BIN", "COMSPEC=C:\\COMMAND.COM", "TASK=1"}, settings);
        od_control.od_force_local = TRUE;

        od_init();
        write_file("SENDER.EXE", "");
        return h;
    }

    void swap_to(Target target)
    {
        // Zero allows swapping. A test that wants the door to stay in memory sets this to 1 after
        // calling swap_to(), since this line would undo an earlier setting.
        _swap = 0;
        // The sense is inverted: a nonzero value keeps expanded memory out of use, so it is set
        // for the disk.
        _useems = target == Target::Disk;
        // With no search path the swap file goes into the test directory, where
        // swap_files(directory) finds it.
        _swappath = nullptr;
    }

    // Runs SENDER.EXE with the arguments after it; `while_running` acts as the child.
    int spawn(std::function<void()> while_running = {}, std::vector<std::string> args = {"bbs.htm"},
              char** envp = nullptr, int exit_code = 0)
    {
        // The script is queued before the call, ready for when the child starts. A spawn refused
        // before that leaves the script in the queue, so a test that goes on to spawn again clears
        // `child_scripts` first.
        ChildScript script;
        script.while_running = std::move(while_running);
        script.exit_code = exit_code;
        host->child_scripts.push_back(script);
        args.insert(args.begin(), "SENDER.EXE");
        std::vector<char*> argv;
        // The pointers refer to the strings inside `args`, which must not be changed or resized
        // from here on.
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        char path[] = "SENDER.EXE";
        // Gives the child's exit code, or -1 when no child could be started.
        return _doxspawn(path, argv.data(), envp);
    }

    uint16_t psp() const { return vpc::door_psp(); }
    // The program segment prefix, 256 bytes or 16 paragraphs, is not part of the image. A door
    // block of 0x1010 paragraphs, for example, has an image of 0x1000 paragraphs, which is 65536
    // bytes.
    uint32_t image_bytes() const { return uint32_t(arena_block(psp()).size - 16) * 16; }
    // Returns a copy that starts just past the prefix, so it can be held across a spawn and
    // compared.
    std::vector<uint8_t> image() const { return memory_bytes(psp() + 16, image_bytes()); }
    // Each string counts with its closing zero, and one more zero ends the list. The three strings
    // from start() take 12 + 23 + 7 + 1 = 43 bytes.
    uint16_t environment_bytes() const
    {
        size_t size = 1;
        for (const std::string& s : vpc::environment_strings(vpc::environment_segment()))
            size += s.size() + 1;
        return uint16_t(size);
    }
    // Size of the door's block while it is swapped out. With 43 bytes of environment it is (43 +
    // 1307) / 16 = 84 paragraphs, the remainder dropped.
    uint16_t resident_paragraphs() const
    {
        return uint16_t((environment_bytes() + RESIDENT_SLACK) / 16);
    }

    // The far data the runtime keeps: stored drop-file lines, the input ring, and a block more.
    void fill_far_data()
    {
        // The values depend on the index, so memory that comes back shifted or blank differs from
        // the snapshot. Call this before taking image() or arena_chain(), because the allocation
        // below uses the heap.
        for (int i = 0; i < STORED_LINES; ++i)
            std::snprintf(storestr[i], STORED_LINE_SIZE, "stored line %02d", i);
        for (uint16_t i = 0; i < _in_buf_size; ++i) {
            input_buffer[i] = uint8_t(i * 7);
            input_remote[i] = char(i & 1);
        }
        auto* extra = static_cast<uint8_t*>(vpc::farmalloc(20000));
        for (int i = 0; i < 20000; ++i)
            extra[i] = uint8_t(i * 13 + 5);
    }

    // The far-heap block _makeenv takes for the child's environment while it runs: a header
    // paragraph and 15 bytes to align the block.
    uint16_t environment_block_paragraphs() const
    {
        // For 43 bytes of environment this is (43 + 30) / 16 = 4, plus the header paragraph, 5 in
        // all. Sizes measured before a spawn do not include it yet.
        return uint16_t((environment_bytes() + 15 + 15) / 16 + 1);
    }

    // What a child does with the memory it is given: all of it is overwritten.
    static void scribble_over_child_block()
    {
        // A program's own block is owned by its own segment, which picks out the child. The same
        // holds for the door, so it is excluded, or its resident part would be wiped too.
        for (const ArenaBlock& block : arena_chain())
            if (block.owner == block.segment() && block.segment() != vpc::door_psp())
                std::memset(vpc::far_pointer(block.segment(), 0), 0xCC, block.size * 16u);
    }

    std::string child_memory_variable() const
    {
        // Looks at the child started last, so at least one must have run. The prefix is 17
        // characters long, and a child without the variable gives an empty string.
        for (const std::string& s : host->children.back().environment)
            if (s.rfind("VPC_CHILD_MEMORY=", 0) == 0)
                return s.substr(17);
        return "";
    }
};

TEST_F(Swapping, WithEmsTheImageGoesToExpandedMemoryAndNoFileIsMade)
{
    start();
    swap_to(Target::Ems);
    uint16_t total = ems_free_pages();
    // Rounded up, since part of a 16 KB page takes a whole one: 16385 bytes need two.
    uint16_t pages = uint16_t((image_bytes() + 16383) / 16384);
    uint16_t free_meanwhile = 0;
    // The marker shows that the callback ran. An untouched empty list would look the same as a
    // directory without swap files.
    std::vector<std::string> files_meanwhile{"not looked"};
    int result = spawn(
        [&] {
            free_meanwhile = ems_free_pages();
            files_meanwhile = swap_files(directory);
        },
        {"bbs.htm"}, nullptr, 7);
    EXPECT_EQ(result, 7);
    EXPECT_EQ(free_meanwhile, total - pages);
    EXPECT_TRUE(files_meanwhile.empty());
    EXPECT_EQ(ems_free_pages(), total);
    EXPECT_EQ(_emsstatus, 0);
}

// Both spawns happen in one door. The number in the name goes on from the last one used, although
// swp2 has been deleted by then.
TEST_F(Swapping, WithoutEmsTheImageGoesToSwp2ThenSwp3AndEachIsGoneAfterwards)
{
    start();
    swap_to(Target::Disk);
    // The child's environment block is already in the heap when the image is written, so the file
    // is longer than the image measured here by that much.
    uint32_t bytes = image_bytes() + environment_block_paragraphs() * 16u;
    for (const char* expected : {"swp2", "swp3"}) {
        std::vector<std::string> files;
        uintmax_t size = 0;
        ASSERT_EQ(spawn([&] {
                      files = swap_files(directory);
                      size = fs::file_size(directory / expected);
                  }),
                  0);
        EXPECT_EQ(files, std::vector<std::string>{expected});
        EXPECT_EQ(size, bytes);
        EXPECT_TRUE(swap_files(directory).empty());
    }
    EXPECT_EQ(_emsstatus, EMS_NOT_EXAMINED); // never asked for
}

TEST_F(Swapping, NamesThatAreTakenAreSkipped)
{
    // swp2 and SWP3 both count as taken, whatever their case, so the first free name is swp4. The
    // list also holds swp2 itself, hence the search below instead of a comparison of the whole
    // list.
    start();
    swap_to(Target::Disk);
    write_file("swp2", "someone else's");
    write_file("SWP3", "another");
    std::vector<std::string> files;
    ASSERT_EQ(spawn([&] { files = swap_files(directory); }), 0);
    EXPECT_NE(std::find(files.begin(), files.end(), "swp4"), files.end());
    EXPECT_EQ(read_file("swp2"), "someone else's");
    EXPECT_EQ(read_file("SWP3"), "another");
    EXPECT_FALSE(file_exists("swp4"));
}

TEST_F(Swapping, DisabledSwappingTouchesNeitherDiskNorEmsAndKeepsTheDoorsBlock)
{
    start();
    // Expanded memory is allowed here, so `_swap` alone must keep the image where it is.
    swap_to(Target::Ems);
    _swap = 1;
    uint16_t total = ems_free_pages();
    ArenaBlock door = arena_block(psp());
    ArenaBlock door_meanwhile;
    uint16_t free_meanwhile = 0;
    std::vector<std::string> files{"not looked"};
    ASSERT_EQ(spawn([&] {
                  door_meanwhile = arena_block(psp());
                  free_meanwhile = ems_free_pages();
                  files = swap_files(directory);
              }),
              0);
    // The child's environment sits in the door's far heap during the call and makes the block
    // grow. Nothing else about the block may differ.
    door.size += environment_block_paragraphs();
    EXPECT_EQ(door_meanwhile, door);
    EXPECT_EQ(free_meanwhile, total);
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(_emsstatus, EMS_NOT_EXAMINED);
}

// Both numbers go into the settings of the booted machine. The version has its major number in the
// upper four bits, so 0x30 is 3.0. Zero pages means there is no manager.
struct UnusableEmsCase {
    const char* what;
    unsigned pages;
    uint8_t version;
};

// A manager older than 3.2, or one with too few pages, sends the image to the disk.
TEST_F(Swapping, UnusableExpandedMemoryFallsBackToTheDisk)
{
    // The two-page case has a version that is new enough but offers only 32 KB, so it must fail on
    // size alone.
    const UnusableEmsCase cases[] = {
        {"version 3.0", 256, 0x30},
        {"two pages", 2, 0x40},
        {"no manager", 0, 0x40},
    };
    for (const UnusableEmsCase& c : cases) {
        vpc::Settings settings;
        settings.ems_pages = c.pages;
        settings.ems_version = c.version;
        start(settings);
        swap_to(Target::Ems);
        // A result kept from an earlier look at expanded memory must not decide this case.
        _emsstatus = EMS_NOT_EXAMINED;
        std::vector<std::string> files;
        EXPECT_EQ(spawn([&] { files = swap_files(directory); }), 0) << c.what;
        EXPECT_EQ(files.size(), 1u) << c.what;
        EXPECT_TRUE(swap_files(directory).empty()) << c.what;
        reload();
    }
}

// The manager is made busy twice: before the image goes out, and from inside the child, before it
// is fetched back. The child's memory is overwritten in between, so the comparison holds only if
// the image was really fetched.
TEST_F(Swapping, ABusyManagerIsAskedAgain)
{
    start();
    swap_to(Target::Ems);
    fill_far_data();
    std::vector<uint8_t> before = image();
    vpc::ems_busy_for(3);
    ASSERT_EQ(spawn([&] {
                  scribble_over_child_block();
                  vpc::ems_busy_for(2);
              }),
              0);
    EXPECT_EQ(image(), before);
}

TEST_F(Swapping, WhileTheChildRunsTheDoorKeepsOnlyTheResidentBlock)
{
    for (Target target : {Target::Ems, Target::Disk}) {
        start();
        swap_to(target);
        std::vector<ArenaBlock> meanwhile;
        ASSERT_EQ(spawn([&] { meanwhile = arena_chain(); }), 0);
        // Stops the test if the count is wrong, because the lines below index into the list. Block
        // 1 is the door's resident part and block 2 the child's.
        ASSERT_EQ(meanwhile.size(), 3u);
        EXPECT_EQ(meanwhile[1].owner, psp());
        EXPECT_EQ(meanwhile[1].size, resident_paragraphs());
        const ArenaBlock& child = meanwhile[2];
        EXPECT_EQ(child.owner, child.segment());
        // 'Z' marks the last block of a DOS chain. With the end address below, it shows that no
        // memory is left unused above the child.
        EXPECT_EQ(child.kind, 'Z');
        EXPECT_EQ(child.end(), vpc::ARENA_END);
        // Block sizes are in paragraphs and leave out the block's header; the variable gives
        // bytes.
        EXPECT_EQ(child_memory_variable(), std::to_string(child.size * 16u));
        reload();
    }
}

TEST_F(Swapping, WithoutSwappingTheChildHasWhatIsFree)
{
    start();
    swap_to(Target::Disk);
    _swap = 1;
    std::vector<ArenaBlock> meanwhile;
    ASSERT_EQ(spawn([&] { meanwhile = arena_chain(); }), 0);
    ASSERT_EQ(meanwhile.size(), 3u);
    EXPECT_EQ(meanwhile[2].owner, meanwhile[2].segment());
    // The child's header starts where the door's block ends, so the child has only the memory
    // above a door that stayed whole.
    EXPECT_EQ(meanwhile[2].mcb, meanwhile[1].end());
    EXPECT_EQ(meanwhile[1].segment(), psp());
    EXPECT_EQ(child_memory_variable(), std::to_string(meanwhile[2].size * 16u));
}

// The child overwrites every byte it is given; the door's image, with its far data, and the
// memory chain come back as they were.
TEST_F(Swapping, TheDoorsMemoryComesBackByteForByte)
{
    for (Target target : {Target::Ems, Target::Disk}) {
        start();
        swap_to(target);
        // Comes before both snapshots, since it changes the heap and its contents.
        fill_far_data();
        std::vector<uint8_t> before = image();
        std::vector<ArenaBlock> chain = arena_chain();
        ASSERT_EQ(spawn(scribble_over_child_block), 0);
        EXPECT_TRUE(image() == before);
        EXPECT_EQ(arena_chain(), chain);
        EXPECT_STREQ(storestr[3], "stored line 03");
        EXPECT_NE(vpc::farmalloc(100), nullptr); // the heap goes on working
        reload();
    }
}

// A DOS block of the door's own above its program block is part of the image: the child gets
// its memory too, and it comes back.
TEST_F(Swapping, ADosBlockOfTheDoorsOwnIsSwappedWithIt)
{
    // The order of allocations matters. The heap first takes the space it will need, then the DOS
    // block is placed directly above the program block, which can no longer grow. `room` is freed
    // before the spawn so that the child's environment finds space.
    for (Target target : {Target::Ems, Target::Disk}) {
        start();
        swap_to(target);
        // Room in the heap for what the spawn allocates, as the heap cannot grow past the block.
        void* room = vpc::farmalloc(40000);
        vpc::farmalloc(16);
        uint16_t paragraphs = 0x200, own_block = 0;
        ASSERT_EQ(vpc::dos_allocate(paragraphs, own_block), 0);
        // The premise of the test: the two blocks must touch.
        ASSERT_EQ(arena_block(own_block).mcb, arena_block(psp()).end());
        vpc::farfree(room);
        std::memset(vpc::far_pointer(own_block, 0), 0x5A, paragraphs * 16u);
        std::vector<uint8_t> before = memory_bytes(own_block, paragraphs * 16u);
        std::vector<ArenaBlock> chain = arena_chain();
        uint16_t child_size = 0;
        ASSERT_EQ(spawn([&] {
                      child_size = arena_chain().back().size;
                      scribble_over_child_block();
                  }),
                  0);
        // This is everything above the resident block, less one paragraph for the child's header.
        // The 0x200 paragraphs, or 8192 bytes, of the door's own block are therefore in what the
        // child got.
        EXPECT_EQ(child_size, vpc::ARENA_END - (psp() + resident_paragraphs()) - 1);
        EXPECT_TRUE(memory_bytes(own_block, paragraphs * 16u) == before);
        EXPECT_EQ(arena_chain(), chain);
        reload();
    }
}

TEST_F(Swapping, VectorsThatMayPointIntoTheDoorAreNeutralisedAndRestored)
{
    for (Target target : {Target::Ems, Target::Disk}) {
        start();
        swap_to(target);
        // The vectors are pointed at a known address first, so that both the change and the return
        // can be seen.
        vpc::FarVector door_handler = vpc::handler_address(test_handler);
        for (uint8_t v : NEUTRALISED)
            vpc::write_vector(v, door_handler);
        vpc::write_vector(0x1C, door_handler); // not in the table: left alone
        std::vector<vpc::FarVector> meanwhile;
        uint8_t instruction = 0;
        ASSERT_EQ(spawn([&] {
                      for (uint8_t v : NEUTRALISED)
                          meanwhile.push_back(vpc::read_vector(v));
                      meanwhile.push_back(vpc::read_vector(0x1C));
                      // Fetched inside the callback, because the image is back at that address
                      // once the spawn returns. A vector holds the segment in its upper 16 bits
                      // and the offset in its lower 16.
                      instruction = *vpc::far_pointer(uint16_t(meanwhile[0] >> 16),
                                                      uint16_t(meanwhile[0] & 0xFFFF));
                  }),
                  0);
        // Offset 0x100 is the first byte after the prefix, where the image begins when the door is
        // in memory. While the child runs, an interrupt return stands there instead.
        vpc::FarVector resident_return = (vpc::FarVector(psp()) << 16) | 0x100;
        for (size_t i = 0; i < std::size(NEUTRALISED); ++i)
            EXPECT_EQ(meanwhile[i], resident_return);
        EXPECT_EQ(meanwhile.back(), door_handler);
        EXPECT_EQ(instruction, 0xCF); // IRET
        for (uint8_t v : NEUTRALISED)
            EXPECT_EQ(vpc::read_vector(v), door_handler);
        reload();
    }
}

TEST_F(Swapping, WithoutSwappingTheVectorsPointAtAnInterruptReturnOfTheDoors)
{
    start();
    swap_to(Target::Disk);
    _swap = 1;
    vpc::FarVector before = vpc::read_vector(0x23);
    vpc::FarVector meanwhile = 0;
    ASSERT_EQ(spawn([&] { meanwhile = vpc::read_vector(0x23); }), 0);
    // Here the segment is psp() + 16, not psp() as when the door is swapped out.
    EXPECT_EQ(uint16_t(meanwhile >> 16), psp() + 16); // the door's code segment
    EXPECT_NE(meanwhile, before);
    EXPECT_EQ(vpc::read_vector(0x23), before);
}

// A program that stays resident (AH=31h) right above the resident block leaves the door no
// room to come back into.
TEST_F(Swapping, AChildLeftResidentAboveTheDoorEndsItWithSpawnError)
{
    for (Target target : {Target::Ems, Target::Disk}) {
        ScriptedHost& h = start();
        swap_to(target);
        uint16_t total = ems_free_pages();
        // The door exits instead of returning from this spawn, so the exit code is caught here.
        // The swap file and the pages must be released before that exit.
        int code = run_until_exit([&] {
            spawn([] {
                vpc::Regs r;
                // Function 31h with exit code 0 in AL. DX = 0x100 keeps 4 KB, in the place where
                // the door's image has to go back.
                r.ax = 0x3100;
                r.dx = 0x100;
                vpc::int86(vpc::DOS_INTERRUPT, r);
            });
        });
        EXPECT_EQ(code, 1);
        EXPECT_EQ(h.stderr_text, "spawn error\r\n");
        EXPECT_TRUE(swap_files(directory).empty());
        EXPECT_EQ(ems_free_pages(), total);
        reload();
    }
}

// The image that comes back is the one that went out: a copy damaged while the child ran (here
// a swap file someone wrote to) is never run, wherever in the image the damage is, and the door
// ends as when it cannot come back.
TEST_F(Swapping, ADamagedCopyOfTheImageIsNeverRun)
{
    // Each entry turns the file's size into the offset of the byte to damage: the first, the two
    // on either side of the middle, and the last. For 1000 bytes these are 0, 499, 500 and 999.
    const std::function<uint64_t(uint64_t)> damaged_byte[] = {
        [](uint64_t) { return uint64_t(0); },
        [](uint64_t size) { return size / 2 - 1; },
        [](uint64_t size) { return size / 2; },
        [](uint64_t size) { return size - 1; },
    };
    for (size_t i = 0; i < std::size(damaged_byte); ++i) {
        ScriptedHost& h = start();
        swap_to(Target::Disk);
        int code = run_until_exit([&] {
            spawn([&] {
                std::vector<std::string> names = swap_files(directory);
                ASSERT_EQ(names.size(), 1u);
                fs::path file = directory / names[0];
                uint64_t at = damaged_byte[i](fs::file_size(file));
                std::fstream swap(file, std::ios::in | std::ios::out | std::ios::binary);
                char byte = 0;
                swap.seekg(std::streamoff(at));
                swap.get(byte);
                // A stream open for both directions must be repositioned between a read and a
                // write, and the read has moved past the byte.
                swap.seekp(std::streamoff(at));
                // Flipping one bit changes the byte whatever it held. The stream closes when the
                // callback returns, so the change is in the file before the image is read back.
                swap.put(char(byte ^ 0x01));
            });
        });
        EXPECT_EQ(code, 1) << "case " << i;
        EXPECT_EQ(h.stderr_text, "spawn error\r\n") << "case " << i;
        EXPECT_TRUE(swap_files(directory).empty()) << "case " << i;
        reload();
    }
}

struct TailCase {
    std::vector<std::string> arguments;
    bool fits;
};

TEST_F(Swapping, ArgumentsOver125CharactersFailWithE2bigAndStartNothing)
{
    // Each argument costs one character more for the blank before it. So 124 + 1 = 125 fits and
    // 125 + 1 does not; 60 + 63 + 2 = 125 fits and 60 + 64 + 2 = 126 does not.
    const TailCase cases[] = {
        {{std::string(124, 'a')}, true},
        {{std::string(125, 'a')}, false},
        {{std::string(60, 'a'), std::string(63, 'b')}, true},
        {{std::string(60, 'a'), std::string(64, 'b')}, false},
        {{}, true},
    };
    start();
    swap_to(Target::Disk);
    for (const TailCase& c : cases) {
        size_t children = host->children.size();
        errno = 0;
        int result = spawn({}, c.arguments);
        EXPECT_EQ(result, c.fits ? 0 : -1);
        EXPECT_EQ(host->children.size(), children + (c.fits ? 1 : 0));
        if (!c.fits) {
            EXPECT_EQ(errno, E2BIG);
            // Otherwise the next child would run the script left over from this refused spawn.
            host->child_scripts.clear();
        } else {
            std::vector<std::string> expected = c.arguments;
            // The program's name is copied from the child's own list, so only the arguments after
            // it are really compared.
            expected.insert(expected.begin(), host->children.back().arguments[0]);
            EXPECT_EQ(host->children.back().arguments, expected);
        }
        EXPECT_TRUE(swap_files(directory).empty());
    }
}

TEST_F(Swapping, AnEmptyArgumentListGivesAnEmptyTail)
{
    start();
    swap_to(Target::Disk);
    host->child_scripts.push_back({});
    char path[] = "SENDER.EXE";
    // Not even a program name is given: the first entry is already the closing null. The child
    // must still see one argument.
    char* empty[] = {nullptr};
    ASSERT_EQ(_doxspawn(path, empty, nullptr), 0);
    EXPECT_EQ(host->children.back().arguments.size(), 1u);
}

TEST_F(Swapping, TheEnvironmentIsTheOneGivenOrTheDoorsOwnAndAtMost32766Bytes)
{
    start();
    swap_to(Target::Ems);
    ASSERT_EQ(spawn(), 0);
    std::vector<std::string> own = host->children.back().environment;
    own.pop_back(); // VPC_CHILD_MEMORY
    EXPECT_EQ(own, (std::vector<std::string>{"PATH=C:\\BIN", "COMSPEC=C:\\COMMAND.COM", "TASK=1"}));

    std::string a = "A=1", b = "B=" + std::string(32766 - 3 - 3 - 1, 'x');
    char* envp[] = {a.data(), b.data(), nullptr}; // 4 + 32762 + 1 = 32767 bytes
    size_t children = host->children.size();
    EXPECT_EQ(spawn({}, {}, envp), -1);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(host->children.size(), children);
    host->child_scripts.clear();

    b.pop_back(); // 32766 bytes: the largest that DOS takes
    envp[1] = b.data();
    ASSERT_EQ(spawn({}, {}, envp), 0);
    std::vector<std::string> given = host->children.back().environment;
    // The third string is the memory variable, which is added on top and does not count towards
    // the limit.
    ASSERT_EQ(given.size(), 3u);
    EXPECT_EQ(given[0], a);
    EXPECT_EQ(given[1], b);
}

// `host_error` is what the scripted host reports when asked to start the child, and
// `expected_errno` is what _doxspawn must leave in errno.
struct LoadFailureCase {
    int host_error;
    int expected_errno;
};

// DOS cannot load the child: the mapped errno, and the door as it was.
TEST_F(Swapping, LoadFailuresSetErrnoAndBringTheDoorBack)
{
    const LoadFailureCase cases[] = {
        {ENOENT, ENOENT}, {EACCES, EACCES}, {ENOEXEC, ENOEXEC}, {E2BIG, E2BIG}, {ENOMEM, ENOMEM},
    };
    for (Target target : {Target::Ems, Target::Disk}) {
        start();
        swap_to(target);
        fill_far_data();
        std::vector<uint8_t> before = image();
        std::vector<ArenaBlock> chain = arena_chain();
        // The failures follow one another in the same door, so each must leave it whole enough for
        // the next spawn. The snapshots from before the first serve for all.
        for (const LoadFailureCase& c : cases) {
            ChildScript script;
            script.fails_to_start = true;
            script.start_error = c.host_error;
            host->child_scripts.push_back(script);
            char path[] = "SENDER.EXE";
            char* argv[] = {path, nullptr};
            errno = 0;
            EXPECT_EQ(_doxspawn(path, argv, nullptr), -1);
            EXPECT_EQ(errno, c.expected_errno) << c.host_error;
            EXPECT_TRUE(image() == before);
            EXPECT_EQ(arena_chain(), chain);
            EXPECT_TRUE(swap_files(directory).empty());
        }
        reload();
    }
}

// The byte just past the door's block is the mark of the next block's header, which must be 'M' or
// 'Z' in a DOS chain. Overwriting it breaks the chain before the spawn begins.
TEST_F(Swapping, ADamagedMemoryChainFailsWithEnomemAndStartsNothing)
{
    start();
    swap_to(Target::Disk);
    *vpc::far_pointer(arena_block(psp()).end(), 0) = 'X';
    errno = 0;
    EXPECT_EQ(spawn(), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_TRUE(host->children.empty());
    EXPECT_TRUE(swap_files(directory).empty());
}

struct SwapPathCase {
    const char* what;
    std::string path;
};

// The scripted host cannot fake disk space, so "no room" is real: drive D's current directory
// is on /proc, whose file system has no free space at all.
TEST_F(Swapping, ASwapPathEntryThatLacksRoomOrDoesNotExistGivesWayToTheNext)
{
    start();
    swap_to(Target::Disk);
    fs::create_directory(directory / "sub");
    ASSERT_EQ(vpc::dos_change_directory("D:\\proc"), 0);
    // Each list below ends in this directory, the only entry where a swap file can be made.
    std::string sub = directory.string() + "/sub";
    const SwapPathCase cases[] = {
        {"drive without room", "D:;C:" + sub},
        {"directory without room", "D:\\proc;C:" + sub},
        {"missing directory", "C:\\no\\such\\dir;C:" + sub},
        {"empty entries, no drive", ";;" + sub},
    };
    for (const SwapPathCase& c : cases) {
        std::snprintf(od_control.od_swapping_path, sizeof od_control.od_swapping_path, "%s",
                      c.path.c_str());
        // Points into od_control, so the text there must not change until the spawn returns.
        _swappath = od_control.od_swapping_path;
        // An entry given up before a name is tried leaves the number where it was.
        std::vector<std::string> expected = {"swp" + std::to_string(_swapseq + 1)};
        std::vector<std::string> files;
        EXPECT_EQ(spawn([&] { files = swap_files(directory / "sub"); }), 0) << c.what;
        EXPECT_EQ(files, expected) << c.what;
        EXPECT_TRUE(swap_files(directory / "sub").empty()) << c.what;
        EXPECT_TRUE(swap_files(directory).empty()) << c.what;
    }
}

// The sysop is told which directory was tried last and why nothing could be made there.
TEST_F(Swapping, NoDirectoryWithRoomFailsWithEaccesStartsNothingAndSaysWhy)
{
    start();
    swap_to(Target::Disk);
    ASSERT_EQ(vpc::dos_change_directory("D:\\proc"), 0);
    // The entries fail for different reasons: the first does not exist, and D: stands for its
    // current directory, /proc. The message must name the second by its host path.
    char path[] = "C:\\no\\such\\dir;D:";
    _swappath = path;
    errno = 0;
    EXPECT_EQ(spawn(), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(host->children.empty());
    EXPECT_EQ(host->stderr_text,
              "Lintel: cannot make the swap file in /proc: No space left on device\n");
}

TEST_F(Swapping, ADirectoryTheDoorMayNotWriteIsNamedWithTheReason)
{
    start();
    swap_to(Target::Disk);
    // No search path is set, so the refused directory is the test directory itself.
    host->new_files = NewFiles::refused;
    EXPECT_EQ(spawn(), -1);
    EXPECT_TRUE(host->children.empty());
    EXPECT_EQ(host->stderr_text, "Lintel: cannot make the swap file in " + directory.string() +
                                     ": Permission denied\n");
}

// A new file in a subdirectory may need a cluster for the directory to grow by; the root
// directory has its entries already. Where the swap file is refused anyway, the sysop is told
// why: no room, or the directory's own permissions once there is room.
TEST_F(Swapping, TheRootDirectoryNeedsOneClusterLessForTheSwapFile)
{
    start();
    swap_to(Target::Disk);
    host->new_files = NewFiles::refused;
    unsigned long cluster_bytes = 0;
    unsigned free_clusters = 0;
    ASSERT_EQ(_dskspace(3, &cluster_bytes, &free_clusters), 0);
    auto fewest_clusters = [&](const std::string& swap_path) {
        std::snprintf(od_control.od_swapping_path, sizeof od_control.od_swapping_path, "%s",
                      swap_path.c_str());
        _swappath = od_control.od_swapping_path;
        for (unsigned clusters = 0; clusters < 4096; ++clusters) {
            host->room_left = uintmax_t(clusters) * cluster_bytes;
            host->stderr_text.clear();
            EXPECT_EQ(spawn(), -1);
            if (host->stderr_text.find("Permission denied") != std::string::npos)
                return clusters;
        }
        return 0u;
    };
    unsigned in_root = fewest_clusters("C:\\");
    unsigned in_subdirectory = fewest_clusters("C:" + directory.string());
    EXPECT_GT(in_root, 0u);
    EXPECT_EQ(in_subdirectory, in_root + 1);
    EXPECT_TRUE(host->children.empty());
}

TEST_F(Swapping, DiskSpaceIsThatOfTheFileSystemUnderTheDrivesDirectory)
{
    start();
    unsigned long cluster_bytes = 0;
    unsigned free_clusters = 0;
    ASSERT_EQ(_dskspace(3, &cluster_bytes, &free_clusters), 0); // C:, the test directory
    EXPECT_GE(cluster_bytes, 512u);
    EXPECT_GT(free_clusters, 0u);
    ASSERT_EQ(vpc::dos_change_directory("D:\\proc"), 0);
    ASSERT_EQ(_dskspace(4, &cluster_bytes, &free_clusters), 0);
    EXPECT_EQ(free_clusters, 0u);
    // Drives count from 1 in this call, so 27 is one past Z:.
    EXPECT_EQ(_dskspace(27, &cluster_bytes, &free_clusters), 0xFFFF);
}

struct DosErrorCase {
    int dos_error;
    int expected_errno;
};

// Errors DOS 3 added fold onto the older codes before the table: sharing and lock violations
// are access denied, later codes the last one of DOS 2.
TEST_F(Swapping, DosErrorsFoldIntoTheErrnoTable)
{
    // As examples of the folding, 0x20 gives the same errno as 0x05, and 0x53 the same as 0x13.
    const DosErrorCase cases[] = {
        {0x01, EINVAL},  {0x02, ENOENT}, {0x03, ENOENT}, {0x04, EMFILE}, {0x05, EACCES},
        {0x06, EBADF},   {0x07, ENOMEM}, {0x08, ENOMEM}, {0x09, ENOMEM}, {0x0A, E2BIG},
        {0x0B, ENOEXEC}, {0x0F, ENODEV}, {0x11, EXDEV},  {0x12, ENOENT}, {0x13, EINVAL},
        {0x14, EINVAL},  {0x20, EACCES}, {0x21, EACCES}, {0x22, EINVAL}, {0x53, EINVAL},
    };
    start();
    for (const DosErrorCase& c : cases) {
        // Cleared so that a value left by the case before cannot pass for this one.
        errno = 0;
        _set_errno_from_dos(c.dos_error);
        EXPECT_EQ(errno, c.expected_errno) << c.dos_error;
    }
}

// The real host runs the child through fork and exec; it is told in its environment how much
// memory it was given.
TEST_F(Swapping, ARealChildRunsWhileTheDoorIsSwappedOut)
{
    for (Target target : {Target::Ems, Target::Disk}) {
        vpc::Settings settings;
        settings.console = "none";
        std::string error;
        // This boots on the real host, so start() is not used and its session set-up is repeated
        // below.
        vpc::boot(vpc::host::make_posix_host(settings, error), settings, {"PATH=C:\\BIN"});
        od_control.od_force_local = TRUE;
        inited = FALSE;
        od_init();
        swap_to(target);
        fill_far_data();
        std::vector<uint8_t> before = image();
        char path[] = "C:/bin/sh";
        char dash_c[] = "-c";
        // The outer double quotes keep the command together as one argument for -c. files.txt is
        // written only if swp2 exists while the child runs, which tells the two targets apart.
        char script[] = "\"echo $VPC_CHILD_MEMORY > memory.txt; test -e swp2 && echo swp2 > "
                        "files.txt; exit 3\"";
        char* argv[] = {path, dash_c, script, nullptr};
        EXPECT_EQ(_doxspawn(path, argv, nullptr), 3);
        // All memory above the resident block, less the header paragraph of the child's block, in
        // bytes.
        uint32_t expected = (vpc::ARENA_END - (psp() + resident_paragraphs()) - 1) * 16u;
        EXPECT_EQ(read_file("memory.txt"), std::to_string(expected) + "\n");
        bool swap_file_meanwhile = read_file("files.txt") == "swp2\n";
        EXPECT_EQ(swap_file_meanwhile, target == Target::Disk);
        EXPECT_TRUE(image() == before);
        EXPECT_TRUE(swap_files(directory).empty());
        reload();
    }
}

TEST_F(Swapping, ThinServicesAnswerForDrivesDirectoriesAndVectors)
{
    start();
    fs::create_directory(directory / "pages");
    // _getdrv and _setdrvcd count drives from 0, so 2 is C: and 3 is D:. In _getcd, 0 means the
    // current drive.
    EXPECT_EQ(_getdrv(), 2); // C:
    ASSERT_EQ(_setdrvcd(3, "D:\\proc"), 0);
    EXPECT_EQ(_getdrv(), 3);
    char cd[64] = {};
    ASSERT_EQ(_getcd(0, cd), 0);
    // The directory comes back without the drive and the leading backslash.
    EXPECT_STREQ(cd, "proc");
    std::string pages = "C:" + (directory / "pages").string();
    ASSERT_EQ(_setdrvcd(2, pages.c_str()), 0);
    // Changing the directory of C: moves the whole process, so a relative name used later, such as
    // "made", lands in `pages`.
    EXPECT_EQ(fs::current_path(), directory / "pages");
    vpc::write_vector(0x1B, 0x12345678);
    uint16_t segment = 0, offset = 0;
    _getvect(0x1B, &segment, &offset);
    EXPECT_EQ(segment, 0x1234);
    EXPECT_EQ(offset, 0x5678);
    int handle = -1;
    EXPECT_EQ(_create("made", &handle), 0);
    // An existing file is not replaced: the second attempt fails with DOS error 80, file exists.
    EXPECT_EQ(_create("made", &handle), 80);
}

} // namespace
