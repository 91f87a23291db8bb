// The door test fixture.

#include "tests/support/door_test.h"

#include "tests/support/files.h"

#include "door/internal.h"
#include "vpc/bios_video.h"
#include "vpc/dos_memory.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace testing_support {

// Runs the door inside the test process, on a scripted machine and in a temporary directory. The
// door keeps its state in globals, so SetUp and reload put them back to their starting values
// through load_door_afresh. prepare_door boots a machine if there is none and fills od_control,
// and start_door then calls od_init. The screen functions read the machine's video memory, so they
// need a booted machine.
void DoorTest::SetUp()
{
    previous_directory = std::filesystem::current_path();
    directory = make_temporary_directory("lintel-test");
    ASSERT_FALSE(directory.empty());
    std::filesystem::current_path(directory);
    load_door_afresh();
}

void DoorTest::TearDown()
{
    vpc::power_off();
    // Leaving the directory first keeps the process from standing in a deleted one. The error code
    // stops a failed removal from throwing.
    std::filesystem::current_path(previous_directory);
    std::error_code ec;
    std::filesystem::remove_all(directory, ec);
}

ScriptedHost& DoorTest::boot(const std::vector<std::string>& environment,
                             const vpc::Settings& settings)
{
    auto scripted = std::make_unique<ScriptedHost>();
    // The plain pointer is taken before ownership moves to the machine, and it still points at the
    // same object afterwards.
    host = scripted.get();
    for (int port = 0; port < vpc::host::PORT_COUNT; ++port) {
        host->far_end(port).bound = !settings.lines[port].empty();
        host->far_end(port).wire = settings.lines[port] != NO_WIRE_LINE;
    }
    vpc::boot(std::move(scripted), settings, environment);
    return *host;
}

void DoorTest::reload()
{
    vpc::power_off();
    // prepare_door boots only when host is null, so clearing it lets the next start get a new
    // machine. Files in the test's directory stay for the second run.
    host = nullptr;
    load_door_afresh();
}

namespace {

// The interrupt table as the program image holds it before any child ran.
const std::vector<VectorEntry> loaded_vecttable(std::begin(_vecttable), std::end(_vecttable));

// Not all of these start at zero: _forced_port is -1, while _preset and _forced_bps are 1.
void load_startup_globals()
{
    od_control = od_control_type{};
    inited = 0;
    _preset = 1;
    _forced_bps = 1;
    _forced_port = -1;
    _multitasker = 0;
    door_start = 0;
    for (char*& line : storestr)
        line = nullptr;
    _in_buf_size = 0;
    input_buffer = nullptr;
    input_remote = nullptr;
    start_remaining = 0;
    _file_bps = 0;
    next_statup = next_minute = last_activity = 0;
    last_status = 0;
    current_status_function = nullptr;
}

void load_session_globals()
{
    ipath[0] = exitpath[0] = 0;
    doorsys_lock = 0;
    is_sysop = is_cosys = 0;
    exitinfo = ext_exitinfo = ra2exitinfo = nullptr;
    _preorexit = 0;
    kernal_active = FALSE;
    last_inactivity_setting = 0;
    warned = _force_update = _doing_cs_hook = is_shell = FALSE;
    _sfunc_pending = sysop_key = _exitreason = 0;
    _last_kernel = 0;
    b_head = b_tail = 0;
    _yet = FALSE;
    colour_check_char = 0;
    colour_end_pos = nullptr;
    // Zero would mean the main view, so the state without a view has its own value.
    status_line = NO_STATUS_LINE;
}

void load_device_globals()
{
    rx_queue = tx_queue = nullptr;
    rx_queue_size = rx_in = rx_out = rx_chars = 0;
    tx_queue_size = tx_in = tx_out = tx_chars = 0;
    uart_data = uart_ier = uart_iir = uart_lcr = uart_mcr = uart_lsr = uart_msr = 0;
    old_ier = old_mcr = 0;
    intnum = 0;
    old_vector = 0;
    i8259mask_reg = i8259eoi_reg = i8259master_eoi_reg = 0;
    i8259bit = old_i8259_mask = fifo_control = using_fifo = 0;
    phys_buffer = nullptr;
    phys_seg = 0;
    phys_page = 0;
    phys_winleft = phys_wintop = 0;
    // The window's edges count from 0 and include the last column and row, so this is the whole
    // screen.
    phys_winright = SCREEN_WIDTH - 1;
    phys_winbottom = SCREEN_HEIGHT - 1;
    phys_curx = phys_cury = 0;
    phys_attrib = 7;
    phys_scroll = 1;
    phys_curon = 0;
    _swap = _useems = 0;
    _swappath = nullptr;
    _emsstatus = EMS_NOT_EXAMINED;
    _swapseq = 1;
    // The copy was made from the whole table, so it fits exactly and undoes changes to any entry.
    std::copy(loaded_vecttable.begin(), loaded_vecttable.end(), _vecttable);
}

} // namespace

