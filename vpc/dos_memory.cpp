// Physical memory, DOS's memory-control-block chain and the door's far heap.
//
// A memory control block is the paragraph before each block: byte 0 'M' (more follow) or 'Z'
// (the last), word 1 the owner's prefix segment (0 = free), word 3 the size in paragraphs, bytes
// 8-15 the owner's name. At boot the chain holds the door's environment, the door's program
// block (prefix, load image) and one free block up to 640 KiB. A child program run by AX=4B00h
// gets the largest free block, with a prefix at its start; while it runs, blocks allocated with
// AH=48h are owned by it, and when it ends DOS frees them again.
//
// The far heap lives at the top of the program block and grows and shrinks it with AH=4Ah, as
// a DOS compiler's far heap does. Each heap block starts with a one-paragraph header holding
// its size in paragraphs (header included) and whether it is free; the headers are in the
// arena like everything else, so the heap is part of the door's image.

#include "vpc/dos_memory.h"

#include "vpc/boot.h"
#include "vpc/dos_exec.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <utility>
#include <vector>

namespace vpc {

namespace {

constexpr uint8_t MCB_MORE = 'M';
constexpr uint8_t MCB_LAST = 'Z';
constexpr uint16_t MCB_OWNER = 1;
constexpr uint16_t MCB_SIZE = 3;
constexpr uint16_t MCB_NAME = 8;
constexpr uint16_t FREE_OWNER = 0;
constexpr uint16_t PSP_MEMORY_TOP = 0x02; // PSP word: the segment just past the program's block
constexpr uint16_t PSP_PARENT = 0x16;     // PSP word: the parent's prefix
constexpr uint16_t RESIDENT_MINIMUM = 6;  // AH=31h never keeps less than this
constexpr size_t MCB_NAME_SIZE = 8;
constexpr uint16_t DOS_OWNER = 8; // blocks DOS itself holds, until the program owns them
constexpr uint16_t HEAP_SIZE = 0; // heap header: word, paragraphs including the header
constexpr uint16_t HEAP_FREE = 2; // heap header: word, 1 when free
constexpr uint16_t ENVIRONMENT_PARAGRAPHS = ENVIRONMENT_MAX / 16;

// The address space starts as the zero pages a process is given, which take no memory until
// written: a boot clears only what an earlier boot of this process has used, so a door holds
// just the memory its program touches.
std::array<uint8_t, MEMORY_SIZE> ram{};
bool ram_used = false;
uint16_t psp_segment = 0;
uint16_t running_psp = 0; // the program that DOS calls come from
bool child_keeps = false; // the running child asked with AH=31h to stay resident
uint16_t child_kept_size = 0;
uint16_t heap_start = 0; // first heap header, right after the load image
uint16_t heap_end = 0;   // one past the program block's last paragraph

uint8_t mcb_kind(uint16_t mcb)
{
    return *far_pointer(mcb, 0);
}
uint16_t mcb_owner(uint16_t mcb)
{
    return peek_word(mcb, MCB_OWNER);
}
uint16_t mcb_size(uint16_t mcb)
{
    return peek_word(mcb, MCB_SIZE);
}

void write_mcb(uint16_t mcb, uint8_t kind, uint16_t owner, uint16_t size)
{
    *far_pointer(mcb, 0) = kind;
    poke_word(mcb, MCB_OWNER, owner);
    poke_word(mcb, MCB_SIZE, size);
}

bool valid_kind(uint8_t kind)
{
    return kind == MCB_MORE || kind == MCB_LAST;
}

// Walks the chain; false when a block's kind byte is damaged or the chain runs past 640 KiB.
template <typename Visit> bool walk_chain(Visit visit)
{
    uint16_t mcb = ARENA_FIRST_MCB;
    for (;;) {
        if (!valid_kind(mcb_kind(mcb)) || uint32_t(mcb) + 1 + mcb_size(mcb) > ARENA_END)
            return false;
        if (visit(mcb))
            return true;
        if (mcb_kind(mcb) == MCB_LAST)
            return true;
        mcb = mcb + 1 + mcb_size(mcb);
    }
}

// Joins free blocks that follow each other, as DOS does while it searches.
void merge_free_after(uint16_t mcb)
{
    while (mcb_owner(mcb) == FREE_OWNER && mcb_kind(mcb) == MCB_MORE) {
        uint16_t next = mcb + 1 + mcb_size(mcb);
        if (mcb_owner(next) != FREE_OWNER || !valid_kind(mcb_kind(next)))
            return;
        write_mcb(mcb, mcb_kind(next), FREE_OWNER, mcb_size(mcb) + 1 + mcb_size(next));
    }
}

void split_block(uint16_t mcb, uint16_t paragraphs)
{
    uint16_t size = mcb_size(mcb);
    if (size <= paragraphs)
        return;
    uint16_t rest = mcb + 1 + paragraphs;
    write_mcb(rest, mcb_kind(mcb), FREE_OWNER, size - paragraphs - 1);
    write_mcb(mcb, MCB_MORE, mcb_owner(mcb), paragraphs);
}

uint16_t allocate_block(uint16_t paragraphs, uint16_t owner)
{
    uint16_t found = 0;
    walk_chain([&](uint16_t mcb) {
        if (mcb_owner(mcb) == FREE_OWNER) {
            merge_free_after(mcb);
            if (mcb_size(mcb) >= paragraphs)
                found = mcb;
        }
        return found != 0;
    });
    if (!found)
        return 0;
    split_block(found, paragraphs);
    poke_word(found, MCB_OWNER, owner);
    return found + 1;
}

void name_block(uint16_t segment, const char* name)
{
    char* field = reinterpret_cast<char*>(far_pointer(segment - 1, MCB_NAME));
    std::memset(field, 0, MCB_NAME_SIZE);
    std::memcpy(field, name, strnlen(name, MCB_NAME_SIZE));
}

// The largest free block, joining free neighbours on the way; 0 when none is free.
uint16_t largest_free_block()
{
    uint16_t largest = 0;
    walk_chain([&](uint16_t mcb) {
        if (mcb_owner(mcb) == FREE_OWNER) {
            merge_free_after(mcb);
            if (!largest || mcb_size(mcb) > mcb_size(largest))
                largest = mcb;
        }
        return false;
    });
    return largest;
}

// What DOS 4 and later keep in an arena header: the program's file name without extension.
void name_for_program(uint16_t segment, const char* program)
{
    const char* base = program;
    for (const char* p = program; *p; ++p)
        if (*p == '\\' || *p == '/' || *p == ':')
            base = p + 1;
    char name[MCB_NAME_SIZE + 1] = {};
    for (size_t i = 0; i < MCB_NAME_SIZE && base[i] && base[i] != '.'; ++i)
        name[i] = char(std::toupper(uint8_t(base[i])));
    name_block(segment, name);
}

void build_child_prefix(uint16_t child, uint16_t parent)
{
    std::memset(far_pointer(child, 0), 0, PSP_PARAGRAPHS * 16);
    *far_pointer(child, 0) = 0xCD; // INT 20h
    *far_pointer(child, 1) = 0x20;
    poke_word(child, PSP_MEMORY_TOP, uint16_t(child + mcb_size(child - 1)));
    poke_word(child, PSP_PARENT, parent);
}

// AH=4Ch frees every block the program owns; AH=31h keeps its program block, cut to size.
void end_child(uint16_t child)
{
    if (child_keeps) {
        uint16_t paragraphs = std::max(child_kept_size, RESIDENT_MINIMUM);
        dos_resize(child, paragraphs);
        return;
    }
    walk_chain([&](uint16_t mcb) {
        if (mcb_owner(mcb) == child)
            poke_word(mcb, MCB_OWNER, FREE_OWNER);
        return false;
    });
}

uint16_t heap_size(uint16_t header)
{
    return peek_word(header, HEAP_SIZE);
}
bool heap_free(uint16_t header)
{
    return peek_word(header, HEAP_FREE) == 1;
}

void write_heap_header(uint16_t header, uint16_t size, bool free)
{
    poke_word(header, HEAP_SIZE, size);
    poke_word(header, HEAP_FREE, free ? 1 : 0);
}

// Grows the program block so that the heap ends `paragraphs` further on.
bool grow_heap(uint16_t paragraphs)
{
    uint16_t block = uint16_t(heap_end - psp_segment) + paragraphs;
    if (uint32_t(heap_end) + paragraphs > ARENA_END || dos_resize(psp_segment, block) != 0)
        return false;
    heap_end += paragraphs;
    return true;
}

void shrink_heap_to(uint16_t end)
{
    uint16_t block = end - psp_segment;
    if (dos_resize(psp_segment, block) == 0)
        heap_end = end;
}

// Every header on the way from the heap's start must lead to the next one within the heap,
// and then the walk ends exactly at the heap's end: a size of 0 would never get anywhere.
bool heap_intact()
{
    uint32_t h = heap_start;
    while (h < heap_end) {
        uint16_t size = heap_size(uint16_t(h));
        uint16_t free = peek_word(uint16_t(h), HEAP_FREE);
        if (size == 0 || h + size > heap_end || free > 1)
            return false;
        h += size;
    }
    return true;
}

// Joins neighbouring free blocks; DOS error 7 when a header is damaged.
int merge_heap()
{
    if (!heap_intact())
        return DOS_ERR_ARENA_TRASHED;
    for (uint16_t h = heap_start; h < heap_end; h += heap_size(h))
        while (heap_free(h) && h + heap_size(h) < heap_end && heap_free(h + heap_size(h)))
            write_heap_header(h, heap_size(h) + heap_size(h + heap_size(h)), true);
    return 0;
}

uint16_t last_heap_block()
{
    uint16_t last = 0;
    for (uint16_t h = heap_start; h < heap_end; h += heap_size(h))
        last = h;
    return last;
}

} // namespace

uint8_t* physical(uint32_t address)
{
    return ram.data() + (address % MEMORY_SIZE);
}

uint8_t* far_pointer(uint16_t segment, uint16_t offset)
{
    return physical(uint32_t(segment) * 16 + offset);
}

uint16_t pointer_segment(const void* p)
{
    return uint16_t((static_cast<const uint8_t*>(p) - ram.data()) >> 4);
}

uint16_t pointer_offset(const void* p)
{
    return uint16_t((static_cast<const uint8_t*>(p) - ram.data()) & 0x0F);
}

uint16_t peek_word(uint16_t segment, uint16_t offset)
{
    const uint8_t* p = far_pointer(segment, offset);
    return uint16_t(p[0] | (p[1] << 8));
}

void poke_word(uint16_t segment, uint16_t offset, uint16_t value)
{
    uint8_t* p = far_pointer(segment, offset);
    p[0] = value & 0xFF;
    p[1] = value >> 8;
}

uint16_t door_psp()
{
    return psp_segment;
}

uint16_t current_psp()
{
    power_on();
    return running_psp;
}

// The door's environment block and its program block, as DOS leaves them for a loaded program.
void memory_boot(const std::vector<std::string>& environment)
{
    if (std::exchange(ram_used, true))
        ram.fill(0);
    write_mcb(ARENA_FIRST_MCB, MCB_LAST, FREE_OWNER, ARENA_END - ARENA_FIRST_MCB - 1);
    size_t text = 3;
    for (const std::string& s : environment)
        text += s.size() + 1;
    uint16_t env_paragraphs = uint16_t((std::min(text, ENVIRONMENT_MAX) + 15 + 32) / 16);
    uint16_t env = allocate_block(std::min(env_paragraphs, ENVIRONMENT_PARAGRAPHS), DOS_OWNER);
    psp_segment = allocate_block(PSP_PARAGRAPHS + LOAD_IMAGE_PARAGRAPHS, DOS_OWNER);
    poke_word(env - 1, MCB_OWNER, psp_segment);
    poke_word(psp_segment - 1, MCB_OWNER, psp_segment);
    name_block(psp_segment, "OMBREL13");
    poke_word(psp_segment, PSP_ENVIRONMENT, env);
    *far_pointer(psp_segment, 0) = 0xCD; // INT 20h, as every prefix begins
    *far_pointer(psp_segment, 1) = 0x20;

    uint8_t* out = far_pointer(env, 0);
    size_t room = size_t(mcb_size(env - 1)) * 16 - 2 - 32;
    size_t used = 0;
    for (const std::string& s : environment) {
        if (used + s.size() + 1 > room)
            break;
        std::memcpy(out + used, s.c_str(), s.size() + 1);
        used += s.size() + 1;
    }
    out[used] = 0;
    out[used + 1] = 1; // one string follows: the program's own path
    std::strcpy(reinterpret_cast<char*>(out + used + 3), "C:\\OMBREL13.EXE");

    heap_start = psp_segment + PSP_PARAGRAPHS + LOAD_IMAGE_PARAGRAPHS;
    heap_end = heap_start;
    running_psp = psp_segment;
    child_keeps = false;
}

int dos_allocate(uint16_t& paragraphs, uint16_t& segment)
{
    power_on();
    bool intact = walk_chain([](uint16_t) { return false; });
    if (!intact)
        return DOS_ERR_ARENA_TRASHED;
    segment = allocate_block(paragraphs, running_psp);
    if (segment)
        return 0;
    uint16_t largest = largest_free_block();
    paragraphs = largest ? mcb_size(largest) : 0;
    return DOS_ERR_NOT_ENOUGH_MEMORY;
}

int dos_free(uint16_t segment)
{
    bool found = false;
    if (!walk_chain([&](uint16_t mcb) { return found = (mcb + 1 == segment); }))
        return DOS_ERR_ARENA_TRASHED;
    if (!found)
        return DOS_ERR_INVALID_BLOCK;
    poke_word(segment - 1, MCB_OWNER, FREE_OWNER);
    return 0;
}

int dos_resize(uint16_t segment, uint16_t& paragraphs)
{
    bool found = false;
    if (!walk_chain([&](uint16_t mcb) { return found = (mcb + 1 == segment); }))
        return DOS_ERR_ARENA_TRASHED;
    if (!found)
        return DOS_ERR_INVALID_BLOCK;
    uint16_t mcb = segment - 1;
    uint16_t available = mcb_size(mcb);
    uint16_t next = mcb + 1 + mcb_size(mcb);
    bool free_next = mcb_kind(mcb) == MCB_MORE && mcb_owner(next) == FREE_OWNER;
    if (free_next) {
        merge_free_after(next);
        available += 1 + mcb_size(next);
    }
    if (paragraphs > available) {
        paragraphs = available;
        return DOS_ERR_NOT_ENOUGH_MEMORY;
    }
    if (paragraphs > mcb_size(mcb)) // take the free block over, then split it again
        write_mcb(mcb, mcb_kind(next), mcb_owner(mcb), available);
    split_block(mcb, paragraphs);
    if (mcb_kind(mcb) == MCB_MORE)
        merge_free_after(mcb + 1 + mcb_size(mcb));
    return 0;
}

int dos_child_block(const char* program, const std::function<void(uint32_t bytes)>& run)
{
    power_on();
    uint16_t mcb = largest_free_block();
    if (!mcb || mcb_size(mcb) < PSP_PARAGRAPHS)
        return DOS_ERR_NOT_ENOUGH_MEMORY;
    uint16_t child = mcb + 1, parent = running_psp;
    poke_word(mcb, MCB_OWNER, child);
    name_for_program(child, program);
    build_child_prefix(child, parent);
    running_psp = child;
    child_keeps = false;
    run(uint32_t(mcb_size(mcb)) * 16);
    end_child(child);
    running_psp = parent;
    child_keeps = false;
    return 0;
}

int dos_keep_resident(uint16_t paragraphs)
{
    power_on();
    if (running_psp == psp_segment)
        return DOS_ERR_INVALID_FUNCTION; // the door itself never stays resident
    child_keeps = true;
    child_kept_size = paragraphs;
    return 0;
}

void* farmalloc(unsigned long size)
{
    power_on();
    if (size == 0 || size > 0xFFFF0UL)
        return nullptr;
    uint16_t need = uint16_t((size + 15) / 16 + 1);
    if (merge_heap() != 0)
        return nullptr;
    for (uint16_t h = heap_start; h < heap_end; h += heap_size(h)) {
        if (!heap_free(h) || heap_size(h) < need)
            continue;
        if (heap_size(h) > need)
            write_heap_header(h + need, heap_size(h) - need, true);
        write_heap_header(h, need, false);
        return far_pointer(h + 1, 0);
    }
    uint16_t last = last_heap_block();
    uint16_t reuse = (last && heap_free(last)) ? heap_size(last) : 0;
    uint16_t start = reuse ? last : heap_end;
    if (!grow_heap(need - reuse))
        return nullptr;
    write_heap_header(start, need, false);
    return far_pointer(start + 1, 0);
}

// Freeing the top block gives its memory back to DOS, so repeated allocations and frees of the
// same sizes never creep upwards. A damaged heap is left alone.
void farfree(void* block)
{
    if (!block || !heap_intact())
        return;
    uint16_t header = pointer_segment(block) - 1;
    write_heap_header(header, heap_size(header), true);
    merge_heap();
    uint16_t last = last_heap_block();
    if (last && heap_free(last))
        shrink_heap_to(last);
}

} // namespace vpc
