// libFuzzer target for request lines: the whole page server on the scripted host, in a local
// session, with the input typed as the caller's keys one at a time whenever the door waits for
// one. Whatever the lines hold, every transfer names one of the page files and the program
// ends, by a quit key, the quit page or the caller's inactivity.

#include "door/internal.h"
#include "tests/fuzz/work_directory.h"
#include "tests/support/door_test.h"
#include "vpc/machine.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

int ombrel13_main(int argc, char** argv);

namespace {

const std::set<std::string> PAGE_FILES = {"bbs.htm",  "horse.gif",   "second.htm",  "hyper.htm",
                                          "bkg4.gif", "texture.htm", "myrrbkg.gif", "quit.htm"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::filesystem::path directory = [] {
        const std::filesystem::path& made =
            fuzz_support::make_work_directory("lintel-request-fuzz");
        std::ofstream(made / "ombrel13.ini") << "zmodem protocol driver\r\nzsend\r\n";
        return made;
    }();
    // The door works in its own directory; the fuzzer's inputs are named relative to ours.
    const std::filesystem::path ours = std::filesystem::current_path();
    std::filesystem::current_path(directory);
    auto owned = std::make_unique<testing_support::ScriptedHost>();
    testing_support::ScriptedHost* host = owned.get();
    vpc::boot(std::move(owned), vpc::Settings{}, {"COMSPEC=/bin/true", "PATH=/bin"});
    testing_support::load_door_afresh();
    od_control.od_force_local = 1;
    std::string keys(reinterpret_cast<const char*>(data), size);
    host->on_wait = [host, &keys] {
        if (!keys.empty()) {
            host->type_text(keys.substr(0, 1));
            keys.erase(0, 1);
        }
    };
    char name[] = "ombrel13";
    char* argv[] = {name, nullptr};
    try {
        ombrel13_main(1, argv);
    } catch (const testing_support::ProcessEnded&) {
    }
    for (const vpc::host::ChildRequest& child : host->children) {
        const std::vector<std::string>& words = child.arguments;
        if (words.size() != 6 || !PAGE_FILES.count(words[3]))
            std::abort(); // a transfer of something that is not a page file
    }
    vpc::power_off();
    std::filesystem::current_path(ours);
    return 0;
}
