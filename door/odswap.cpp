// Running a child program with the door's memory set aside. Unless swapping is off, everything
// after the door's prefix - load image, far heap, and DOS blocks of the door's own above them -
// is copied to expanded memory or to a swap file; the door's block shrinks to a resident block
// of prefix, resident data and the child's environment, and the child gets the rest of
// conventional memory. When the child ends the resident code grows the block back and reads
// the image in again, and the door carries on as if from a normal call. Vectors 00h-03h, 1Bh
// and 23h point at an interrupt return meanwhile, since their handlers may be in the image.

#include "door/internal.h"

#include "vpc/cpu.h"
#include "vpc/dos_exec.h"
#include "vpc/dos_files.h"
#include "vpc/dos_memory.h"
#include "vpc/dos_paths.h"
#include "vpc/ems.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

int16_t _emsstatus = EMS_NOT_EXAMINED;
uint16_t _swapseq = 1;

VectorEntry _vecttable[VECTOR_TABLE_ENTRIES] = {
    {0x00, VECTOR_NEUTRALISE, 0, 0}, // divide error
    {0x01, VECTOR_NEUTRALISE, 0, 0}, // single step
    {0x02, VECTOR_NEUTRALISE, 0, 0}, // non-maskable interrupt
    {0x03, VECTOR_NEUTRALISE, 0, 0}, // breakpoint
    {0x1B, VECTOR_NEUTRALISE, 0, 0}, // BIOS Ctrl-Break
    {0x23, VECTOR_NEUTRALISE, 0, 0}, // DOS Ctrl-C
    {0, VECTOR_FREE, 0, 0},          {0, VECTOR_FREE, 0, 0}, {0, VECTOR_FREE, 0, 0},
    {0, VECTOR_FREE, 0, 0},          {0, VECTOR_FREE, 0, 0}, {0, VECTOR_FREE, 0, 0},
    {0, VECTOR_FREE, 0, 0},          {0, VECTOR_FREE, 0, 0}, {0, VECTOR_FREE, 0, 0},
    {0, VECTOR_FREE, 0, 0},          {0, VECTOR_FREE, 0, 0}, {0, VECTOR_FREE, 0, 0},
    {0, VECTOR_FREE, 0, 0},          {0, VECTOR_FREE, 0, 0}, {0, VECTOR_END, 0, 0},
};

