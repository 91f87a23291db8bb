// The scripted host. Time moves only when the door waits (each wait is the tick it asked for)
// or when the test moves it, so every timing the door has can be tested exactly and fast.

#include "tests/support/scripted_host.h"

#include "vpc/bios_keys.h"
#include "vpc/host/system_log.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace testing_support {

namespace {

// 2026-12-22 10:00:00 UTC: a weekday morning, far from midnight.
constexpr int64_t START_MS = 1798279200000LL;

// US keyboard scan codes for the printable characters, in ASCII order from the blank.
constexpr uint8_t SCAN_CODES[95] = {
    0x39, 0x02, 0x28, 0x04, 0x05, 0x06, 0x08, 0x28, 0x0A, 0x0B, 0x09, 0x0D, 0x33, 0x0C, 0x34, 0x35,
    0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x27, 0x27, 0x33, 0x0D, 0x34, 0x35,
    0x03, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x07, 0x0C,
    0x29, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x29};

} // namespace

ScriptedHost::ScriptedHost() : now_ms_(START_MS) {}

void ScriptedHost::type_text(const std::string& text)
{
    // Keys are BIOS words, scan code high and character low: 'a' is 97, entry 65 of the table is
    // 0x1E, so the key is 0x1E61. Characters outside the table and the cases below keep a scan
    // code of 0. Unsigned, because a negative char would spill into the high byte.
    for (unsigned char c : text) {
        uint16_t key = c;
        if (c == 0)
            key = vpc::keys::CTRL_2;
        else if (c == '\r')
            key = vpc::keys::ENTER;
        else if (c == 27)
            key = vpc::keys::ESC;
        else if (c == 8)
            key = vpc::keys::BACKSPACE;
        else if (c >= 32 && c < 127)
            key = uint16_t(SCAN_CODES[c - 32] << 8 | c);
        type_key(key);
    }
}

void ScriptedHost::write_log(vpc::host::LogSeverity severity, std::string_view text)
{
    log_lines.push_back(std::string(vpc::host::log_severity_name(severity)) + ": " +
                        std::string(text));
}

void ScriptedHost::caller_sends(int port, const std::string& bytes)
{
    // The bytes are there for the door at once, whatever the line's rate. `port` is used as an
    // index unchecked, here and in the line functions, so it must be below PORT_COUNT.
    for (unsigned char c : bytes)
        far_ends_[port].to_door.push_back(c);
}

void ScriptedHost::console_present(const vpc::host::ScreenImage& image)
{
    // Copied, so a test can still look at the screen after the image has changed. 4000 bytes are
    // 80 columns by 25 rows at two bytes a cell.
    std::memcpy(screen.data(), image.cells, screen.size());
    ++presents;
}

std::optional<uint16_t> ScriptedHost::console_key()
{
    if (keys_.empty())
        return std::nullopt;
    uint16_t key = keys_.front();
    keys_.pop_front();
    return key;
}

bool ScriptedHost::line_bound(int port)
{
    return far_ends_[port].bound;
}

bool ScriptedHost::line_open(int port, const std::string& form, std::string& error)
{
    FarEnd& end = far_ends_[port];
    // A failed opening changes nothing at the far end. When the port is both bound and refused,
    // the reason given is the bound line.
    if (end.bound || !end.refusal.empty()) {
        error = end.bound ? "the port has a line already" : end.refusal;
        return false;
    }
    end.bound = true;
    end.opened_as = form;
    return true;
}

size_t ScriptedHost::line_read(int port, uint8_t* buffer, size_t size)
{
    line_use_after_shutdown += shut_down;
    FarEnd& end = far_ends_[port];
    size_t n = 0;
    while (n < size && !end.to_door.empty() && end.carrier) {
        buffer[n++] = end.to_door.front();
        end.to_door.pop_front();
    }
    return n;
}

size_t ScriptedHost::line_write(int port, const uint8_t* data, size_t size)
{
    line_use_after_shutdown += shut_down;
    if (!far_ends_[port].taking)
        return 0;
    far_ends_[port].received.append(reinterpret_cast<const char*>(data), size);
    return size;
}

bool ScriptedHost::line_carrier(int port)
{
    return far_ends_[port].carrier;
}

void ScriptedHost::line_set_dtr(int port, bool on)
{
    FarEnd& end = far_ends_[port];
    // Only a change from on to off counts. DTR starts on, so off, off, on, off makes two drops.
    if (end.dtr && !on)
        ++end.dtr_drops;
    end.dtr = on;
}

void ScriptedHost::line_set_rate(int port, uint32_t bps)
{
    far_ends_[port].rate = bps;
}

void ScriptedHost::wait_for_input(int timeout_ms)
{
    ++waits;
    // The full timeout passes even when a key or byte is already queued. The count and the clock
    // move first, so `on_wait` sees this wait included in both, and it may throw to break out of
    // the door.
    now_ms_ += timeout_ms;
    if (on_wait)
        on_wait();
}

vpc::host::ChildResult ScriptedHost::run_child(const vpc::host::ChildRequest& request)
{
    children.push_back(request);
    ChildScript script;
    if (!child_scripts.empty()) {
        script = child_scripts.front();
        child_scripts.pop_front();
    }
    if (script.fails_to_start)
        return {false, script.start_error, 0, 0, false};
    now_ms_ += script.duration_ms;
    if (script.while_running)
        script.while_running();
    return {true, 0, script.exit_code, 0, script.overran};
}

void ScriptedHost::end_process(int code)
{
    // Must not return to the door, and a real exit would take the test program with it; the
    // exception unwinds to the test instead.
    throw ProcessEnded{code};
}

std::FILE* ScriptedHost::create_private_file(const std::string& path)
{
    if (on_new_file)
        on_new_file();
    switch (new_files) {
    case NewFiles::refused:
        errno = EACCES;
        return nullptr;
    case NewFiles::on_full_disk:
        return std::fopen("/dev/full", "r+b");
    case NewFiles::made:
    case NewFiles::without_old_access:
        break;
    }
    return Host::create_private_file(path);
}

// The owner is refused first, as a user who does not own the old file finds.
bool ScriptedHost::take_file_access(const std::string& path, const std::string& model)
{
    if (new_files == NewFiles::without_old_access) {
        errno = EPERM;
        return false;
    }
    return Host::take_file_access(path, model);
}

bool ScriptedHost::disk_space(const std::string& path, uintmax_t& capacity, uintmax_t& available)
{
    if (!Host::disk_space(path, capacity, available))
        return false;
    if (room_left)
        available = std::min(*room_left, capacity);
    return true;
}

} // namespace testing_support
