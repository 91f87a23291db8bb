// DOS paths on the host file system.
//
// Every drive stands for the host's root directory, so a Linux path the BBS or the sysop gives
// works as it is; the current drive is C: and its current directory is the host working
// directory at boot. A DOS path is split at either slash, made absolute against its drive's
// current directory, and each component is looked up in the host directory: an exact match
// first, then one that differs only in case, so a BBS on Linux may write DOOR.SYS or door.sys.
// A component that does not exist keeps its spelling, for creation.
//
// DOS holds a current directory of at most 63 characters. A node directory deeper than that is
// joined to the root of every drive under a short name of its own (NODE1~1), as DOS's JOIN shows
// a disk as a directory: the door lives in C:\NODE1~1, whatever the host path, and a directory
// that has no such short form is refused rather than cut. A directory as deep named by an
// environment variable (BBS=/srv/bbs/.../node1) is joined the same way, and the variable reads
// C:\NODE1~2 in the door's environment; a child gets the host path back.
//
// The disk is reached through the C++ library's file system and streams, not through the host
// interface: they are the same on every host the virtual PC runs on, and the tests run the door
// on real files in a temporary directory rather than on a scripted disk. Only what the C
// library cannot ask for (a new private work file, a file's owner and mode) goes to the host,
// and the look at a file that tells its kind, size and time at once.

#include "vpc/dos_paths.h"

#include "vpc/boot.h"
#include "vpc/dos_files.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace vpc {

