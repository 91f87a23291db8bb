// Reading the memory chain straight out of the virtual PC's memory, as a DOS memory map
// program would.

#include "tests/support/memory_chain.h"

#include "vpc/dos_memory.h"

namespace testing_support {

std::vector<ArenaBlock> arena_chain()
{
    std::vector<ArenaBlock> chain;
    // Wider than a segment so that a huge size cannot wrap the walk: 0x9000 with size 0xFFFF steps
    // to 0x19000, where 16 bits would come back to 0x9000 forever.
    uint32_t mcb = vpc::ARENA_FIRST_MCB;
    while (mcb < vpc::ARENA_END) {
        ArenaBlock block;
        block.mcb = uint16_t(mcb);
        block.kind = char(*vpc::far_pointer(block.mcb, 0));
        block.owner = vpc::peek_word(block.mcb, 1);
        block.size = vpc::peek_word(block.mcb, 3);
        if (block.kind != 'M' && block.kind != 'Z')
            break;
        chain.push_back(block);
        if (block.kind == 'Z')
            break;
        // Sizes are in paragraphs and leave out the header's own one: a header at 0x1000 with size
        // 0x20 is followed by one at 0x1021.
        mcb += 1u + block.size;
    }
    return chain;
}

ArenaBlock arena_block(uint16_t segment)
{
    // Walks the chain anew at each call, so the answer is that of the moment.
    for (const ArenaBlock& block : arena_chain())
        if (block.segment() == segment)
            return block;
    return {};
}

std::vector<uint8_t> memory_bytes(uint16_t segment, uint32_t count)
{
    const uint8_t* start = vpc::far_pointer(segment, 0);
    return std::vector<uint8_t>(start, start + count);
}

} // namespace testing_support
