// Boot, settings and the end of the program. Boot wires the pieces in the order a PC comes up:
// processor and vector table, memory with DOS's chain and the door's blocks, the BIOS data area,
// the interrupt controllers, DOS's files, the keyboard and the display.

#include "vpc/machine.h"

#include "vpc/boot.h"
#include "vpc/dos_paths.h"
#include "vpc/fossil.h"
#include "vpc/host/posix_host.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace vpc {

namespace {

constexpr int EXIT_HANDLER_MAX = 32; // as many as a DOS C library keeps
constexpr int EXIT_CARRIER_LOST = 1; // the errorlevel a BBS reads as its caller gone

std::unique_ptr<host::Host> installed_host;
Settings machine_settings;
std::vector<void (*)()> exit_handlers;
bool running_exit_handlers = false;
bool lines_given_back = false;
int code_under_way = -1;

bool read_choice(const std::string& value, const std::map<std::string, int>& choices, int& out)
{
    auto it = choices.find(value);
    if (it == choices.end())
        return false;
    out = it->second;
    return true;
}

bool all_digits(const std::string& s, size_t max_length)
{
    return !s.empty() && s.size() <= max_length &&
           s.find_first_not_of("0123456789") == std::string::npos;
}

// VPC_EMS=pages or pages:major.minor, e.g. 64:3.0 for a manager too old to swap to.
bool read_ems(const std::string& value, Settings& s)
{
    std::string pages = value.substr(0, value.find(':'));
    if (!all_digits(pages, 4))
        return false;
    std::from_chars(pages.data(), pages.data() + pages.size(), s.ems_pages);
    if (pages.size() < value.size()) {
        std::string version = value.substr(pages.size() + 1);
        if (version.size() != 3 || version[1] != '.' || version[0] < '1' || version[0] > '9' ||
            !all_digits(version.substr(2), 1))
            return false;
        s.ems_version = uint8_t(((version[0] - '0') << 4) | (version[2] - '0'));
    }
    return s.ems_pages <= 2048; // LIM 3.2 and 4.0 managers address at most 32 MiB
}

// A path or a name with something in it and no control character.
bool printable_name(const std::string& value)
{
    return !value.empty() && std::none_of(
                                 value.begin(), value.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < ' '; });
}

// On a value that cannot be used, `why` may say what is wrong with it.
bool read_setting(const std::string& name, const std::string& value, Settings& s, std::string& why)
{
    int choice = 0;
    if (name.size() == 8 && name.rfind("VPC_COM", 0) == 0 && name[7] >= '1' && name[7] <= '4') {
        s.lines[name[7] - '1'] = value;
        host::LineForm form;
        return value.empty() || host::parse_line_form(value, form, why);
    }
    if (name == "VPC_UART") {
        bool ok =
            read_choice(value, {{"16550", 0}, {"16550A", 0}, {"16450", 1}, {"8250", 2}}, choice);
        const UartModel models[] = {UartModel::Ns16550A, UartModel::Ns16450, UartModel::Ins8250};
        s.uart = models[choice];
        return ok;
    }
    if (name == "VPC_PACING") {
        bool ok = read_choice(value, {{"host", 0}, {"rate", 1}}, choice);
        s.pace_every_line = choice == 1;
        return ok;
    }
    if (name == "VPC_FOSSIL") {
        bool ok = read_choice(value, {{"0", 0}, {"1", 1}}, choice);
        s.fossil = choice == 1;
        return ok;
    }
    if (name == "VPC_EMS")
        return read_ems(value, s);
    if (name == "VPC_MULTITASKER") {
        bool ok = read_choice(
            value, {{"none", 0}, {"desqview", 1}, {"windows", 2}, {"os2", 3}, {"os2+desqview", 4}},
            choice);
        s.multitasker = MultitaskerKind(choice);
        return ok;
    }
    if (name == "VPC_CONSOLE") {
        s.console = value;
        return value == "tty" || value == "none" || (!value.empty() && value[0] == '/') ||
               (value.rfind(CONSOLE_SOCKET_PREFIX, 0) == 0 &&
                printable_name(value.substr(CONSOLE_SOCKET_PREFIX.size())));
    }
    if (name == "VPC_CONSOLE_GROUP") {
        s.console_group = value;
        return printable_name(value);
    }
    if (name == "VPC_CHILD_LOG") {
        s.child_log = value;
        return printable_name(value);
    }
    if (name == "VPC_LOG")
        return host::parse_log_form(value, s.log, why);
    if (name == "VPC_VIDEO") {
        bool ok = read_choice(value, {{"3", 3}, {"7", 7}}, choice);
        s.video_mode = ok ? choice : 3;
        return ok;
    }
    if (name != CHILD_MEMORY_VARIABLE)
        s.unknown.push_back(name);
    return true;
}

// A value as it can be shown in one line of a message.
std::string printable(std::string text)
{
    for (char& c : text)
        if (static_cast<unsigned char>(c) < ' ' || c == '\x7f')
            c = '?';
    return text;
}