namespace {

constexpr int DRIVE_C = 2;
constexpr const char* DRIVE_C_ROOT = "C:\\";

constexpr size_t SHORT_STEM_MAX = 6; // and "~N": an 8-character DOS name

constexpr size_t LISTINGS_KEPT = 32;
constexpr std::chrono::seconds LISTING_SETTLE_TIME{2};

struct DirectoryListing {
    std::vector<std::string> names;
    fs::file_time_type changed{};
    bool listed = false; // the directory could be read
    bool trusted = false;
};

std::map<std::string, DirectoryListing> listings;         // by host directory
std::array<std::string, DRIVE_COUNT> current_directories; // components joined by '\'
uint8_t current_drive = DRIVE_C;
// A deep host directory and the short name it is joined under.
struct Join {
    fs::path directory;
    std::string name;
};
std::vector<Join> joins; // the door's directory first, when it is joined

std::vector<std::string> split_components(std::string_view path)
{
    std::vector<std::string> parts;
    std::string part;
    for (char c : path) {
        if (c == '\\' || c == '/') {
            if (!part.empty())
                parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty())
        parts.push_back(part);
    return parts;
}

std::string joined_components(const std::vector<std::string>& parts)
{
    std::string joined;
    for (const std::string& part : parts)
        joined += (joined.empty() ? "" : "\\") + part;
    return joined;
}

// The drive a path names (its "X:" prefix, or the current one) and the rest of the path.
int split_drive(const char* dos_path, std::string& rest)
{
    if (std::isalpha(uint8_t(dos_path[0])) && dos_path[1] == ':') {
        rest = dos_path + 2;
        return std::toupper(uint8_t(dos_path[0])) - 'A';
    }
    rest = dos_path;
    return current_drive;
}

// The absolute components of a DOS path, with "." and ".." taken out.
std::vector<std::string> absolute_components(const char* dos_path)
{
    power_on();
    std::string rest;
    int drive = split_drive(dos_path, rest);
    std::vector<std::string> parts;
    bool rooted = !rest.empty() && (rest[0] == '\\' || rest[0] == '/');
    if (!rooted)
        parts = split_components(current_directories[drive]);
    for (const std::string& part : split_components(rest)) {
        if (part == ".")
            continue;
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    return parts;
}

// The file at `path` as one look at it finds it.
HostFile looked_at(const fs::path& path, bool in_directory)
{
    host::FileFacts facts = the_host().file_facts(path.native());
    return {path.native(), in_directory, facts.status, facts.size, facts.written_seconds};
}

// The names in a directory, read again only when the directory has changed. A listing is kept
// only once the directory's time stamp is a while old: the file system stamps changes with a
// coarse clock, so a change made in the same moment as a listing could leave its stamp as it was.
// A directory that is not there, or cannot be read, has an empty listing that is not `listed`.
const DirectoryListing& directory_listing(const fs::path& directory)
{
    static const DirectoryListing unlisted;
    std::error_code stamp_error, ec;
    fs::file_time_type changed = fs::last_write_time(directory, stamp_error);
    if (stamp_error)
        return unlisted;
    auto known = listings.find(directory.native());
    if (known != listings.end() && known->second.trusted && known->second.changed == changed)
        return known->second;
    if (listings.size() > LISTINGS_KEPT)
        listings.clear();
    DirectoryListing& fresh = listings[directory.native()];
    fresh.names.clear();
    for (const fs::directory_entry& entry : fs::directory_iterator(directory, ec))
        fresh.names.push_back(entry.path().filename().string());
    fresh.changed = changed;
    fresh.listed = !ec;
    fresh.trusted = !ec && changed < fs::file_time_type::clock::now() - LISTING_SETTLE_TIME;
    return fresh;
}

// The name in a listing that differs from `name` only in case; empty when there is none.
std::string entry_differing_in_case(const DirectoryListing& listing, const std::string& name)
{
    for (const std::string& entry : listing.names)
        if (same_ignoring_case(entry, name))
            return entry;
    return "";
}

// The entry `name` stands for, exact or differing only in case; empty when there is none.
std::string matching_entry(const fs::path& directory, const std::string& name)
{
    std::error_code ec;
    if (fs::exists(directory / name, ec))
        return name;
    return entry_differing_in_case(directory_listing(directory), name);
}

bool is_program(const fs::file_status& status)
{
    const fs::perms executable =
        fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    return fs::is_regular_file(status) && (status.permissions() & executable) != fs::perms::none;
}

// Linux programs carry no extension: NAME.EXE stands for an executable host file NAME when
// nothing is called NAME.EXE, so a program's search for NAME.COM and then NAME.EXE finds them.
// Empty when there is no such program.
HostFile host_program(const fs::path& directory, const DirectoryListing& listing,
                      const std::string& name)
{
    const std::string extension = ".EXE";
    if (name.size() <= extension.size() ||
        !same_ignoring_case(name.substr(name.size() - extension.size()), extension))
        return {};
    std::string stem = name.substr(0, name.size() - extension.size());
    HostFile program = looked_at(directory / stem, true);
    if (!fs::exists(program.status)) {
        stem = entry_differing_in_case(listing, stem);
        if (stem.empty())
            return {};
        program = looked_at(directory / stem, true);
    }
    return is_program(program.status) ? program : HostFile{};
}

// `name` in a directory that could be listed, where it does not exist as it is spelled.
HostFile entry_in_listing(const fs::path& directory, const DirectoryListing& listing,
                          const std::string& name)
{
    std::string entry = entry_differing_in_case(listing, name);
    if (!entry.empty())
        return looked_at(directory / entry, true);
    HostFile program = host_program(directory, listing, name);
    if (!program.path.empty())
        return program;
    return {(directory / name).native(), true, fs::file_status(fs::file_type::not_found)};
}

std::string find_entry(const fs::path& directory, const std::string& name)
{
    std::string found = matching_entry(directory, name);
    if (!found.empty())
        return found;
    HostFile program = host_program(directory, directory_listing(directory), name);
    return program.path.empty() ? name : fs::path(program.path).filename().string();
}

// Every component looked up in turn, from `path` on; the slow way, for a path whose
// directory does not exist as it is spelled.
HostFile walk(fs::path path, const std::vector<std::string>& parts, size_t first)
{
    for (size_t i = first; i < parts.size(); ++i)
        path /= find_entry(path, parts[i]);
    std::error_code ec;
    return looked_at(path, fs::is_directory(path.parent_path(), ec));
}

// A program's name, NAME.COM or NAME.EXE: a Linux program carries no extension, so the name is
// seldom there as it is spelled.
bool names_program(const std::string& name)
{
    for (std::string_view extension : {".COM", ".EXE"})
        if (name.size() > extension.size() &&
            same_ignoring_case(std::string_view(name).substr(name.size() - extension.size()),
                               extension))
            return true;
    return false;
}

bool listed_as_spelled(const DirectoryListing& listing, const std::string& name)
{
    return std::find(listing.names.begin(), listing.names.end(), name) != listing.names.end();
}

// A path that exists as it is spelled is found with one look, one in a directory that exists
// as spelled with a look at the directory's listing; only what is left is walked. A program's
// name is looked for in the listing first, which tells without a look at the file that it is
// not there as spelled.
HostFile resolve(const std::vector<std::string>& parts)
{
    fs::path path = "/";
    size_t first = 0;
    for (const Join& join : joins)
        if (!parts.empty() && same_ignoring_case(parts[0], join.name)) {
            path = join.directory;
            first = 1;
        }
    fs::path spelled = path;
    for (size_t i = first; i < parts.size(); ++i)
        spelled /= parts[i];
    const bool program = parts.size() > first && names_program(parts.back());
    const DirectoryListing* listing = program ? &directory_listing(spelled.parent_path()) : nullptr;
    if (!program || !listing->listed || listed_as_spelled(*listing, parts.back())) {
        HostFile found = looked_at(spelled, true);
        if (fs::exists(found.status))
            return found;
    }
    if (parts.size() > first) {
        if (!listing)
            listing = &directory_listing(spelled.parent_path());
        if (listing->listed)
            return entry_in_listing(spelled.parent_path(), *listing, parts.back());
    }
    return walk(path, parts, first);
}

// The DOS name of a host directory, without drive or leading backslash: through a joined
// name when it lies in a joined directory.
std::string dos_directory_of(const fs::path& host)
{
    std::vector<std::string> parts = split_components(host.string());
    for (const Join& join : joins) {
        std::vector<std::string> joined = split_components(join.directory.string());
        if (parts.size() >= joined.size() &&
            std::equal(joined.begin(), joined.end(), parts.begin())) {
            parts.erase(parts.begin(), parts.begin() + std::ptrdiff_t(joined.size()));
            parts.insert(parts.begin(), join.name);
            break;
        }
    }
    return joined_components(parts);
}

bool name_taken(const std::string& name)
{
    for (const Join& join : joins)
        if (same_ignoring_case(join.name, name))
            return true;
    return !matching_entry("/", name).empty();
}

// NODE1~1 for .../node1: the directory's own name cut to six letters and digits, numbered
// past any entry of the host's root or any joined name that has the name already.
std::string short_name_for(const fs::path& directory)
{
    std::string stem;
    for (char c : directory.filename().string())
        if (std::isalnum(uint8_t(c)) && stem.size() < SHORT_STEM_MAX)
            stem += char(std::toupper(uint8_t(c)));
    if (stem.empty())
        stem = "NODE";
    for (int number = 1;; ++number) {
        std::string name = stem + "~" + std::to_string(number);
        if (!name_taken(name))
            return name;
    }
}

int drive_of(uint8_t drive)
{
    return drive == 0 ? current_drive : drive - 1;
}

// A directory too deep for DOS is joined under a short name.
void join_when_deep(const fs::path& directory)
{
    if (dos_directory_of(directory).size() >= DOS_DIRECTORY_MAX)
        joins.push_back({directory, short_name_for(directory)});
}

// The host directory an environment value names when it is too deep for DOS; else empty.
fs::path deep_directory_named(const std::string& value)
{
    if (value.empty() || value[0] != '/')
        return {};
    fs::path directory = fs::path(value).lexically_normal();
    if (directory.filename().empty())
        directory = directory.parent_path();
    std::error_code ec;
    if (!fs::is_directory(directory, ec) || dos_directory_of(directory).size() < DOS_DIRECTORY_MAX)
        return {};
    return directory;
}

} // namespace

void paths_boot()
{
    listings.clear();
    std::error_code ec;
    joins.clear();
    fs::path door = fs::current_path(ec);
    join_when_deep(door);
    current_directories.fill(dos_directory_of(door));
    current_drive = DRIVE_C;
}

std::vector<std::string> join_deep_directories(const std::vector<std::string>& environment)
{
    std::vector<std::string> dos = environment;
    for (std::string& variable : dos) {
        size_t equals = variable.find('=');
        if (equals == std::string::npos)
            continue;
        fs::path directory = deep_directory_named(variable.substr(equals + 1));
        if (directory.empty())
            continue;
        join_when_deep(directory);
        variable = variable.substr(0, equals + 1) + DRIVE_C_ROOT + dos_directory_of(directory);
    }
    return dos;
}

std::string host_value(std::string_view value)
{
    for (const Join& join : joins) {
        std::string dos = DRIVE_C_ROOT + join.name;
        if (!same_ignoring_case(value.substr(0, dos.size()), dos) ||
            (value.size() > dos.size() && value[dos.size()] != '\\'))
            continue;
        std::string rest(value.substr(dos.size()));
        std::replace(rest.begin(), rest.end(), '\\', '/');
        return join.directory.string() + rest;
    }
    return std::string(value);
}

bool same_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(uint8_t(a[i])) != std::toupper(uint8_t(b[i])))
            return false;
    return true;
}

