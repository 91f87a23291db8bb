// Conventional memory: the chain DOS keeps, its services through INT 21h, and the block a child
// program is given while it runs.

#include "tests/support/door_test.h"
#include "tests/support/memory_chain.h"

#include "vpc/cpu.h"
#include "vpc/dos_exec.h"
#include "vpc/dos_memory.h"

#include <algorithm>
#include <cstring>

using namespace testing_support;

namespace {

// Exercises the emulated DOS memory arena through INT 21h calls, then walks the block chain to see
// what they did. Tests start from the boot layout of environment, program block and one free
// block. The allocation tests run as the door program; the child tests hand dos_child_block a
// callback that runs while the child's prefix is the current one, so blocks allocated inside it
// belong to the child. The chain is examined again once the child has ended.
class Memory : public DoorTest {
protected:
    static vpc::Regs dos(uint16_t ax, uint16_t bx = 0, uint16_t es = 0, uint16_t dx = 0)
    {
        vpc::Regs r;
        r.ax = ax;
        r.bx = bx;
        r.es = es;
        r.dx = dx;
        vpc::int86(vpc::DOS_INTERRUPT, r);
        return r;
    }

    // Takes every free paragraph but `left`.
    static void fill_memory_leaving(uint16_t left)
    {
        // Asking for 0xFFFF paragraphs fails and reports the largest free block in BX. The extra 1
        // below pays for the header of what remains: with 0x9000 free and 0x0F to leave, 0x8FF0
        // are taken and one becomes the header. This fills memory only while there is a single
        // free block, as after boot.
        vpc::Regs r = dos(0x4800, 0xFFFF);
        dos(0x4800, uint16_t(r.bx - left - 1));
    }
};

TEST_F(Memory, BootLeavesTheEnvironmentTheProgramBlockAndOneFreeBlock)
{
    boot({"PATH=C:\\BIN"});
    std::vector<ArenaBlock> chain = arena_chain();
    ASSERT_EQ(chain.size(), 3u);
    uint16_t psp = vpc::door_psp();
    EXPECT_EQ(chain[0].mcb, vpc::ARENA_FIRST_MCB);
    EXPECT_EQ(chain[0].segment(), vpc::environment_segment());
    EXPECT_EQ(chain[0].owner, psp);
    EXPECT_EQ(chain[1].segment(), psp);
    EXPECT_EQ(chain[1].owner, psp);
    EXPECT_EQ(chain[1].size, vpc::PSP_PARAGRAPHS + vpc::LOAD_IMAGE_PARAGRAPHS);
    // This name fills all eight bytes of the field, leaving no room for a terminator, so the
    // length is given.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(vpc::far_pointer(psp - 1, 8)), 8), "OMBREL13");
    EXPECT_EQ(chain[2].kind, 'Z');
    EXPECT_EQ(chain[2].owner, 0);
    EXPECT_EQ(chain[2].end(), vpc::ARENA_END);
    EXPECT_EQ(vpc::current_psp(), psp);
}

// The memory starts out untouched, and a boot clears only what an earlier boot used: a second
// boot in the same process must still find the free block as empty as the first did.
TEST_F(Memory, ABootFindsFreeMemoryEmptyWhateverAnEarlierBootLeftThere)
{
    for (int boot_number = 1; boot_number <= 2; ++boot_number) {
        boot();
        ArenaBlock free_block = arena_chain().back();
        uint32_t bytes = uint32_t(free_block.size) * 16;
        std::vector<uint8_t> seen = memory_bytes(free_block.segment(), bytes);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 0), std::ptrdiff_t(bytes))
            << "boot " << boot_number;
        std::memset(vpc::far_pointer(free_block.segment(), 0), 0xAA, bytes);
        reload();
    }
}

