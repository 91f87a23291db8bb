// Finding the drop file: the node's own DORINFO name, a file or directory named by
// od_control.info_path, the current directory and the BBS packages' environment directories
// in their order, the newest-wins rule on DOS file stamps, and the DOS helpers under it.

#include "tests/dropfile_fixture.h"

#include "vpc/dos_files.h"

#include <cstring>
#include <string>

using namespace drop_testing;

namespace {

// A local DORINFO file (COM0) for `first` `last`, so start-up needs no port.
std::string dorinfo_for(const std::string& first, const std::string& last)
{
    return with_lines(fixture("DORINFO1.DEF"), {{4, "COM0"}, {7, first}, {8, last}});
}

class DropFileSearch : public DropFileTest {
protected:
    std::string path_of(const std::string& name) const { return (directory / name).string(); }
};

// ---- The node's own file ----

struct NodeName {
    uint16_t node;
    const char* name;
};

void PrintTo(const NodeName& c, std::ostream* out)
{
    *out << "node " << c.node;
}

class NodeFileName : public DropFileSearch, public ::testing::WithParamInterface<NodeName> {};

// The node from TASK names the file read, not the DORINFO1.DEF beside it (which is newer).
TEST_P(NodeFileName, IsTheOneRead)
{
    boot_pc({"TASK=" + std::to_string(GetParam().node)});
    write_file(GetParam().name, dorinfo_for("NODE", "FILE"));
    stamp(GetParam().name, 0);
    if (std::strcmp(GetParam().name, "DORINFO1.DEF") != 0) {
        write_file("DORINFO1.DEF", dorinfo_for("OTHER", "NODE"));
        stamp("DORINFO1.DEF", 600);
    }
    start_door();
    EXPECT_EQ(od_control.od_node, GetParam().node);
    EXPECT_EQ(od_control.od_info_type, DORINFO_DEF);
    EXPECT_STREQ(od_control.user_name, "Node File");
    EXPECT_TRUE(_strmatchtail(ipath, GetParam().name)) << ipath;
}

INSTANTIATE_TEST_SUITE_P(Nodes, NodeFileName,
                         ::testing::Values(NodeName{0, "DORINFO0.DEF"}, NodeName{3, "DORINFO3.DEF"},
                                           NodeName{9, "DORINFO9.DEF"},
                                           NodeName{10, "DORINFOA.DEF"},
                                           NodeName{35, "DORINFOZ.DEF"},
                                           NodeName{36, "DORINFO1.DEF"},
                                           NodeName{1000, "DORINFO1.DEF"}),
                         [](const auto& info) { return std::to_string(info.param.node); });

// ---- Newest wins within one directory ----

struct Stamps {
    int door_sys_seconds;
    int chain_txt_seconds;
    int8_t info_type;
};

void PrintTo(const Stamps& c, std::ostream* out)
{
    *out << "DOOR.SYS at " << c.door_sys_seconds << " s, CHAIN.TXT at " << c.chain_txt_seconds
         << " s";
}

class NewestFile : public DropFileSearch, public ::testing::WithParamInterface<Stamps> {};

// Of two files with the same DOS stamp the earlier in the name table wins; DOS keeps times to
// two seconds, so files written a second apart are equally new.
TEST_P(NewestFile, Wins)
{
    boot_pc();
    write_file("DOOR.SYS", fixture("DOOR52.SYS"));
    write_file("CHAIN.TXT", fixture("CHAIN.TXT"));
    stamp("DOOR.SYS", GetParam().door_sys_seconds);
    stamp("CHAIN.TXT", GetParam().chain_txt_seconds);
    start_door();
    EXPECT_EQ(od_control.od_info_type, GetParam().info_type);
}

INSTANTIATE_TEST_SUITE_P(Stamps, NewestFile,
                         ::testing::Values(Stamps{60, 0, DOOR_SYS_52}, Stamps{0, 60, CHAIN_TXT},
                                           Stamps{0, 0, CHAIN_TXT}, Stamps{1, 0, CHAIN_TXT},
                                           Stamps{86400 * 40, 0, DOOR_SYS_52}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// ---- Directories in their order ----

// The first directory holding any drop file decides, even against a newer file elsewhere.
TEST_F(DropFileSearch, CurrentDirectoryHidesANewerFileElsewhere)
{
    make_directory("bbs");
    boot_pc({"BBS=" + path_of("bbs")});
    if (IsSkipped())
        return;
    write_file("DORINFO1.DEF", dorinfo_for("HERE", "FIRST"));
    stamp("DORINFO1.DEF", 0);
    write_file("bbs/DOOR.SYS", fixture("DOOR52.SYS"));
    stamp("bbs/DOOR.SYS", 3600);
    start_door();
    EXPECT_STREQ(od_control.user_name, "Here First");
    EXPECT_STREQ(exitpath, ".\\");
}

struct Environment {
    std::vector<std::string> holding; // the variables whose directories hold a CHAIN.TXT
    const char* chosen;
};

void PrintTo(const Environment& c, std::ostream* out)
{
    *out << "held by";
    for (const std::string& name : c.holding)
        *out << " " << name;
}

class EnvironmentDirectory : public DropFileSearch,
                             public ::testing::WithParamInterface<Environment> {};

// RA, QUICK, PCB, BBS in this order; the directory is kept as the variable gave it.
TEST_P(EnvironmentDirectory, FirstOneHoldingAFileIsUsed)
{
    std::vector<std::string> environment;
    for (const char* variable : {"RA", "QUICK", "PCB", "BBS"}) {
        make_directory(variable);
        environment.push_back(std::string(variable) + "=" + path_of(variable) + "/");
    }
    boot_pc(environment);
    if (IsSkipped())
        return;
    for (const std::string& variable : GetParam().holding)
        write_file(variable + "/chain.txt", with_lines(fixture("CHAIN.TXT"), {{4, variable}}));
    start_door();
    EXPECT_EQ(od_control.od_info_type, CHAIN_TXT);
    EXPECT_STRCASEEQ(od_control.user_callsign, GetParam().chosen);
    EXPECT_EQ(std::string(exitpath), path_of(GetParam().chosen) + "/");
}

INSTANTIATE_TEST_SUITE_P(Variables, EnvironmentDirectory,
                         ::testing::Values(Environment{{"RA", "QUICK", "PCB", "BBS"}, "RA"},
                                           Environment{{"QUICK", "BBS"}, "QUICK"},
                                           Environment{{"PCB", "BBS"}, "PCB"},
                                           Environment{{"BBS"}, "BBS"}),
                         [](const auto& info) { return std::string(info.param.chosen); });

// A directory too long to take EXITINFO.BBS beside it within 80 bytes is reached under the
// short name it is joined as; one that does not exist has none and is passed over whole.
TEST_F(DropFileSearch, DeepDirectoriesAreReachedUnderAShortName)
{
    std::string near_limit = path_of("q");
    near_limit += "/" + std::string(66 - near_limit.size(), 'd'); // + "\DOOR.SYS" fits 80 bytes
    ASSERT_EQ(near_limit.size(), 67u);
    std::filesystem::create_directories(near_limit);
    make_directory("pcb");
    boot_pc({"RA=" + path_of("ra") + "/" + std::string(150, 'r'), "QUICK=" + near_limit,
             "PCB=" + path_of("pcb")});
    if (IsSkipped())
        return;
    EXPECT_EQ(std::string(vpc::dos_getenv("QUICK")), "C:\\DDDDDD~1");
    std::ofstream(near_limit + "/DOOR.SYS", std::ios::binary) << fixture("DOOR52.SYS");
    write_file("pcb/CHAIN.TXT", fixture("CHAIN.TXT"));
    start_door();
    EXPECT_EQ(od_control.od_info_type, DOOR_SYS_52);
    EXPECT_EQ(vpc::host_path(exitpath), near_limit);
}

// ---- A file named by info_path ----

// A path ending in DORINFOx.DEF is read as that format on any node; EXITINFO.BBS is then
// looked for in the current directory.
TEST_F(DropFileSearch, InfoPathNamingADorinfoFileIsReadOnAnyNode)
{
    make_directory("node7");
    boot_pc();
    write_file("node7/dorinfo7.def", dorinfo_for("SEVENTH", "NODE"));
    write_file("DORINFO3.DEF", dorinfo_for("THIRD", "NODE"));
    std::snprintf(od_control.info_path, sizeof od_control.info_path, "%s",
                  path_of("node7/DORINFO7.DEF").c_str());
    od_control.od_node = 3;
    start_door();
    EXPECT_STREQ(od_control.user_name, "Seventh Node");
    EXPECT_STREQ(ipath, od_control.info_path);
    EXPECT_STREQ(exitpath, "");
}

// The tail of the path gives the format of the other names.
TEST_F(DropFileSearch, InfoPathNamingAFileByItsTail)
{
    make_directory("node2");
    boot_pc();
    write_file("node2/door.sys", fixture("DOOR5.SYS"));
    std::snprintf(od_control.info_path, sizeof od_control.info_path, "%s",
                  path_of("node2/door.sys").c_str());
    start_door();
    EXPECT_EQ(od_control.od_info_type, DOOR_SYS_5);
    EXPECT_STREQ(exitpath, "");
}

// A directory in info_path is searched before the current one.
TEST_F(DropFileSearch, InfoPathDirectoryIsSearchedFirst)
{
    make_directory("node2");
    boot_pc();
    write_file("node2/DOOR.SYS", fixture("DOOR5.SYS"));
    stamp("node2/DOOR.SYS", 0);
    write_file("CHAIN.TXT", fixture("CHAIN.TXT"));
    stamp("CHAIN.TXT", 3600);
    std::snprintf(od_control.info_path, sizeof od_control.info_path, "%s",
                  path_of("node2").c_str());
    start_door();
    EXPECT_EQ(od_control.od_info_type, DOOR_SYS_5);
    EXPECT_STREQ(exitpath, od_control.info_path);
}

// A file that is no drop file by its name falls through to the search.
TEST_F(DropFileSearch, InfoPathNamingAnotherFileFallsThrough)
{
    boot_pc();
    write_file("USERS.DAT", fixture("DOOR5.SYS"));
    write_file("CHAIN.TXT", fixture("CHAIN.TXT"));
    std::snprintf(od_control.info_path, sizeof od_control.info_path, "%s",
                  path_of("USERS.DAT").c_str());
    start_door();
    EXPECT_EQ(od_control.od_info_type, CHAIN_TXT);
}

// ---- Nothing found ----

TEST_F(DropFileSearch, NoDropFileAnywhereEndsStartUp)
{
    boot_pc();
    EXPECT_EQ(run_until_exit([] { od_init(); }), 0);
    EXPECT_EQ(host->stdout_text,
              "Critical Error [Lintel]: Unable to read door information (drop) file.\n\n");
}

void go_local()
{
    od_control.od_force_local = TRUE;
}

// The hook may let the door run locally instead; the members read so far stay.
TEST_F(DropFileSearch, NoFileHookMayChooseLocalMode)
{
    boot_pc();
    write_file("DORINFO1.DEF", first_lines(fixture("DORINFO1.DEF"), 11));
    od_control.od_no_file_func = go_local;
    EXPECT_EQ(run_until_exit([] { od_init(); }), -1);
    EXPECT_EQ(od_control.od_info_type, NO_DROP_FILE);
    EXPECT_EQ(od_control.baud, 0u);
    EXPECT_EQ(od_control.user_timelimit, 60);
    EXPECT_STREQ(od_control.user_name, "Alice Walker");
}

// ---- The DOS helpers ----

TEST_F(DropFileSearch, FindFirstLeavesTheCallersTransferAreaAlone)
{
    boot_pc();
    write_file("door.sys", "x");
    uint8_t callers[vpc::FIND_BLOCK_SIZE] = {0xAA};
    uint8_t block[vpc::FIND_BLOCK_SIZE] = {};
    vpc::dos_set_dta(callers);
    EXPECT_EQ(_odfindfirst(".\\DOOR.SYS", block, vpc::ATTR_ARCHIVE), 0);
    EXPECT_EQ(vpc::dos_get_dta(), callers);
    EXPECT_EQ(callers[0], 0xAA);
    EXPECT_STREQ(reinterpret_cast<char*>(block + vpc::FIND_NAME), "door.sys");
    EXPECT_EQ(_odfindfirst(".\\CHAIN.TXT", block, vpc::ATTR_ARCHIVE), -1);
    EXPECT_EQ(vpc::dos_get_dta(), callers);
}

TEST(StrMatchTail, ComparesTheEndWithoutRegardToCase)
{
    struct Case {
        const char* text;
        const char* tail;
        int expected;
    };
    for (const Case& c :
         {Case{"C:\\BBS\\door.sys", "DOOR.SYS", TRUE}, Case{"DOOR.SYS", "DOOR.SYS", TRUE},
          Case{"OR.SYS", "DOOR.SYS", FALSE}, Case{"C:\\BBS\\DOOR.SYX", "DOOR.SYS", FALSE},
          Case{"", "", TRUE}, Case{"CHAIN.TXT", "", TRUE}})
        EXPECT_EQ(_strmatchtail(c.text, c.tail), c.expected) << c.text << " / " << c.tail;
}

TEST_F(DropFileSearch, AccessModes)
{
    make_directory("dir");
    boot_pc();
    write_file("FILE.TXT", "x");
    struct Case {
        const char* path;
        int mode;
        int expected;
    };
    for (const Case& c :
         {Case{"FILE.TXT", 0, 0}, Case{"file.txt", 2, 0}, Case{"FILE.TXT", 4, 0},
          Case{"FILE.TXT", 6, 0}, Case{"MISSING.TXT", 0, -1}, Case{"MISSING.TXT", 2, -1},
          Case{"MISSING.TXT", 4, -1}, Case{"dir", 0, 0}, Case{"dir", 4, -1}, Case{"\\", 0, 0},
          Case{"\\", 4, -1}, Case{"C:\\", 0, 0}})
        EXPECT_EQ(_accessmode(c.path, c.mode), c.expected) << c.path << " mode " << c.mode;
    EXPECT_FALSE(file_exists("MISSING.TXT")) << "the append test creates nothing";
}

} // namespace