namespace {

constexpr size_t ENVIRONMENT_LIMIT = 32766;
constexpr size_t ENVIRONMENT_ALIGN_SLACK = 15; // DOS takes the block by segment
constexpr size_t TAIL_MAX = 125;
constexpr size_t TAIL_SIZE = 128; // count byte, 125 characters, CR and a spare byte
constexpr size_t PATH_SIZE = 80;
constexpr size_t SWAP_NAME_SIZE = 80;
constexpr size_t SWAP_NUMBER_DIGITS = 5;
constexpr size_t DOS_DIRECTORY_SIZE = 64; // what AH=47h fills
constexpr const char* SWAP_STEM = "swp";
constexpr int DOS_ERR_DISK_FULL = 0x27; // the extended error of DOS 4 and later
constexpr uint8_t CR = 13;
constexpr uint8_t IRET = 0xCF;

constexpr uint16_t PARAGRAPH = 16;
constexpr uint16_t RESIDENT_OFFSET = 0x100;      // the resident data follows the prefix
constexpr uint16_t RESIDENT_BYTES = 0x3FD;       // 1021: the head of the image it overwrites
constexpr uint16_t RESIDENT_ENVIRONMENT = 0x500; // the child's environment, from the prefix
constexpr uint16_t RESIDENT_SLACK = 0x51B;       // resident block: (environment + 51Bh) / 16
constexpr uint16_t DISK_PIECE = 0xFFF0;          // the largest whole-paragraph piece below 64K

constexpr uint8_t MCB_MORE = 'M';
constexpr uint8_t MCB_LAST = 'Z';
constexpr uint16_t MCB_OWNER = 1;
constexpr uint16_t MCB_SIZE = 3;
constexpr uint16_t FREE_OWNER = 0;
constexpr uint32_t SEGMENT_LIMIT = 0x10000;

constexpr int16_t EMS_USABLE = 0;
constexpr uint8_t EMS_LEAST_VERSION = 0x32; // LIM 3.2
constexpr uint8_t DEVICE_READY = 0xFF;
constexpr uint8_t DOS_ERR_SHARING_VIOLATION = 0x20;
constexpr uint8_t DOS_ERR_LOCK_VIOLATION = 0x21;
constexpr uint8_t DOS_ERR_LAST_MAPPED = 0x13; // the table's last code; later ones fold onto it
constexpr int SPAWN_ERROR_EXIT = 1;

// DOS functions, in AH
constexpr uint8_t DOS_SELECT_DRIVE = 0x0E;
constexpr uint8_t DOS_GET_DRIVE = 0x19;
constexpr uint8_t DOS_SET_VECTOR = 0x25;
constexpr uint8_t DOS_GET_VERSION = 0x30;
constexpr uint8_t DOS_GET_VECTOR = 0x35;
constexpr uint8_t DOS_GET_FREE_SPACE = 0x36;
constexpr uint8_t DOS_IOCTL = 0x44; // AL: 00h device information, 07h output status
constexpr uint8_t IOCTL_DEVICE_INFORMATION = 0x00;
constexpr uint8_t IOCTL_OUTPUT_STATUS = 0x07;
constexpr uint8_t DOS_EXIT = 0x4C;
constexpr uint8_t DOS_RETURN_CODE = 0x4D;
constexpr uint16_t DOS_INVALID_DRIVE = 0xFFFF; // what AH=36h leaves in AX

// Expanded-memory functions, in AH
constexpr uint8_t EMS_GET_STATUS = 0x40;
constexpr uint8_t EMS_GET_PAGE_FRAME = 0x41;
constexpr uint8_t EMS_ALLOCATE_PAGES = 0x43;
constexpr uint8_t EMS_MAP_PAGE = 0x44;
constexpr uint8_t EMS_RELEASE_PAGES = 0x45;
constexpr uint8_t EMS_GET_VERSION = 0x46;
constexpr uint8_t EMS_PAGE_MAP = 0x4E; // AL: 00h save, 01h restore, 03h the map's size
constexpr uint8_t PAGE_MAP_SAVE = 0x00;
constexpr uint8_t PAGE_MAP_RESTORE = 0x01;
constexpr uint8_t PAGE_MAP_SIZE = 0x03;
constexpr const char SPAWN_ERROR[] = "spawn error\r\n";

// errno for each DOS error code up to 13h, as the C library sets it.
constexpr int DOS_ERRNO[DOS_ERR_LAST_MAPPED + 1] = {
    0,       // 00h no error
    EINVAL,  // 01h invalid function
    ENOENT,  // 02h file not found
    ENOENT,  // 03h path not found
    EMFILE,  // 04h too many open files
    EACCES,  // 05h access denied
    EBADF,   // 06h invalid handle
    ENOMEM,  // 07h memory control blocks destroyed
    ENOMEM,  // 08h not enough memory
    ENOMEM,  // 09h invalid memory block address
    E2BIG,   // 0Ah bad environment
    ENOEXEC, // 0Bh bad format
    EINVAL,  // 0Ch invalid access code
    EINVAL,  // 0Dh invalid data
    EINVAL,  // 0Eh reserved
    ENODEV,  // 0Fh invalid drive
    EACCES,  // 10h attempt to remove the current directory
    EXDEV,   // 11h not the same device
    ENOENT,  // 12h no more files
    EINVAL,  // 13h disk write-protected, and every later code
};

// Where the door's memory stands, as _xsize measured it.
struct ImageExtent {
    uint16_t own_paragraphs = 0;  // prefix to the end of the door's last block
    uint16_t area_paragraphs = 0; // prefix to the end of the walk
    uint32_t image_bytes = 0;     // the swap size
};

// The check of the image, Fletcher's two sums over its 64-bit words (see image_check).
struct ImageCheck {
    uint64_t sum = 0;
    uint64_t running = 0;
    bool operator==(const ImageCheck&) const = default;
};

// The resident data, right after the prefix over the first 1021 bytes of the image: all that
// the resident code has to go on while the image is away.
struct ResidentData {
    uint8_t interrupt_return = IRET; // where the neutralised vectors point meanwhile
    uint8_t on_disk = 0;
    int16_t handle = -1; // swap file, or expanded-memory handle
    uint16_t page_frame = 0;
    uint16_t pages = 0;
    uint16_t environment_source = 0; // the child's environment in the image
    uint16_t environment_bytes = 0;
    uint16_t resident_paragraphs = 0;
    uint16_t program_paragraphs = 0; // the door's block before the child
    uint16_t own_paragraphs = 0;
    uint32_t image_bytes = 0;
    ImageCheck image_check; // of the image as it went out: a damaged copy never comes back
    char path[PATH_SIZE] = {};
    uint8_t tail[TAIL_SIZE] = {};
    char swap_name[SWAP_NAME_SIZE] = {};
    char message[sizeof SPAWN_ERROR] = {};
};
static_assert(sizeof(ResidentData) <= RESIDENT_BYTES);
static_assert(sizeof(VectorEntry) == 6);

int ems_map_size = 0;
uint16_t ems_page_frame = 0;
ImageExtent extent;
VectorEntry snapshot[VECTOR_TABLE_ENTRIES];

// AX for a function number in AH and a subfunction in AL.
uint16_t function(uint8_t number, uint8_t subfunction = 0)
{
    return uint16_t(number << 8 | subfunction);
}

// INT 21h AH=30h
uint8_t dos_major_version()
{
    vpc::Regs r;
    r.ax = function(DOS_GET_VERSION);
    vpc::int86(vpc::DOS_INTERRUPT, r);
    return r.al();
}

int fold_dos_error(int code)
{
    bool dos3 = dos_major_version() >= 3;
    if (dos3 && (code == DOS_ERR_SHARING_VIOLATION || code == DOS_ERR_LOCK_VIOLATION))
        return vpc::DOS_ERR_ACCESS_DENIED;
    return std::min(code, int(DOS_ERR_LAST_MAPPED));
}

uint8_t* image_byte(uint16_t psp, uint32_t offset)
{
    return vpc::far_pointer(uint16_t(psp + vpc::PSP_PARAGRAPHS + (offset >> 4)), offset & 0x0F);
}

ResidentData* resident_block(uint16_t psp)
{
    return std::launder(reinterpret_cast<ResidentData*>(vpc::far_pointer(psp, RESIDENT_OFFSET)));
}

// ---- Environment and command tail ----

// The bytes of a NUL-terminated string list and its closing NUL; -1 when above the limit.
long list_size(const char* strings)
{
    const char* p = strings;
    while (*p) {
        p += strnlen(p, ENVIRONMENT_LIMIT + 1) + 1;
        if (size_t(p - strings) > ENVIRONMENT_LIMIT)
            return -1;
    }
    return long(p - strings) + 1;
}

long envp_size(char** envp)
{
    size_t size = 1;
    for (char** s = envp; *s; ++s) {
        size += strnlen(*s, ENVIRONMENT_LIMIT + 1) + 1;
        if (size > ENVIRONMENT_LIMIT)
            return -1;
    }
    return long(size);
}

void lay_out_envp(char** envp, uint8_t* out)
{
    for (char** s = envp; *s; ++s) {
        size_t length = std::strlen(*s) + 1;
        std::memcpy(out, *s, length);
        out += length;
    }
    *out = 0;
}

bool build_tail(char** argv, uint8_t* tail)
{
    size_t length = 0;
    for (int i = 1; argv && argv[0] && argv[i]; ++i) {
        size_t add = 1 + std::strlen(argv[i]);
        if (length + add > TAIL_MAX)
            return false;
        tail[1 + length] = ' ';
        std::memcpy(tail + 2 + length, argv[i], add - 1);
        length += add;
    }
    tail[0] = uint8_t(length);
    tail[1 + length] = CR;
    return true;
}

// ---- Thin services ----

uint8_t ems_call(vpc::Regs& r)
{
    vpc::int86(vpc::EMS_INTERRUPT, r);
    return r.ah();
}

// INT 67h AH=44h, repeated while the manager is busy.
uint8_t map_logical_page(uint16_t handle, uint16_t page)
{
    uint8_t status = vpc::EMS_BUSY;
    while (status == vpc::EMS_BUSY) {
        vpc::Regs r;
        r.ax = function(EMS_MAP_PAGE);
        r.bx = page;
        r.dx = handle;
        status = ems_call(r);
    }
    return status;
}

// INT 67h AH=45h, repeated while the manager is busy.
void release_ems(uint16_t handle)
{
    uint8_t status = vpc::EMS_BUSY;
    while (status == vpc::EMS_BUSY) {
        vpc::Regs r;
        r.ax = function(EMS_RELEASE_PAGES);
        r.dx = handle;
        status = ems_call(r);
    }
}

// INT 21h AH=25h
void set_vector(uint8_t number, uint16_t segment, uint16_t offset)
{
    vpc::Regs r;
    r.ax = function(DOS_SET_VECTOR, number);
    r.ds = segment;
    r.dx = offset;
    vpc::int86(vpc::DOS_INTERRUPT, r);
}

// ---- Expanded memory check ----

// INT 21h AX=4400h and 4407h on the device opened by name: a device, ready for output.
bool ems_device_answers(const char* device)
{
    int handle = -1;
    if (vpc::dos_open(device, vpc::OPEN_READ, handle) != 0)
        return false;
    vpc::Regs r;
    r.ax = function(DOS_IOCTL, IOCTL_DEVICE_INFORMATION);
    r.bx = uint16_t(handle);
    vpc::int86(vpc::DOS_INTERRUPT, r);
    bool is_device = !r.carry && (r.dx & vpc::DEVICE_INFO_IS_DEVICE);
    r = vpc::Regs{};
    r.ax = function(DOS_IOCTL, IOCTL_OUTPUT_STATUS);
    r.bx = uint16_t(handle);
    vpc::int86(vpc::DOS_INTERRUPT, r);
    bool ready = !r.carry && r.al() == DEVICE_READY;
    vpc::dos_close(handle);
    return is_device && ready;
}

bool ems_answers(uint16_t function, vpc::Regs& r)
{
    r = vpc::Regs{};
    r.ax = function;
    return ems_call(r) == vpc::EMS_OK;
}

// ---- The swap file ----

bool append(char* name, char*& end, const char* text)
{
    size_t length = std::strlen(text);
    if (size_t(end - name) + length + 1 > SWAP_NAME_SIZE)
        return false;
    std::memcpy(end, text, length + 1);
    end += length;
    return true;
}

bool room_for_image(int drive, bool root)
{
    unsigned long cluster_bytes = 0;
    unsigned free_clusters = 0;
    if (_dskspace(drive, &cluster_bytes, &free_clusters) != 0 || cluster_bytes == 0)
        return false;
    unsigned long needed = (extent.image_bytes + cluster_bytes - 1) / cluster_bytes;
    return free_clusters >= needed + (root ? 0 : 1);
}

const char* swap_failure_reason(int error)
{
    switch (error) {
    case vpc::DOS_ERR_ACCESS_DENIED:
        return "Permission denied";
    case vpc::DOS_ERR_PATH_NOT_FOUND:
        return "No such directory, or its name is too long for DOS";
    case vpc::DOS_ERR_TOO_MANY_FILES:
        return "Too many open files";
    case DOS_ERR_DISK_FULL:
        return "No space left on device";
    default:
        return "every swap file name is taken";
    }
}

// Without a swap file no child can run: the sysop is told where and why, once the directory
// part of the last name tried is cut from the swap file's own.
void report_swap_failure(char* name, int error)
{
    char* last = name;
    for (char* p = name; *p; ++p)
        if (*p == '\\' || *p == '/')
            last = p + 1;
    if (last > name && std::strncmp(last, SWAP_STEM, std::strlen(SWAP_STEM)) == 0)
        *last = 0;
    _report_to_sysop("cannot make the swap file in %s: %s", vpc::host_path(name).c_str(),
                     swap_failure_reason(error));
}

// Tries swp followed by the numbers after _swapseq, up to the one it started from.
int create_numbered(char* end, char* name, int* handle)
{
    uint16_t first = _swapseq;
    for (;;) {
        _swapseq = _swapseq == 0xFFFF ? 1 : uint16_t(_swapseq + 1);
        if (_swapseq == first)
            return 1;
        std::snprintf(end, SWAP_NUMBER_DIGITS + 1, "%u", unsigned(_swapseq));
        if (_accessmode(name, ACCESS_EXISTS) == 0)
            continue;
        int error = _create(name, handle);
        if (error != vpc::DOS_ERR_FILE_EXISTS)
            return error;
    }
}

// One ';' entry of the swap path as a directory name with a drive.
bool entry_with_drive(const char* entry, size_t length, char* name, char*& end)
{
    end = name;
    *end = 0;
    if (length == 1 || entry[1] != ':') {
        char drive[] = {char('a' + _getdrv()), ':', 0};
        append(name, end, drive);
    }
    if (size_t(end - name) + length + 1 > SWAP_NAME_SIZE)
        return false;
    std::memcpy(end, entry, length);
    end += length;
    *end = 0;
    return true;
}

// ---- The image out and in ----

// The check of the image in the door's memory, taken as it goes out and again when it is back:
// Fletcher's two sums over its 64-bit words, the plain sum and the sum of the running sums.
// Damage anywhere within 64 bits in a row always changes the plain sum; the running sum, in
// which each word counts as many times as there are words from it to the end, also catches
// words that changed places. Four words are summed side by side, so that the processor adds
// them at once rather than wait on one chain of additions.
constexpr uint32_t CHECK_LANES = 4;
constexpr uint32_t CHECK_ROUND_BYTES = CHECK_LANES * sizeof(uint64_t);

struct CheckLanes {
    uint64_t sum[CHECK_LANES] = {};
    uint64_t running[CHECK_LANES] = {};