// A door global missing from these three groups would carry its value from one test into the next,
// so a new one belongs in one of them.
void load_door_afresh()
{
    load_startup_globals();
    load_session_globals();
    load_device_globals();
}

DoorOptions local_door()
{
    return DoorOptions{};
}

DoorOptions remote_caller(uint32_t bps, bool ansi)
{
    DoorOptions options;
    options.forced_local = false;
    options.bps = bps;
    options.ansi = ansi;
    return options;
}

void DoorTest::prepare_door(const DoorOptions& options)
{
    // A test may boot its own machine first. The line, fossil and environment in `options` then
    // have no effect.
    if (!host) {
        vpc::Settings settings;
        // A negative port turned into size_t would index far outside the lines.
        if (options.port >= 0 && !options.forced_local)
            settings.lines[size_t(options.port)] = options.line;
        settings.fossil = options.fossil;
        boot(options.environment, settings);
    }
    if (options.forced_local) {
        od_control.od_force_local = 1;
    } else {
        // The caller's details go straight into od_control, so they must be there before od_init.
        // Fields not named here, such as user_name, keep what the test set earlier.
        od_control.od_info_type = INFO_FROM_PROGRAM;
        od_control.port = options.port;
        od_control.baud = options.bps;
        od_control.user_ansi = options.ansi;
        od_control.user_avatar = options.avatar;
        od_control.user_rip = options.rip;
        od_control.user_attribute = options.attribute;
        od_control.user_timelimit = options.time_limit;
        od_control.od_maxtime = options.max_time;
    }
}

void DoorTest::start_door(const DoorOptions& options)
{
    prepare_door(options);
    od_init();
}

int DoorTest::run_until_exit(const std::function<void()>& body)
{
    // The end of the program arrives as an exception, which lets the test go on after it. A body
    // that returns normally gives -1, and other exceptions pass through.
    try {
        body();
    } catch (const ProcessEnded& ended) {
        return ended.code;
    }
    return -1;
}

void DoorTest::write_file(const std::string& name, const std::string& content)
{
    std::ofstream out(directory / name, std::ios::binary);
    out << content;
}

std::string DoorTest::read_file(const std::string& name) const
{
    // Unqualified, the name would find this member function instead of the one in the namespace.
    return testing_support::read_file(directory / name);
}

bool DoorTest::file_exists(const std::string& name) const
{
    return std::filesystem::exists(directory / name);
}

// Reads video memory directly, so the row is what the door wrote even between presents.
std::string screen_row(const ScriptedHost&, int row)
{
    // Each cell is two bytes, character then attribute, and rows count from 1. With 80 columns,
    // row 24 starts at byte 23 * 80 * 2 = 3680.
    const uint8_t* cells = vpc::far_pointer(vpc::COLOUR_TEXT_SEGMENT, 0);
    std::string text;
    for (int column = 0; column < vpc::SCREEN_COLUMNS; ++column)
        text += char(cells[((row - 1) * vpc::SCREEN_COLUMNS + column) * 2]);
    return text;
}

uint8_t screen_attribute(const ScriptedHost&, int column, int row)
{
    const uint8_t* cells = vpc::far_pointer(vpc::COLOUR_TEXT_SEGMENT, 0);
    // The added 1 picks the attribute byte: column 80 of row 25 is (24 * 80 + 79) * 2 + 1 = 3999.
    return cells[((row - 1) * vpc::SCREEN_COLUMNS + (column - 1)) * 2 + 1];
}

} // namespace testing_support
