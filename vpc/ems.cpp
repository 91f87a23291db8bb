// The expanded-memory manager. Its page frame is real memory at D000:0000, four physical pages
// of 16 KiB; each handle owns logical pages of the board's memory, which is reserved once when
// the PC comes up, as a board's chips are there from the start. A page is mapped by copying: the
// frame page it replaces goes back to the logical page it showed, as does a frame page that
// shows the page wanted, then the page is copied in, so what a program left in the frame is in
// the logical page the next time it is mapped. The page-map array of functions 4Eh is the
// handle and logical page of each physical page.

#include "vpc/ems.h"

#include "vpc/boot.h"
#include "vpc/cpu.h"
#include "vpc/dos_memory.h"

#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace vpc {

namespace {

constexpr uint16_t UNMAPPED = 0xFFFF;
constexpr uint16_t HANDLE_LIMIT = 255; // handle 0 belongs to the operating system
constexpr uint8_t PAGE_MAP_BYTES = EMS_PHYSICAL_PAGES * 4;

using Page = std::array<uint8_t, EMS_PAGE_SIZE>;

struct Handle {
    bool used = false;
    std::vector<uint16_t> pages; // the board pages behind its logical pages
};

struct FrameSlot {
    uint16_t handle = UNMAPPED;
    uint16_t page = 0;
};

std::vector<Handle> handles;
std::array<FrameSlot, EMS_PHYSICAL_PAGES> frame;
std::unique_ptr<Page[]> board;    // left untouched, and so unbacked, until first used
std::vector<bool> blank;          // a board page given out and not written since: all zeros
std::vector<uint16_t> free_pages; // board pages no handle owns
unsigned allocated_pages = 0;
unsigned busy_calls = 0;

uint8_t* frame_page(int physical)
{
    return far_pointer(EMS_PAGE_FRAME, uint16_t(physical * EMS_PAGE_SIZE));
}

bool valid_handle(uint16_t handle)
{
    return handle > 0 && handle < handles.size() && handles[handle].used;
}

bool taken_by_busy_manager()
{
    if (busy_calls == 0)
        return false;
    --busy_calls;
    return true;
}

uint16_t board_page(FrameSlot slot)
{
    return handles[slot.handle].pages[slot.page];
}

void write_back(int physical)
{
    if (frame[physical].handle == UNMAPPED)
        return;
    uint16_t page = board_page(frame[physical]);
    std::memcpy(board[page].data(), frame_page(physical), EMS_PAGE_SIZE);
    blank[page] = false;
}

void write_back_frame()
{
    for (int physical = 0; physical < EMS_PHYSICAL_PAGES; ++physical)
        write_back(physical);
}

// A blank page is shown as zeros without being read, so that a new handle's pages are never
// cleared only to be copied.
void show_in_frame(int physical, FrameSlot slot)
{
    frame[physical] = slot;
    if (slot.handle == UNMAPPED)
        return;
    uint16_t page = board_page(slot);
    if (blank[page])
        std::memset(frame_page(physical), 0, EMS_PAGE_SIZE);
    else
        std::memcpy(frame_page(physical), board[page].data(), EMS_PAGE_SIZE);
}

uint16_t unallocated_pages()
{
    return uint16_t(settings().ems_pages - allocated_pages);
}

// AH=43h: BX pages for a new handle, returned in DX.
uint8_t allocate_pages(Regs& r)
{
    uint16_t pages = r.bx;
    if (pages == 0)
        return EMS_ZERO_PAGES;
    if (pages > settings().ems_pages)
        return EMS_NOT_ENOUGH_TOTAL;
    if (pages > unallocated_pages())
        return EMS_NOT_ENOUGH_FREE;
    uint16_t handle = 1;
    while (handle < handles.size() && handles[handle].used)
        ++handle;
    if (handle >= HANDLE_LIMIT)
        return EMS_NO_MORE_HANDLES;
    if (handle == handles.size())
        handles.emplace_back();
    handles[handle].used = true;
    for (uint16_t i = 0; i < pages; ++i) {
        handles[handle].pages.push_back(free_pages.back());
        free_pages.pop_back();
        blank[handles[handle].pages.back()] = true;
    }
    allocated_pages += pages;
    r.dx = handle;
    return EMS_OK;
}

// AH=44h: logical page BX of handle DX into physical page AL.
uint8_t map_page(const Regs& r)
{
    if (taken_by_busy_manager())
        return EMS_BUSY;
    if (!valid_handle(r.dx))
        return EMS_INVALID_HANDLE;
    if (r.al() >= EMS_PHYSICAL_PAGES)
        return EMS_PHYSICAL_RANGE;
    if (r.bx >= handles[r.dx].pages.size())
        return EMS_LOGICAL_RANGE;
    write_back(r.al());
    for (int physical = 0; physical < EMS_PHYSICAL_PAGES; ++physical)
        if (frame[physical].handle == r.dx && frame[physical].page == r.bx)
            write_back(physical);
    show_in_frame(r.al(), {r.dx, r.bx});
    return EMS_OK;
}

// AH=45h: the handle in DX and its pages go back to the manager.
uint8_t release_pages(const Regs& r)
{
    if (taken_by_busy_manager())
        return EMS_BUSY;
    if (!valid_handle(r.dx))
        return EMS_INVALID_HANDLE;
    for (FrameSlot& slot : frame)
        if (slot.handle == r.dx)
            slot = FrameSlot{};
    allocated_pages -= unsigned(handles[r.dx].pages.size());
    free_pages.insert(free_pages.end(), handles[r.dx].pages.begin(), handles[r.dx].pages.end());
    handles[r.dx] = Handle{};
    return EMS_OK;
}

uint8_t get_page_frame(Regs& r)
{
    r.bx = EMS_PAGE_FRAME;
    return EMS_OK;
}

uint8_t get_page_counts(Regs& r)
{
    r.bx = unallocated_pages();
    r.dx = uint16_t(settings().ems_pages);
    return EMS_OK;
}

uint8_t get_version(Regs& r)
{
    r.set_al(settings().ems_version);
    return EMS_OK;
}

void store_page_map(uint8_t* out)
{
    for (const FrameSlot& slot : frame) {
        for (uint16_t word : {slot.handle, slot.page}) {
            *out++ = uint8_t(word & 0xFF);
            *out++ = uint8_t(word >> 8);
        }
    }
}

// The whole array is checked before any page moves, so a bad array changes nothing.
uint8_t load_page_map(const uint8_t* in)
{
    std::array<FrameSlot, EMS_PHYSICAL_PAGES> wanted;
    for (FrameSlot& slot : wanted) {
        slot.handle = uint16_t(in[0] | (in[1] << 8));
        slot.page = uint16_t(in[2] | (in[3] << 8));
        in += 4;
        bool mapped = slot.handle != UNMAPPED;
        if (mapped &&
            (!valid_handle(slot.handle) || slot.page >= handles[slot.handle].pages.size()))
            return EMS_MAP_CORRUPTED;
    }
    write_back_frame();
    for (int physical = 0; physical < EMS_PHYSICAL_PAGES; ++physical)
        show_in_frame(physical, wanted[physical]);
    return EMS_OK;
}

// AX=4E02h: the current map to ES:DI, then the one at DS:SI.
uint8_t exchange_page_map(const Regs& r)
{
    std::array<uint8_t, PAGE_MAP_BYTES> incoming;
    std::memcpy(incoming.data(), far_pointer(r.ds, r.si), PAGE_MAP_BYTES);
    store_page_map(far_pointer(r.es, r.di));
    return load_page_map(incoming.data());
}

uint8_t page_map_size(Regs& r)
{
    r.set_al(PAGE_MAP_BYTES);
    return EMS_OK;
}

// AH=4Eh: get and set the page map.
uint8_t page_map_service(Regs& r)
{
    switch (r.al()) {
    case 0x00:
        store_page_map(far_pointer(r.es, r.di));
        return EMS_OK;
    case 0x01:
        return load_page_map(far_pointer(r.ds, r.si));
    case 0x02:
        return exchange_page_map(r);
    case 0x03:
        return page_map_size(r);
    default:
        return EMS_INVALID_FUNCTION;
    }
}

uint8_t dispatch(Regs& r)
{
    switch (r.ah()) {
    case 0x40:
        return EMS_OK; // get status
    case 0x41:
        return get_page_frame(r);
    case 0x42:
        return get_page_counts(r);
    case 0x43:
        return allocate_pages(r);
    case 0x44:
        return map_page(r);
    case 0x45:
        return release_pages(r);
    case 0x46:
        return get_version(r);
    case 0x4E:
        return page_map_service(r);
    default:
        return EMS_INVALID_FUNCTION;
    }
}

} // namespace

void ems_boot()
{
    handles.assign(1, Handle{});
    frame.fill(FrameSlot{});
    board.reset(new Page[settings().ems_pages]);
    blank.assign(settings().ems_pages, true);
    free_pages.clear();
    for (unsigned page = settings().ems_pages; page > 0; --page)
        free_pages.push_back(uint16_t(page - 1));
    allocated_pages = 0;
    busy_calls = 0;
}

bool ems_present()
{
    power_on();
    return settings().ems_pages > 0;
}

void ems_busy_for(unsigned calls)
{
    power_on();
    busy_calls = calls;
}

void ems_service(Regs& r)
{
    r.set_ah(ems_present() ? dispatch(r) : EMS_NOT_PRESENT);
}

} // namespace vpc