    // Unrolled, the lanes stay in registers; a loop over them keeps them in memory, and each
    // round then waits on the last one's stores.
    void add_round(const uint8_t* bytes)
    {
#pragma GCC unroll 4
        for (uint32_t lane = 0; lane < CHECK_LANES; ++lane) {
            uint64_t word = 0;
            std::memcpy(&word, bytes + lane * sizeof word, sizeof word);
            sum[lane] += word;
            running[lane] += sum[lane];
        }
    }

    // Lane l holds the words 4k + l: weighing its running sum by the lane count and taking its
    // plain sum l times off gives every word the weight it has in one running sum of them all.
    ImageCheck combined() const
    {
        ImageCheck check;
        for (uint32_t lane = 0; lane < CHECK_LANES; ++lane) {
            check.sum += sum[lane];
            check.running += CHECK_LANES * running[lane] - lane * sum[lane];
        }
        return check;
    }
};

// The bytes after the last whole round count as one more round, filled out with zeros.
ImageCheck image_check(uint16_t psp, uint32_t image_bytes)
{
    const uint8_t* image = image_byte(psp, 0);
    uint32_t whole = image_bytes / CHECK_ROUND_BYTES * CHECK_ROUND_BYTES;
    CheckLanes lanes;
    for (uint32_t at = 0; at < whole; at += CHECK_ROUND_BYTES)
        lanes.add_round(image + at);
    uint8_t last[CHECK_ROUND_BYTES] = {};
    std::memcpy(last, image + whole, image_bytes - whole);
    lanes.add_round(last);
    return lanes.combined();
}

// The swap file is closed when open and always deleted; the expanded memory is released.
void discard_image(const ResidentData& r)
{
    if (!r.on_disk) {
        release_ems(uint16_t(r.handle));
        return;
    }
    if (r.handle >= 0)
        vpc::dos_close(r.handle);
    vpc::dos_delete(r.swap_name);
}

uint32_t page_bytes(const ResidentData& r, uint16_t page)
{
    return std::min<uint32_t>(vpc::EMS_PAGE_SIZE,
                              r.image_bytes - uint32_t(page) * vpc::EMS_PAGE_SIZE);
}

int image_to_ems(uint16_t psp, const ResidentData& r)
{
    for (uint16_t page = 0; page < r.pages; ++page) {
        if (map_logical_page(uint16_t(r.handle), page) != vpc::EMS_OK) {
            release_ems(uint16_t(r.handle));
            return vpc::DOS_ERR_ACCESS_DENIED;
        }
        std::memcpy(vpc::far_pointer(r.page_frame, 0),
                    image_byte(psp, uint32_t(page) * vpc::EMS_PAGE_SIZE), page_bytes(r, page));
    }
    return 0;
}

int image_to_disk(uint16_t psp, ResidentData& r)
{
    for (uint32_t at = 0; at < r.image_bytes; at += DISK_PIECE) {
        uint16_t piece = uint16_t(std::min<uint32_t>(DISK_PIECE, r.image_bytes - at));
        uint16_t done = 0;
        if (vpc::dos_write(r.handle, image_byte(psp, at), piece, done) != 0 || done != piece) {
            discard_image(r);
            return vpc::DOS_ERR_ACCESS_DENIED;
        }
    }
    vpc::dos_close(r.handle);
    r.handle = -1; // reopened by name when the image comes back
    return 0;
}

bool ems_to_image(uint16_t psp, const ResidentData& r, uint32_t from, uint32_t to)
{
    for (uint32_t at = from; at < to;) {
        uint16_t page = uint16_t(at / vpc::EMS_PAGE_SIZE);
        uint16_t within = uint16_t(at % vpc::EMS_PAGE_SIZE);
        uint32_t length = std::min(to, uint32_t(page + 1) * vpc::EMS_PAGE_SIZE) - at;
        if (map_logical_page(uint16_t(r.handle), page) != vpc::EMS_OK)
            return false;
        std::memcpy(image_byte(psp, at), vpc::far_pointer(r.page_frame, within), length);
        at += length;
    }
    return true;
}

bool disk_to_image(uint16_t psp, const ResidentData& r, uint32_t from, uint32_t to)
{
    uint32_t position = 0;
    if (vpc::dos_seek(r.handle, int32_t(from), 0, position) != 0)
        return false;
    for (uint32_t at = from; at < to; at += DISK_PIECE) {
        uint16_t piece = uint16_t(std::min<uint32_t>(DISK_PIECE, to - at));
        uint16_t done = 0;
        if (vpc::dos_read(r.handle, image_byte(psp, at), piece, done) != 0 || done != piece)
            return false;
    }
    return true;
}

bool image_back(uint16_t psp, const ResidentData& r, uint32_t from, uint32_t to)
{
    return r.on_disk ? disk_to_image(psp, r, from, to) : ems_to_image(psp, r, from, to);
}

// ---- The resident code ----

// The door cannot be brought back: nothing is left to return to. The image is let go, so
// no swap file stays behind, and the program ends through DOS directly, since the C
// library's exit handlers were swapped out with the rest.
[[noreturn]] void resident_abort(const ResidentData& r)
{
    discard_image(r);
    uint16_t done = 0;
    vpc::dos_write(vpc::STDERR_HANDLE, r.message, uint16_t(std::strlen(r.message)), done);
    vpc::Regs regs;
    regs.ax = function(DOS_EXIT, SPAWN_ERROR_EXIT);
    vpc::int86(vpc::DOS_INTERRUPT, regs);
    std::abort(); // DOS never returns from AH=4Ch
}

// AH=4Ah cuts the door's block to the resident block. The door's own blocks further up go
// back to DOS with AH=49h, so the child finds the whole area free; their headers are part of
// the image and come back with it.
void release_area(uint16_t psp, const ResidentData& r)
{
    uint16_t size = r.resident_paragraphs;
    vpc::dos_resize(psp, size);
    for (uint16_t mcb = uint16_t(psp + r.program_paragraphs); mcb < psp + r.own_paragraphs;
         mcb = uint16_t(mcb + 1 + vpc::peek_word(mcb, MCB_SIZE)))
        if (vpc::peek_word(mcb, MCB_OWNER) == psp)
            vpc::dos_free(uint16_t(mcb + 1));
}

// The block grows over everything the door owned. A program the child left resident in the
// way makes that fail. What lies above the door's last block stays as the child left it.
bool regain_area(uint16_t psp, const ResidentData& r)
{
    uint16_t size = r.own_paragraphs;
    return vpc::dos_resize(psp, size) == 0;
}

// With the image back, the headers of the door's own blocks above its program block are
// back too, and the program block's header gets its old size again.
void restore_program_block(uint16_t psp, const ResidentData& r)
{
    if (r.own_paragraphs != r.program_paragraphs) {
        *vpc::far_pointer(uint16_t(psp - 1), 0) = MCB_MORE;
        vpc::poke_word(uint16_t(psp - 1), MCB_SIZE, r.program_paragraphs);
    }
}

bool reopen_swap_file(ResidentData& r)
{
    int handle = -1;
    if (vpc::dos_open(r.swap_name, vpc::OPEN_READ, handle) != 0)
        return false;
    r.handle = int16_t(handle);
    return true;
}

// Runs from the resident block with nothing but its data: the image above is the child's
// until it is read back. Returns the DOS error of the load and execute call.
int resident_exec(uint16_t psp)
{
    ResidentData& r = *resident_block(psp);
    uint16_t environment = uint16_t(psp + RESIDENT_ENVIRONMENT / PARAGRAPH);
    std::memmove(vpc::far_pointer(environment, 0), vpc::far_pointer(r.environment_source, 0),
                 r.environment_bytes);
    release_area(psp, r);
    int error = vpc::dos_exec(r.path, r.tail, environment);
    if (!regain_area(psp, r) || (r.on_disk && !reopen_swap_file(r)) ||
        !image_back(psp, r, RESIDENT_BYTES, r.image_bytes))
        resident_abort(r);
    restore_program_block(psp, r);
    return error;
}

// Back in the door: the head of the image comes back over the resident data, from a copy of
// it, and the image's copy is let go. An image that is not the one that went out (a swap
// file someone wrote to meanwhile, a bad disk) is never run.
void return_to_door(uint16_t psp)
{
    ResidentData r = *resident_block(psp);
    if (!image_back(psp, r, 0, std::min<uint32_t>(RESIDENT_BYTES, r.image_bytes)) ||
        image_check(psp, r.image_bytes) != r.image_check)
        resident_abort(r);
    discard_image(r);
}

ResidentData resident_data(const char* path, const uint8_t* tail, const uint8_t* envblock,
                           int envsize, const char* swapname, int handle)
{
    ResidentData r;
    r.on_disk = swapname[0] != 0;
    r.handle = int16_t(handle);
    r.page_frame = ems_page_frame;
    r.image_bytes = extent.image_bytes;
    r.image_check = image_check(vpc::door_psp(), extent.image_bytes);
    r.pages = uint16_t((extent.image_bytes + vpc::EMS_PAGE_SIZE - 1) / vpc::EMS_PAGE_SIZE);
    r.environment_source = vpc::pointer_segment(envblock);
    r.environment_bytes = uint16_t(envsize);
    r.resident_paragraphs = uint16_t((envsize + RESIDENT_SLACK) / PARAGRAPH);
    r.program_paragraphs = vpc::peek_word(uint16_t(vpc::door_psp() - 1), MCB_SIZE);
    r.own_paragraphs = extent.own_paragraphs;
    std::snprintf(r.path, sizeof r.path, "%s", path);
    std::memcpy(r.tail, tail, TAIL_SIZE);
    std::snprintf(r.swap_name, sizeof r.swap_name, "%s", swapname);
    std::memcpy(r.message, SPAWN_ERROR, sizeof SPAWN_ERROR);
    return r;
}

void neutralise_vectors(const VectorEntry* table, vpc::FarVector interrupt_return)
{
    for (const VectorEntry* e = table; e->kind != VECTOR_END; ++e)
        if (e->kind == VECTOR_NEUTRALISE)
            set_vector(e->number, uint16_t(interrupt_return >> 16),
                       uint16_t(interrupt_return & 0xFFFF));
        else if (e->kind == VECTOR_SET)
            set_vector(e->number, e->segment, e->offset);
}

// An interrupt handler of the door's that only returns.
void interrupt_return() {}

int exec_in_place(char* path, uint8_t* tail, uint8_t* envblock, const VectorEntry* vecttable)
{
    neutralise_vectors(vecttable, vpc::handler_address(interrupt_return));
    return vpc::dos_exec(path, tail, vpc::pointer_segment(envblock));
}

// ---- The steps of _doxspawn ----

int exec_child(char* path, uint8_t* tail, uint8_t* envblock, int envsize, int noswap, char* name,
               int handle)
{
    _savevects();
    int error = _xspawn(path, tail, envblock, _vecttable, noswap, envsize, name, handle);
    _setvect(snapshot);
    if (error == 0)
        return _getrc();
    _set_errno_from_dos(error);
    return -1;
}

int swap_and_exec(char* path, uint8_t* tail, uint8_t* envblock, int envsize, void* page_map)
{
    char name[SWAP_NAME_SIZE] = "";
    int handle = -1;
    int pages = int((extent.image_bytes + vpc::EMS_PAGE_SIZE - 1) / vpc::EMS_PAGE_SIZE);
    bool in_ems = page_map && _savemap(page_map) == 0 && _getems(pages, &handle) == 0;
    if (!in_ems && _swapfile(name, &handle) != 0)
        return -1;
    int result = exec_child(path, tail, envblock, envsize, FALSE, name, handle);
    if (in_ems && _restmap(page_map) != 0) {
        errno = EACCES;
        result = -1;
    }
    return result;
}

int measure_and_exec(char* path, uint8_t* tail, uint8_t* envblock, int envsize)
{
    void* page_map = nullptr;
    if (!_useems) {
        if (_emsstatus == EMS_NOT_EXAMINED)
            _emsstatus = int16_t(_chkems(vpc::EMS_DEVICE_NAME, &ems_map_size));
        if (_emsstatus == EMS_USABLE && !(page_map = vpc::farmalloc(ems_map_size))) {
            errno = ENOMEM;
            return -1;
        }
    }
    long swap_size = 0, area_size = 0;
    int result = -1;
    if (int error = _xsize(vpc::door_psp(), &swap_size, &area_size))
        _set_errno_from_dos(error);
    else
        result = swap_and_exec(path, tail, envblock, envsize, page_map);
    vpc::farfree(page_map);
    return result;
}

} // namespace