// What the serial ports still hold goes out, as the hardware would have sent it after the
// program; then the lines and the terminal are given back. Once only: a line given back is the
// BBS's again, blocking perhaps, and a caller who stopped reading must not hold the door there.
void give_back_the_machine()
{
    if (lines_given_back)
        return;
    lines_given_back = true;
    serial_finish_sending();
    the_host().shutdown();
}

// A program that returns from main ends through the C library's exit: the door's exit
// handlers run first, with the console still up, then the machine is given back.
void at_process_exit(int status)
{
    code_under_way = status;
    run_exit_handlers();
    give_back_the_machine();
}

// What the sysop should know of the machine's wiring goes to standard error and to the log.
void note_at_boot(host::Host& host, const std::string& line)
{
    host.write_stderr(line);
    host.write_log(host::LogSeverity::Warning, line.substr(0, line.find('\n')));
}

bool boot_from_process_environment(std::string& error)
{
    std::vector<std::string> environment = host::process_environment();
    Settings settings;
    if (!read_settings(environment, settings, error))
        return false;
    std::unique_ptr<host::Host> host = host::make_posix_host(settings, error);
    if (!host)
        return false;
    std::string missing_helper;
    std::vector<std::string> dos = host::dos_environment(environment, &missing_helper);
    if (!missing_helper.empty())
        note_at_boot(*host, missing_helper);
    for (const std::string& name : settings.unknown)
        note_at_boot(*host, "vpc: " + printable(name) +
                                " is not a setting of the virtual PC and is ignored\n");
    boot(std::move(host), settings, dos);
    host::at_process_end(at_process_exit);
    return true;
}

} // namespace

bool read_settings(const std::vector<std::string>& environment, Settings& settings,
                   std::string& error)
{
    settings = Settings{};
    for (const std::string& variable : environment) {
        size_t equals = variable.find('=');
        if (variable.rfind("VPC_", 0) != 0 || equals == std::string::npos)
            continue;
        std::string name = variable.substr(0, equals), value = variable.substr(equals + 1);
        std::string why;
        if (!read_setting(name, value, settings, why)) {
            error = "vpc: " + printable(name) + "=" + printable(value) + " cannot be used (" +
                    (why.empty() ? "see the settings in ombrel13(1)" : why) + ")";
            return false;
        }
    }
    return true;
}

void boot(std::unique_ptr<host::Host> host, const Settings& settings,
          const std::vector<std::string>& environment)
{
    installed_host = std::move(host);
    machine_settings = settings;
    exit_handlers.clear();
    running_exit_handlers = false;
    lines_given_back = false;
    code_under_way = -1;
    files_boot(); // the drives first: the environment names deep directories by their joins
    memory_boot(join_deep_directories(environment));
    cpu_boot();
    bios_data_boot();
    pic_boot();
    ems_boot();
    keyboard_boot();
    video_boot(settings);
}

bool booted()
{
    return installed_host != nullptr;
}

void power_off()
{
    exit_handlers.clear();
    installed_host.reset();
}

void end_on_unheard_hang_up()
{
    if (!running_exit_handlers && !serial_port_open() && the_host().hung_up())
        exit(EXIT_CARRIER_LOST);
}

const Settings& settings()
{
    return machine_settings;
}

bool runs_under(MultitaskerKind kind)
{
    MultitaskerKind running = machine_settings.multitasker;
    if (running == MultitaskerKind::DesqViewOnOs2)
        return kind == MultitaskerKind::DesqView || kind == MultitaskerKind::Os2;
    return running == kind;
}

// The PC comes up the first time the program touches it. A setting that cannot be used stops
// the program here, before it has read or written any file.
host::Host& the_host()
{
    if (!installed_host) {
        std::string error;
        if (!boot_from_process_environment(error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            host::log_failed_start(host::process_environment(),
                                   "the door did not start: " + error.substr(error.find(' ') + 1) +
                                       "; correct it where the BBS starts the door");
            std::_Exit(255);
        }
    }
    return *installed_host;
}

int atexit(void (*handler)())
{
    if (exit_handlers.size() >= EXIT_HANDLER_MAX)
        return -1;
    exit_handlers.push_back(handler);
    return 0;
}

// Handlers run last-registered first; a handler that calls exit does not start them again.
void run_exit_handlers()
{
    if (running_exit_handlers)
        return;
    running_exit_handlers = true;
    while (!exit_handlers.empty()) {
        void (*handler)() = exit_handlers.back();
        exit_handlers.pop_back();
        handler();
    }
    running_exit_handlers = false;
}

void drop_exit_handlers()
{
    exit_handlers.clear();
}

int exit_code_under_way()
{
    return code_under_way;
}

void exit(int code)
{
    code_under_way = code;
    run_exit_handlers();
    give_back_the_machine();
    the_host().end_process(code);
    std::abort(); // a host that failed to end the process
}

} // namespace vpc
