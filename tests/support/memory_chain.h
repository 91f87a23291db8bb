// DOS's memory chain as a test reads it: every arena header from the first, with kind, owner
// and size, and the bytes of a stretch of memory to compare before and after.
#pragma once

#include <cstdint>
#include <vector>

namespace testing_support {

struct ArenaBlock {
    uint16_t mcb = 0;
    char kind = 0;
    uint16_t owner = 0;
    uint16_t size = 0;
    uint16_t segment() const { return uint16_t(mcb + 1); }
    uint16_t end() const { return uint16_t(mcb + 1 + size); } // the next header
    bool operator==(const ArenaBlock&) const = default;
};

// The chain from DOS's first block to the Z block; it stops early at a damaged header.
std::vector<ArenaBlock> arena_chain();
// The block whose memory starts at `segment`; a default block when there is none.
ArenaBlock arena_block(uint16_t segment);
// A copy of `count` bytes of memory from segment:0.
std::vector<uint8_t> memory_bytes(uint16_t segment, uint32_t count);

} // namespace testing_support
