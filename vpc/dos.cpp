// INT 21h for the services that take and give only register values; each case hands over to
// the function of the file that owns the service. Services that take a path or a buffer are
// called directly through dos_files.h and dos_exec.h.

#include "vpc/boot.h"
#include "vpc/cpu.h"
#include "vpc/dos_exec.h"
#include "vpc/dos_files.h"
#include "vpc/dos_memory.h"
#include "vpc/machine.h"
#include "vpc/mtask.h"

#include <cstdlib>

namespace vpc {

namespace {

constexpr uint8_t DOS_MAJOR = 6, DOS_MINOR = 22;
constexpr uint8_t OS2_MAJOR = 20, OS2_MINOR = 30; // OS/2 2.3 reports its DOS box as 20.30
constexpr uint8_t BELL = 7;
constexpr uint16_t INVALID_DRIVE_ANSWER = 0xFFFF;
constexpr uint8_t OUTPUT_READY = 0xFF;

void answer(Regs& r, int error)
{
    r.carry = error != 0;
    if (error)
        r.ax = uint16_t(error);
}

void character_output(Regs& r)
{
    uint8_t c = r.dx & 0xFF;
    if (c == BELL)
        the_host().console_bell();
    else
        the_host().write_stdout(std::string_view(reinterpret_cast<const char*>(&c), 1));
}

void version(Regs& r)
{
    bool os2 = runs_under(MultitaskerKind::Os2);
    r.set_al(os2 ? OS2_MAJOR : DOS_MAJOR);
    r.set_ah(os2 ? OS2_MINOR : DOS_MINOR);
    r.bx = 0xFF00; // OEM: Microsoft
    r.cx = 0;
}

void allocate(Regs& r)
{
    uint16_t paragraphs = r.bx, segment = 0;
    int error = dos_allocate(paragraphs, segment);
    answer(r, error);
    if (error)
        r.bx = paragraphs;
    else
        r.ax = segment;
}

void resize(Regs& r)
{
    uint16_t paragraphs = r.bx;
    int error = dos_resize(r.es, paragraphs);
    answer(r, error);
    if (error)
        r.bx = paragraphs;
}

void disk_space(Regs& r)
{
    DiskSpace space;
    if (dos_disk_space(r.dx & 0xFF, space) != 0) {
        r.ax = INVALID_DRIVE_ANSWER;
        return;
    }
    r.ax = space.sectors_per_cluster;
    r.bx = space.free_clusters;
    r.cx = space.bytes_per_sector;
    r.dx = space.total_clusters;
}

void device_information(Regs& r)
{
    uint16_t information = 0;
    int error = dos_device_information(r.bx, information);
    answer(r, error);
    if (!error)
        r.dx = information;
}

void output_status(Regs& r)
{
    bool ready = false;
    int error = dos_output_ready(r.bx, ready);
    answer(r, error);
    if (!error)
        r.set_al(ready ? OUTPUT_READY : 0);
}

// AH=44h: the IOCTL calls programs make to tell devices from files.
void ioctl(Regs& r)
{
    switch (r.al()) {
    case 0x00:
        device_information(r);
        break;
    case 0x07:
        output_status(r);
        break;
    default:
        answer(r, DOS_ERR_INVALID_FUNCTION);
        break;
    }
}

// AH=4Ch ends the program with the code in AL; the C library's exit list is not DOS's and
// does not run, not even when the process itself then ends through the C library.
[[noreturn]] void terminate(const Regs& r)
{
    drop_exit_handlers();
    the_host().end_process(r.al());
    std::abort(); // a host that failed to end the process
}

void get_vector(Regs& r)
{
    FarVector v = read_vector(r.al());
    r.es = v >> 16;
    r.bx = v & 0xFFFF;
}

} // namespace

void dos_service(Regs& r)
{
    switch (r.ah()) {
    case 0x02:
        character_output(r);
        break;
    case 0x0E:
        dos_select_drive(r.dx & 0xFF);
        r.set_al(26);
        break;
    case 0x19:
        r.set_al(dos_current_drive());
        break;
    case 0x25:
        write_vector(r.al(), (uint32_t(r.ds) << 16) | r.dx);
        break;
    case 0x2B:
        desqview_service(r);
        break;
    case 0x30:
        version(r);
        break;
    case 0x31:
        answer(r, dos_keep_resident(r.dx));
        break;
    case 0x35:
        get_vector(r);
        break;
    case 0x36:
        disk_space(r);
        break;
    case 0x3E:
        answer(r, dos_close(r.bx));
        break;
    case 0x48:
        allocate(r);
        break;
    case 0x49:
        answer(r, dos_free(r.es));
        break;
    case 0x4A:
        resize(r);
        break;
    case 0x44:
        ioctl(r);
        break;
    case 0x4C:
        terminate(r);
    case 0x4D:
        r.ax = dos_return_code();
        break;
    case 0x62:
        r.bx = current_psp();
        break;
    default:
        answer(r, DOS_ERR_INVALID_FUNCTION);
        break;
    }
}

} // namespace vpc
