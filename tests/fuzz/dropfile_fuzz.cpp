// libFuzzer target for the drop-file parsers. The first byte of an input picks the file, the
// rest is its content: one of the six text drop files, or an EXITINFO.BBS beside a DOOR.SYS.
// The file is read as start-up reads it and written back as exit writes it, on the virtual PC
// booted afresh for every input, so that the sanitizers see any access outside a buffer.

#include "door/internal.h"
#include "tests/fuzz/work_directory.h"
#include "tests/support/scripted_host.h"
#include "vpc/machine.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

const char* const FILE_NAMES[] = {"DORINFO1.DEF", "CHAIN.TXT",    "SFDOORS.DAT", "DOOR.SYS",
                                  "CALLINFO.BBS", "EXITINFO.BBS", "DOOR32.SYS"};
constexpr int FILE_KINDS = 7;
constexpr int EXITINFO_KIND = 5;

void write_host_file(const char* name, const uint8_t* data, size_t size)
{
    std::ofstream out(name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

void read_and_write_back(int kind)
{
    if (!_read_drop_file())
        return;
    if (kind == EXITINFO_KIND) {
        _read_exitinfo();
        if (od_control.od_extended_info)
            _write_exitinfo();
        return;
    }
    _write_drop_file();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::filesystem::current_path(fuzz_support::make_work_directory("lintel-dropfile-fuzz"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    int kind = data[0] % FILE_KINDS;
    vpc::boot(std::make_unique<testing_support::ScriptedHost>(), vpc::Settings{}, {});
    od_control = od_control_type{};
    od_control.od_node = 1;
    write_host_file(FILE_NAMES[kind], data + 1, size - 1);
    if (kind == EXITINFO_KIND)
        write_host_file("DOOR.SYS",
                        reinterpret_cast<const uint8_t*>("Fuzz\r\n0\r\n0\r\n60\r\nG\r\n"), 20);
    try {
        if (_allocate_stored_lines())
            read_and_write_back(kind);
    } catch (const testing_support::ProcessEnded&) {
        // a line too long for the far heap ends start-up with its critical error
    }
    _free_stored_lines();
    for (const auto& entry : std::filesystem::directory_iterator("."))
        std::filesystem::remove_all(entry.path());
    vpc::power_off();
    return 0;
}
