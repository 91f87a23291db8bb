// The multitasker the machine pretends to run under, and giving the time slice away. Every
// release call waits on the host for input from the console or a line, for at most the rest of
// the current timer tick, so a door idling at a prompt costs next to nothing and still answers
// a key within one tick.

#include "vpc/mtask.h"

#include "vpc/bios_data.h"
#include "vpc/bios_video.h"
#include "vpc/boot.h"
#include "vpc/cpu.h"
#include "vpc/uart.h"

namespace vpc {

namespace {

constexpr uint16_t DESQVIEW_CX = 0x4445; // "DE"
constexpr uint16_t DESQVIEW_DX = 0x5351; // "SQ"
constexpr uint8_t WINDOWS_ENHANCED_VERSION = 3;
constexpr int TICK_MS = 55;

constexpr uint16_t DESQVIEW_RELEASE = 0x1000; // INT 15h
constexpr uint16_t WINDOWS_CHECK = 0x1600;    // INT 2Fh
constexpr uint16_t WINDOWS_RELEASE = 0x1680;  // INT 2Fh
constexpr uint8_t WINDOWS_ABSENT = 0x00;      // AL of the check without Windows
constexpr uint8_t WINDOWS_RELEASED = 0x00;    // AL after a release Windows honoured
constexpr uint8_t DESQVIEW_CHECK = 0x01;      // INT 21h AH=2Bh subfunctions
constexpr uint8_t DESQVIEW_GET_BUFFER = 0x02;
constexpr uint8_t DOS_REFUSES_DATE = 0xFF;

bool is(MultitaskerKind kind)
{
    return runs_under(kind);
}

} // namespace

// A program that gives its slice away while its output streams onto a fast line goes on at
// once; waiting a tick there would hold every line to a tick's worth of output.
void release_slice()
{
    video_present();
    the_host().wait_for_input(uart_output_flowing() ? 0 : TICK_MS);
    end_on_unheard_hang_up();
}

void dos_idle()
{
    release_slice();
}

// INT 15h AX=1000h: DESQview's "give up the time slice".
void system_service(Regs& r)
{
    if (r.ax == DESQVIEW_RELEASE)
        release_slice();
}

// INT 2Fh AX=1600h: Windows enhanced-mode check; AX=1680h: release the time slice.
void multiplex_service(Regs& r)
{
    if (r.ax == WINDOWS_CHECK) {
        r.set_al(is(MultitaskerKind::Windows) ? WINDOWS_ENHANCED_VERSION : WINDOWS_ABSENT);
    } else if (r.ax == WINDOWS_RELEASE) {
        release_slice();
        if (is(MultitaskerKind::Windows))
            r.set_al(WINDOWS_RELEASED);
    }
}

// INT 21h AH=2Bh: AL=01h is DESQview's installation check, AL=02h its video-buffer request,
// both disguised as a set-date call with an impossible date. Without DESQview, DOS refuses
// the date with AL=FFh.
void desqview_service(Regs& r)
{
    bool signed_call = r.cx == DESQVIEW_CX && r.dx == DESQVIEW_DX;
    if (!signed_call || !is(MultitaskerKind::DesqView)) {
        r.set_al(DOS_REFUSES_DATE);
        return;
    }
    if (r.al() == DESQVIEW_CHECK) {
        r.ax = DESQVIEW_VERSION;
    } else if (r.al() == DESQVIEW_GET_BUFFER) {
        r.bx = DESQVIEW_BUFFER_ANSWER;
        r.dx = DESQVIEW_SHADOW_SEGMENT;
        video_use_shadow();
    }
}

} // namespace vpc