TEST_F(Memory, AllocateResizeAndFreeThroughInt21)
{
    boot();
    vpc::Regs r = dos(0x4800, 0x100);
    ASSERT_FALSE(r.carry);
    uint16_t block = r.ax;
    EXPECT_EQ(arena_block(block).owner, vpc::door_psp());
    EXPECT_EQ(arena_block(block).size, 0x100);

    uint16_t largest = arena_chain().back().size;
    r = dos(0x4800, 0xFFFF);
    EXPECT_TRUE(r.carry);
    EXPECT_EQ(r.ax, vpc::DOS_ERR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(r.bx, largest);

    EXPECT_FALSE(dos(0x4A00, 0x80, block).carry);
    EXPECT_EQ(arena_block(block).size, 0x80);
    // Passing the original 0x100 takes more than the paragraphs just given back, so the block must
    // also grow into the free memory behind it.
    EXPECT_FALSE(dos(0x4A00, 0x180, block).carry);
    EXPECT_EQ(arena_block(block).size, 0x180);
    r = dos(0x4A00, 0xFFFF, block);
    EXPECT_TRUE(r.carry);
    EXPECT_EQ(r.ax, vpc::DOS_ERR_NOT_ENOUGH_MEMORY);
    // The limit is the block's own size plus the free block behind it, whose header paragraph
    // would be absorbed too.
    EXPECT_EQ(r.bx, 0x180 + 1 + arena_chain().back().size);

    EXPECT_FALSE(dos(0x4900, 0, block).carry);
    EXPECT_EQ(arena_block(block).owner, 0);
    // The paragraph before this segment is the block's own first one, not a header.
    r = dos(0x4900, 0, uint16_t(block + 1));
    EXPECT_TRUE(r.carry);
    EXPECT_EQ(r.ax, vpc::DOS_ERR_INVALID_BLOCK);
}

TEST_F(Memory, EveryMemoryServiceAnswersError7OnADamagedChain)
{
    for (uint16_t function : {0x4800, 0x4900, 0x4A00}) {
        // The damage stays in the chain, so each function needs a fresh boot.
        boot();
        uint16_t block = dos(0x4800, 0x10).ax;
        *vpc::far_pointer(uint16_t(block - 1), 0) = 'X';
        vpc::Regs r = dos(function, 0x10, block);
        EXPECT_TRUE(r.carry) << std::hex << function;
        EXPECT_EQ(r.ax, vpc::DOS_ERR_ARENA_TRASHED) << std::hex << function;
        vpc::power_off();
    }
}

TEST_F(Memory, AChildGetsTheLargestFreeBlockWithAPrefixAndItsName)
{
    boot();
    uint16_t small = dos(0x4800, 0x100).ax;
    // Stands between the hole and the large free block, so that the two cannot join.
    dos(0x4800, 0x10);
    dos(0x4900, 0, small); // a free hole lower down, smaller than the rest
    ArenaBlock largest = arena_chain().back();
    uint32_t bytes = 0;
    ArenaBlock child;
    uint16_t running = 0;
    ASSERT_EQ(vpc::dos_child_block("C:\\BIN\\sender.exe",
                                   [&](uint32_t given) {
                                       bytes = given;
                                       child = arena_chain().back();
                                       running = dos(0x6200).bx;
                                   }),
              0);
    EXPECT_EQ(child.mcb, largest.mcb);
    EXPECT_EQ(bytes, largest.size * 16u);
    EXPECT_EQ(child.owner, child.segment());
    EXPECT_EQ(running, child.segment());
    // Read after the child has ended: its header name, without path or extension, and its prefix
    // remain in the freed memory.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(vpc::far_pointer(child.mcb, 8))), "SENDER");
    EXPECT_EQ(*vpc::far_pointer(child.segment(), 0), 0xCD); // INT 20h
    EXPECT_EQ(vpc::peek_word(child.segment(), 0x02), vpc::ARENA_END);
    EXPECT_EQ(vpc::peek_word(child.segment(), 0x16), vpc::door_psp());
    EXPECT_EQ(arena_chain().back().owner, 0);
    EXPECT_EQ(vpc::current_psp(), vpc::door_psp());
}

TEST_F(Memory, BlocksAChildAllocatesAreItsAndAreFreedWhenItEnds)
{
    boot();
    std::vector<ArenaBlock> before = arena_chain();
    uint16_t owner = 0;
    vpc::dos_child_block("KERMIT.EXE", [&](uint32_t) {
        uint16_t child = vpc::current_psp();
        // The child starts with the whole free block, so it must shrink before it can allocate.
        dos(0x4A00, 0x100, child);
        owner = arena_block(dos(0x4800, 0x80).ax).owner;
        EXPECT_EQ(owner, child);
    });
    for (const ArenaBlock& block : arena_chain())
        EXPECT_TRUE(block.owner == 0 || block.owner == vpc::door_psp());
    dos(0x4800, 0x10); // DOS joins the free blocks again as it searches
    EXPECT_EQ(arena_chain().back().end(), vpc::ARENA_END);
    EXPECT_EQ(arena_chain()[1], before[1]);
}

TEST_F(Memory, AChildThatStaysResidentKeepsItsProgramBlock)
{
    boot();
    uint16_t child = 0;
    vpc::Regs answer;
    vpc::dos_child_block("TSR.COM", [&](uint32_t) {
        child = vpc::current_psp();
        // DX gives the paragraphs to keep. The call returns to the callback, so its answer can be
        // checked afterwards.
        answer = dos(0x3100, 0, 0, 0x100);
    });
    EXPECT_FALSE(answer.carry);
    ArenaBlock kept = arena_block(child);
    EXPECT_EQ(kept.owner, child);
    EXPECT_EQ(kept.size, 0x100);
    EXPECT_EQ(arena_chain().back().owner, 0);
}

TEST_F(Memory, OnlyAChildCanStayResident)
{
    boot();
    vpc::Regs r = dos(0x3100, 0, 0, 0x100);
    EXPECT_TRUE(r.carry);
    EXPECT_EQ(r.ax, vpc::DOS_ERR_INVALID_FUNCTION);
}

TEST_F(Memory, AChildWithoutRoomForItsPrefixIsNotRun)
{
    boot();
    // One paragraph too few for the prefix alone.
    fill_memory_leaving(vpc::PSP_PARAGRAPHS - 1);
    bool ran = false;
    EXPECT_EQ(vpc::dos_child_block("BIG.EXE", [&](uint32_t) { ran = true; }),
              vpc::DOS_ERR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(ran);
}

} // namespace
