// The PC as a whole: its settings, the boot that wires the devices to the host, the exit-handler
// list and the end of the process. The machine is a single instance, as a PC is; the door
// reaches its pieces through the service headers, never through this class directly.
#pragma once

#include "vpc/host/host.h"

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vpc {

enum class UartModel { Ins8250, Ns16450, Ns16550A };
// DesqViewOnOs2: DESQview running inside an OS/2 DOS box, so both answer their checks.
enum class MultitaskerKind { None, DesqView, Windows, Os2, DesqViewOnOs2 };
bool runs_under(MultitaskerKind kind); // the machine's multitasker is, or includes, `kind`

// The machine's wiring, as a PC's BIOS setup holds it.
// Not a setting: what the machine tells a child about the memory it was given; a child that is
// itself a program of this machine sees it among its settings.
constexpr const char* CHILD_MEMORY_VARIABLE = "VPC_CHILD_MEMORY";

// VPC_CONSOLE=socket:PATH puts the console on a Unix socket at PATH for a client to attach to.
constexpr std::string_view CONSOLE_SOCKET_PREFIX = "socket:";

struct Settings {
    std::array<std::string, host::PORT_COUNT> lines;     // VPC_COM1..4, empty = unbound
    UartModel uart = UartModel::Ns16550A;                // VPC_UART
    bool pace_every_line = false;                        // VPC_PACING=rate
    bool fossil = true;                                  // VPC_FOSSIL
    unsigned ems_pages = 256;                            // VPC_EMS: pages[:version]
    uint8_t ems_version = 0x40;                          // VPC_EMS's version, BCD: 4.0
    MultitaskerKind multitasker = MultitaskerKind::None; // VPC_MULTITASKER
    std::string console;              // VPC_CONSOLE: tty, none, a device or socket:PATH
    std::string console_group;        // VPC_CONSOLE_GROUP: who else may attach to a socket console
    int video_mode = 3;               // VPC_VIDEO: 3 colour, 7 monochrome
    std::string child_log;            // VPC_CHILD_LOG: children's stderr
    std::vector<std::string> unknown; // VPC_ names that set nothing
};

// Reads the VPC_ variables out of NAME=value strings. On a setting that cannot be used, returns
// false with one line in `error` that names it. A VPC_ name that is no setting (a typing slip,
// or one from another version of the machine) is kept in `unknown`, to be warned of.
bool read_settings(const std::vector<std::string>& environment, Settings& settings,
                   std::string& error);

// Powers the PC on: memory, BIOS, DOS with `environment` as its environment, the devices.
void boot(std::unique_ptr<host::Host> host, const Settings& settings,
          const std::vector<std::string>& environment);
bool booted();
void power_off(); // for tests: forget the machine without ending the process

// A hang-up or an order to end that reached the process while no program has a port open (a
// local session) is heard by no one: the machine ends the program as a lost carrier would,
// through exit, so that its exit handlers write its files back.
void end_on_unheard_hang_up();

const Settings& settings();

// The C library's exit-handler list and exit, as DOS programs have them.
int atexit(void (*handler)());
[[noreturn]] void exit(int code);
void run_exit_handlers();  // what exit does before the process ends
void drop_exit_handlers(); // a program ended through DOS: its exit list never runs

} // namespace vpc
