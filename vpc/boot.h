// What the machine's boot calls in each piece of the virtual PC, and what the pieces share:
// the host, the device port map and the per-safe-point device polls. Not for the door.
#pragma once

#include "vpc/host/host.h"
#include "vpc/machine.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vpc {

host::Host& the_host();

// The PC comes up the first time a program touches it; every service entry calls this.
inline void power_on()
{
    if (!booted())
        the_host();
}

using PortRead = uint8_t (*)(uint16_t port);
using PortWrite = void (*)(uint16_t port, uint8_t value);
void map_ports(uint16_t first, uint16_t count, PortRead read, PortWrite write);
void add_device_poll(void (*poll)()); // run at every safe point, before interrupts are delivered

void cpu_boot();
void memory_boot(const std::vector<std::string>& environment);
void files_boot();
void ems_boot();
void keyboard_boot();
void video_boot(const Settings& settings);
void bios_data_boot();
void pic_boot();

} // namespace vpc