int _doxspawn(char* path, char** argv, char** envp)
{
    if (std::strlen(path) >= PATH_SIZE) {
        errno = ENOENT;
        return -1;
    }
    uint8_t tail[TAIL_SIZE] = {};
    uint8_t* envblock = nullptr;
    void* envalloc = nullptr;
    int envsize = _makeenv(argv, envp, tail, &envblock, &envalloc);
    if (envsize < 0)
        return -1;
    int result = _swap ? exec_child(path, tail, envblock, envsize, TRUE, nullptr, -1)
                       : measure_and_exec(path, tail, envblock, envsize);
    vpc::farfree(envalloc);
    return result;
}

// errno from a DOS error code, as the C library sets it.
void _set_errno_from_dos(int code)
{
    errno = DOS_ERRNO[fold_dos_error(code)];
}

int _makeenv(char** argv, char** envp, uint8_t* tail, uint8_t** envblock, void** envalloc)
{
    const char* own =
        reinterpret_cast<const char*>(vpc::far_pointer(vpc::environment_segment(), 0));
    long size = envp ? envp_size(envp) : list_size(own);
    if (size < 0 || size > long(ENVIRONMENT_LIMIT)) {
        errno = E2BIG;
        return -1;
    }
    void* block = vpc::farmalloc(size_t(size) + ENVIRONMENT_ALIGN_SLACK);
    if (!block) {
        errno = ENOMEM;
        return -1;
    }
    uint16_t misalignment = vpc::pointer_offset(block);
    uint8_t* aligned = static_cast<uint8_t*>(block) + (misalignment ? PARAGRAPH - misalignment : 0);
    if (envp)
        lay_out_envp(envp, aligned);
    else
        std::memcpy(aligned, own, size_t(size));
    if (!build_tail(argv, tail)) {
        vpc::farfree(block);
        errno = E2BIG;
        return -1;
    }
    *envblock = aligned;
    *envalloc = block;
    return int(size);
}