HostFile host_file(const char* dos_path)
{
    return resolve(absolute_components(dos_path));
}

std::string host_path(const char* dos_path)
{
    return host_file(dos_path).path;
}

int path_drive(const char* dos_path)
{
    power_on();
    std::string rest;
    return split_drive(dos_path, rest);
}

std::string path_name(const char* dos_path)
{
    std::vector<std::string> parts = absolute_components(dos_path);
    return parts.empty() ? "" : parts.back();
}

std::string host_current_directory(uint8_t drive)
{
    power_on();
    return resolve(split_components(current_directories[drive_of(drive)])).path;
}

uint8_t dos_current_drive()
{
    power_on();
    return current_drive;
}

int dos_select_drive(uint8_t drive)
{
    power_on();
    if (drive >= DRIVE_COUNT)
        return DOS_ERR_INVALID_DRIVE;
    if (drive == current_drive)
        return 0; // the host's working directory is that drive's already
    current_drive = drive;
    std::error_code ec;
    fs::current_path(resolve(split_components(current_directories[drive])).path, ec);
    return 0;
}

int dos_current_directory(uint8_t drive, char* buffer)
{
    power_on();
    int d = drive_of(drive);
    if (d >= DRIVE_COUNT)
        return DOS_ERR_INVALID_DRIVE;
    std::snprintf(buffer, DOS_DIRECTORY_MAX, "%s", current_directories[d].c_str());
    return 0;
}

int dos_change_directory(const char* path)
{
    std::string rest;
    int drive = split_drive(path, rest);
    HostFile target = resolve(absolute_components(path));
    if (!fs::is_directory(target.status))
        return DOS_ERR_PATH_NOT_FOUND;
    std::string directory = dos_directory_of(target.path);
    if (directory.size() >= DOS_DIRECTORY_MAX)
        return DOS_ERR_PATH_NOT_FOUND;
    current_directories[drive] = directory;
    std::error_code ec;
    if (drive == current_drive)
        fs::current_path(target.path, ec);
    return 0;
}

} // namespace vpc
