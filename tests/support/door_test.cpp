// The door test fixture.

#include "tests/support/door_test.h"

#include "door/internal.h"
#include "vpc/bios_video.h"
#include "vpc/dos_memory.h"

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace testing_support {

void DoorTest::SetUp()
{
    previous_directory = std::filesystem::current_path();
    char pattern[] = "/tmp/lintel-test-XXXXXX";
    directory = mkdtemp(pattern);
    std::filesystem::current_path(directory);
}

void DoorTest::TearDown()
{
    vpc::power_off();
    std::filesystem::current_path(previous_directory);
    std::error_code ec;
    std::filesystem::remove_all(directory, ec);
}

ScriptedHost& DoorTest::boot(const std::vector<std::string>& environment,
                             const vpc::Settings& settings)
{
    auto scripted = std::make_unique<ScriptedHost>();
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
    host = nullptr;
    load_door_afresh();
}

void load_door_afresh()
{
    od_control = od_control_type{};
    inited = 0;
    _preset = 1;
    input_buffer = nullptr;
    input_remote = nullptr;
    kernal_active = FALSE; // a session ended from inside a pass leaves it raised
    for (char*& line : storestr)
        line = nullptr;
}

int DoorTest::run_until_exit(const std::function<void()>& body)
{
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
    std::ifstream in(directory / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool DoorTest::file_exists(const std::string& name) const
{
    return std::filesystem::exists(directory / name);
}

// Reads video memory directly, so the row is what the door wrote even between presents.
std::string screen_row(const ScriptedHost&, int row)
{
    const uint8_t* cells = vpc::far_pointer(vpc::COLOUR_TEXT_SEGMENT, 0);
    std::string text;
    for (int column = 0; column < vpc::SCREEN_COLUMNS; ++column)
        text += char(cells[((row - 1) * vpc::SCREEN_COLUMNS + column) * 2]);
    return text;
}

uint8_t screen_attribute(const ScriptedHost&, int column, int row)
{
    const uint8_t* cells = vpc::far_pointer(vpc::COLOUR_TEXT_SEGMENT, 0);
    return cells[((row - 1) * vpc::SCREEN_COLUMNS + (column - 1)) * 2 + 1];
}

} // namespace testing_support
