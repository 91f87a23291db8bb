// Conventional memory: the PC's first megabyte as one byte array, and DOS's 640 KiB arena in it
// with its chain of memory control blocks. The door's program block holds its prefix, a nominal
// load image and the far heap, so everything the runtime allocates from the far heap counts
// against the 640 KiB, can run out, and is what a swap-out would save.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vpc {

constexpr uint32_t MEMORY_SIZE = 0x100000;         // the real-mode address space
constexpr uint16_t ARENA_FIRST_MCB = 0x0800;       // DOS's first memory control block
constexpr uint16_t ARENA_END = 0xA000;             // top of conventional memory
constexpr uint16_t PSP_PARAGRAPHS = 0x10;          // 256-byte program segment prefix
constexpr uint16_t LOAD_IMAGE_PARAGRAPHS = 0x0C00; // the door's code, data and stack: 48 KiB
constexpr uint16_t PSP_ENVIRONMENT = 0x2C;         // PSP word: segment of the environment

constexpr int DOS_ERR_INVALID_FUNCTION = 1;
constexpr int DOS_ERR_ARENA_TRASHED = 7;
constexpr int DOS_ERR_NOT_ENOUGH_MEMORY = 8;
constexpr int DOS_ERR_INVALID_BLOCK = 9;

uint8_t* physical(uint32_t address);                     // a byte of the address space
uint8_t* far_pointer(uint16_t segment, uint16_t offset); // MK_FP
uint16_t pointer_segment(const void* p);                 // FP_SEG of a normalised pointer
uint16_t pointer_offset(const void* p);                  // FP_OFF of a normalised pointer
uint16_t peek_word(uint16_t segment, uint16_t offset);
void poke_word(uint16_t segment, uint16_t offset, uint16_t value);

uint16_t door_psp();    // the door's prefix segment
uint16_t current_psp(); // INT 21h AH=62h: the running program's, a child's while one runs

// INT 21h AH=48h/49h/4Ah. Each returns 0 or a DOS error; `paragraphs` gets the largest free
// block when an allocation or growth fails for lack of memory.
int dos_allocate(uint16_t& paragraphs, uint16_t& segment);
int dos_free(uint16_t segment);
int dos_resize(uint16_t segment, uint16_t& paragraphs);

// The memory side of INT 21h AX=4B00h: the child gets the largest free block for its prefix
// and program, and `run` runs it, given that block's size in bytes. Blocks allocated meanwhile
// are the child's. When it ends they are all freed, as AH=4Ch frees them, unless it ended with
// AH=31h. Returns 0, or DOS error 8 when not even a prefix fits.
int dos_child_block(const char* program, const std::function<void(uint32_t bytes)>& run);
// INT 21h AH=31h from a running child: it ends keeping its program block at `paragraphs`.
int dos_keep_resident(uint16_t paragraphs);

// The far heap inside the door's program block. farmalloc returns null when DOS cannot give
// the block more memory.
void* farmalloc(unsigned long size);
void farfree(void* block);

} // namespace vpc
