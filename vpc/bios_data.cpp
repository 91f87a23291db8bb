// The BIOS data area's serial port table and timer count. The serial ports come up with the
// BIOS: a UART at the standard address of every port that has a host line behind it, listed
// in the table as POST finds it, and the FOSSIL driver for them when the machine loads one.
// The count is worked out from the host clock's local time of day whenever it is read, as the
// timer interrupt would have left it.

#include "vpc/bios_data.h"

#include "vpc/boot.h"
#include "vpc/dos_memory.h"
#include "vpc/fossil.h"
#include "vpc/uart.h"

#include <array>

namespace vpc {

namespace {

constexpr int64_t MS_PER_DAY = 86400000;

uint32_t last_ticks = 0;
std::array<std::string, host::PORT_COUNT> line_forms;

void list_serial_ports()
{
    for (int port = 0; port < host::PORT_COUNT; ++port)
        poke_word(BIOS_DATA_SEGMENT, BIOS_COM_TABLE + 2 * port,
                  uart_present(port) ? COM_BASE[port] : 0);
}

void serial_ports_boot()
{
    for (int port = 0; port < host::PORT_COUNT; ++port)
        line_forms[port] = settings().lines[port];
    uart_boot(settings().uart, settings().pace_every_line);
    list_serial_ports();
    fossil_boot(settings().fossil);
}

} // namespace

bool serial_attach_descriptor(int port, int descriptor, bool telnet, std::string& error)
{
    power_on();
    if (port < 0 || port >= host::PORT_COUNT || uart_present(port)) {
        error = "the port has a line already";
        return false;
    }
    if (descriptor < 0) {
        error = "no descriptor is named";
        return false;
    }
    std::string form = std::string(telnet ? "telnet:" : "") + "fd:" + std::to_string(descriptor);
    if (!the_host().line_open(port, form, error))
        return false;
    uart_attach(port);
    list_serial_ports();
    line_forms[port] = form;
    return true;
}

std::string serial_line_form(int port)
{
    return port >= 0 && port < host::PORT_COUNT ? line_forms[port] : std::string();
}

void bios_data_boot()
{
    serial_ports_boot();
    last_ticks = 0;
    bios_ticks();
    *far_pointer(BIOS_DATA_SEGMENT, BIOS_MIDNIGHT) = 0;
}

int64_t calendar_seconds()
{
    power_on();
    return the_host().now_ms() / 1000;
}

int64_t local_seconds(int64_t calendar)
{
    return calendar + the_host().utc_offset_seconds(calendar);
}

uint32_t bios_ticks()
{
    power_on();
    int64_t now = the_host().now_ms();
    int64_t local_ms = now + int64_t(the_host().utc_offset_seconds(now / 1000)) * 1000;
    int64_t of_day = ((local_ms % MS_PER_DAY) + MS_PER_DAY) % MS_PER_DAY;
    uint32_t ticks = uint32_t(of_day * TICKS_PER_DAY / MS_PER_DAY);
    if (ticks < last_ticks)
        *far_pointer(BIOS_DATA_SEGMENT, BIOS_MIDNIGHT) = 1;
    last_ticks = ticks;
    uint8_t* p = far_pointer(BIOS_DATA_SEGMENT, BIOS_TIMER);
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(ticks >> (8 * i));
    return ticks;
}

} // namespace vpc