int _swapfile(char* name, int* handle)
{
    char* end = name;
    int error = vpc::DOS_ERR_PATH_NOT_FOUND;
    if (!_swappath) {
        char drive[] = {char('a' + _getdrv()), ':', 0};
        *name = 0;
        append(name, end, drive);
        if ((error = _swapdir(end, name, handle)) == 0)
            return 0;
    }
    for (const char* entry = _swappath; entry && *entry;) {
        size_t length = std::strcspn(entry, ";");
        if (length > 0 && entry_with_drive(entry, length, name, end) &&
            (error = _swapdir(end, name, handle)) == 0)
            return 0;
        entry += length + (entry[length] == ';' ? 1 : 0);
    }
    report_swap_failure(name, error);
    errno = EACCES;
    return 1;
}

int _swapdir(char* end, char* name, int* handle)
{
    int drive = std::tolower(uint8_t(name[0])) - 'a' + 1;
    if (end - name == 2) {
        char directory[DOS_DIRECTORY_SIZE] = {};
        if (_getcd(drive, directory) != 0 || !append(name, end, "\\") ||
            !append(name, end, directory))
            return vpc::DOS_ERR_PATH_NOT_FOUND;
    } else if (_accessmode(name, ACCESS_EXISTS) != 0) {
        return vpc::DOS_ERR_PATH_NOT_FOUND;
    }
    if (end[-1] != '\\' && end[-1] != '/' && !append(name, end, "\\"))
        return vpc::DOS_ERR_PATH_NOT_FOUND;
    bool root = end - name == 3;
    if (size_t(end - name) + 3 + SWAP_NUMBER_DIGITS + 1 > SWAP_NAME_SIZE)
        return vpc::DOS_ERR_PATH_NOT_FOUND;
    append(name, end, SWAP_STEM);
    if (!room_for_image(drive, root))
        return DOS_ERR_DISK_FULL;
    return create_numbered(end, name, handle);
}

