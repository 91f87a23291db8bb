// What the drop-file tests share: the PC booted with the four serial lines bound, start-up run
// as a program's first call runs it, the sample drop files under tests/fixtures/drop, and
// helpers that build and edit DOS text files line by line.
#pragma once

#include "door/internal.h"
#include "tests/support/door_test.h"
#include "vpc/dos_exec.h"
#include "vpc/dos_paths.h"

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace drop_testing {

// Lines joined with CR LF after each, as a BBS writes them.
inline std::string dos_text(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\r\n";
    return text;
}

// The lines of a text, line ends taken off (CR LF or LF).
inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c != '\n') {
            line += c;
            continue;
        }
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        line.clear();
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

// The text with some of its 1-based lines replaced, every line ending in CR LF.
inline std::string with_lines(const std::string& text, const std::map<int, std::string>& changes)
{
    std::vector<std::string> lines = lines_of(text);
    for (const auto& [number, line] : changes)
        lines.at(number - 1) = line;
    return dos_text(lines);
}

// The first `count` lines of the text.
inline std::string first_lines(const std::string& text, size_t count)
{
    std::vector<std::string> lines = lines_of(text);
    lines.resize(count);
    return dos_text(lines);
}

inline std::string lf_only(const std::string& text)
{
    std::string out;
    for (char c : text)
        if (c != '\r')
            out += c;
    return out;
}

// A test-name part made of letters, digits and underscores.
inline std::string name_part(const std::string& text)
{
    std::string name;
    for (char c : text)
        name += std::isalnum(uint8_t(c)) ? c : '_';
    return name.empty() ? "empty" : name;
}

inline std::string fixture(const std::string& name)
{
    std::ifstream in(std::string(OMBREL_SOURCE_DIR) + "/tests/fixtures/drop/" + name,
                     std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class DropFileTest : public testing_support::DoorTest {
protected:
    // The lines are bound so that a remote session can open its port once a UART answers.
    // An environment the PC does not hand over whole (a deep directory by its short name
    // aside) fails the test: every case that reads a drop file from an environment variable's
    // directory rests on it.
    void boot_pc(const std::vector<std::string>& environment = {})
    {
        vpc::Settings settings;
        settings.lines = {"scripted", "scripted", "scripted", "scripted"};
        boot(environment, settings);
        for (const std::string& variable : environment) {
            std::string name = variable.substr(0, variable.find('='));
            const char* value = vpc::dos_getenv(name.c_str());
            if (!value || variable != name + "=" + vpc::host_value(value))
                FAIL() << "the DOS environment block lost " << variable;
        }
    }

    // Start-up as the program's first runtime call runs it. A remote session may end the
    // process at the serial start when no UART answers; the drop files are read by then.
    void start_door()
    {
        run_until_exit([] { od_init(); });
    }

    void make_directory(const std::string& name)
    {
        std::filesystem::create_directories(directory / name);
    }

    // Every file under the test directory with its content, to show that nothing changed.
    std::map<std::string, std::string> snapshot() const
    {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(directory))
            if (entry.is_regular_file())
                files[entry.path().lexically_relative(directory).string()] =
                    read_file(entry.path().lexically_relative(directory).string());
        return files;
    }

    // Sets the file's modification time `seconds` after noon on 14 March 1994.
    void stamp(const std::string& name, int seconds)
    {
        using namespace std::chrono;
        sys_seconds noon =
            sys_days{year{1994} / 3 / 14} + hours(12) + std::chrono::seconds(seconds);
        std::filesystem::last_write_time(directory / name, file_clock::from_sys(noon));
    }
};

} // namespace drop_testing