void _savevects(void)
{
    VectorEntry* out = snapshot;
    for (const VectorEntry* e = _vecttable; e->kind != VECTOR_END; ++e) {
        if (e->kind == VECTOR_FREE)
            continue;
        out->number = e->number;
        out->kind = VECTOR_SET;
        _getvect(e->number, &out->segment, &out->offset);
        ++out;
    }
    *out = VectorEntry{0, VECTOR_END, 0, 0};
}

// The walk passes free blocks and the door's own; it stops at another program's block or after
// the last one. The swap size runs from the load image to the end of the door's last block.
int _xsize(unsigned psp, long* swap_size, long* area_size)
{
    uint16_t mcb = uint16_t(psp - 1);
    uint32_t own_end = psp, walk_end = 0;
    for (;;) {
        uint8_t kind = *vpc::far_pointer(mcb, 0);
        uint16_t owner = vpc::peek_word(mcb, MCB_OWNER);
        uint32_t next = uint32_t(mcb) + 1 + vpc::peek_word(mcb, MCB_SIZE);
        if ((kind != MCB_MORE && kind != MCB_LAST) || next >= SEGMENT_LIMIT)
            return vpc::DOS_ERR_ARENA_TRASHED;
        if (owner != FREE_OWNER && owner != psp) {
            walk_end = mcb;
            break;
        }
        if (owner == psp)
            own_end = next;
        if (kind == MCB_LAST) {
            walk_end = next;
            break;
        }
        mcb = uint16_t(next);
    }
    extent.own_paragraphs = uint16_t(own_end - psp);
    extent.area_paragraphs = uint16_t(walk_end - psp);
    extent.image_bytes = uint32_t(extent.own_paragraphs - vpc::PSP_PARAGRAPHS) * PARAGRAPH;
    *swap_size = long(extent.image_bytes);
    *area_size = long(extent.area_paragraphs) * PARAGRAPH;
    return 0;
}

// INT 67h AH=40h, 46h, 41h and AX=4E03h, after the device check.
int _chkems(const char* device, int* mapsize)
{
    vpc::Regs r;
    if (!ems_device_answers(device) || !ems_answers(function(EMS_GET_STATUS), r) ||
        !ems_answers(function(EMS_GET_VERSION), r) || r.al() < EMS_LEAST_VERSION ||
        !ems_answers(function(EMS_GET_PAGE_FRAME), r))
        return 1;
    ems_page_frame = r.bx;
    if (!ems_answers(function(EMS_PAGE_MAP, PAGE_MAP_SIZE), r))
        return 1;
    *mapsize = r.al();
    return 0;
}

int _xspawn(char* path, uint8_t* tail, uint8_t* envblock, VectorEntry* vecttable, int noswap,
            int envsize, char* swapname, int handle)
{
    if (noswap)
        return exec_in_place(path, tail, envblock, vecttable);
    uint16_t psp = vpc::door_psp();
    ResidentData r = resident_data(path, tail, envblock, envsize, swapname, handle);
    if (extent.area_paragraphs <= r.resident_paragraphs) {
        discard_image(r);
        return vpc::DOS_ERR_ARENA_TRASHED;
    }
    if (int error = r.on_disk ? image_to_disk(psp, r) : image_to_ems(psp, r))
        return error;
    neutralise_vectors(vecttable, (vpc::FarVector(psp) << 16) | RESIDENT_OFFSET);
    new (vpc::far_pointer(psp, RESIDENT_OFFSET)) ResidentData(r);
    int error = resident_exec(psp);
    return_to_door(psp);
    return error;
}

// INT 67h AX=4E00h
int _savemap(void* buf)
{
    vpc::Regs r;
    r.ax = function(EMS_PAGE_MAP, PAGE_MAP_SAVE);
    r.es = vpc::pointer_segment(buf);
    r.di = vpc::pointer_offset(buf);
    return ems_call(r) << 8;
}

// INT 67h AX=4E01h
int _restmap(void* buf)
{
    vpc::Regs r;
    r.ax = function(EMS_PAGE_MAP, PAGE_MAP_RESTORE);
    r.ds = vpc::pointer_segment(buf);
    r.si = vpc::pointer_offset(buf);
    return ems_call(r) << 8;
}

// INT 67h AH=43h
int _getems(int pages, int* handle)
{
    vpc::Regs r;
    r.ax = function(EMS_ALLOCATE_PAGES);
    r.bx = uint16_t(pages);
    int status = ems_call(r) << 8;
    *handle = r.dx;
    return status;
}

// INT 21h AH=36h
int _dskspace(int drive, unsigned long* cluster_bytes, unsigned* free_clusters)
{
    vpc::Regs r;
    r.ax = function(DOS_GET_FREE_SPACE);
    r.dx = uint16_t(drive);
    vpc::int86(vpc::DOS_INTERRUPT, r);
    if (r.ax == DOS_INVALID_DRIVE)
        return DOS_INVALID_DRIVE;
    *cluster_bytes = (unsigned long)r.ax * r.cx;
    *free_clusters = r.bx;
    return 0;
}

// INT 21h AH=5Bh from DOS 3 on, AH=3Ch before it.
int _create(const char* name, int* handle)
{
    return dos_major_version() >= 3 ? vpc::dos_create_new(name, 0, *handle)
                                    : vpc::dos_create(name, 0, *handle);
}

// INT 21h AH=47h
int _getcd(int drive, char* buf)
{
    return vpc::dos_current_directory(uint8_t(drive), buf);
}

// INT 21h AH=19h
int _getdrv(void)
{
    vpc::Regs r;
    r.ax = function(DOS_GET_DRIVE);
    vpc::int86(vpc::DOS_INTERRUPT, r);
    return r.al();
}

// INT 21h AH=0Eh, then AH=3Bh
int _setdrvcd(int drive, const char* path)
{
    vpc::Regs r;
    r.ax = function(DOS_SELECT_DRIVE);
    r.dx = uint16_t(drive);
    vpc::int86(vpc::DOS_INTERRUPT, r);
    return vpc::dos_change_directory(path);
}

// INT 21h AH=35h
void _getvect(int vector, uint16_t* segment, uint16_t* offset)
{
    vpc::Regs r;
    r.ax = function(DOS_GET_VECTOR, uint8_t(vector));
    vpc::int86(vpc::DOS_INTERRUPT, r);
    *segment = r.es;
    *offset = r.bx;
}

void _setvect(const VectorEntry* table)
{
    for (const VectorEntry* e = table; e->kind != VECTOR_END; ++e)
        if (e->kind == VECTOR_SET || e->kind == VECTOR_NEUTRALISE)
            set_vector(e->number, e->segment, e->offset);
}

// INT 21h AH=4Dh
int _getrc(void)
{
    vpc::Regs r;
    r.ax = function(DOS_RETURN_CODE);
    vpc::int86(vpc::DOS_INTERRUPT, r);
    return r.ax;
}
