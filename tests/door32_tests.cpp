// DOOR32.SYS: found by the drop-file search as any other name is, its members as the socket BBSes
// write them, and the caller's line it hands over by handle, which becomes COM1 unless the
// machine's settings put a line there already. The file is never written back.

#include "tests/dropfile_fixture.h"

#include <string>

using namespace drop_testing;

namespace {

class Door32 : public DropFileTest {
protected:
    // COM1 is left unbound unless a test binds it, as on a machine without VPC_COM1.
    void boot_unbound(const std::vector<std::string>& environment = {}, bool com1 = false)
    {
        vpc::Settings settings;
        if (com1)
            settings.lines[0] = "scripted";
        boot(environment, settings);
    }

    int start_with(const std::string& content, bool com1 = false)
    {
        boot_unbound({}, com1);
        write_file("DOOR32.SYS", content);
        return run_until_exit([] { od_init(); });
    }

    std::string opened_as() { return host->far_end(0).opened_as; }
};

// ---- As the BBS packages write it ----

struct Written {
    const char* fixture;
    const char* user_name;
    const char* user_handle;
    uint16_t security;
    int16_t minutes;
    uint16_t node;
    uint32_t baud;
    int8_t avatar;
};

void PrintTo(const Written& c, std::ostream* out)
{
    *out << c.fixture;
}

class Door32AsWritten : public Door32, public ::testing::WithParamInterface<Written> {};

// Names with blanks keep them and their case; the handle on line 2 is the line, spoken as
// telnet; nothing is written back, and nothing else appears beside the file.
TEST_P(Door32AsWritten, IsReadAndLeftAsTheBbsWroteIt)
{
    const Written& c = GetParam();
    std::string content = fixture(c.fixture);
    ASSERT_EQ(start_with(content), -1) << host->stdout_text;
    EXPECT_EQ(od_control.od_info_type, DOOR32_SYS);
    EXPECT_STREQ(od_control.user_name, c.user_name);
    EXPECT_STREQ(od_control.user_handle, c.user_handle);
    EXPECT_EQ(od_control.user_security, c.security);
    EXPECT_EQ(od_control.user_timelimit, c.minutes);
    EXPECT_EQ(od_control.od_node, c.node);
    EXPECT_EQ(od_control.baud, c.baud);
    EXPECT_EQ(od_control.port, 0);
    EXPECT_EQ(od_control.user_ansi, 1);
    EXPECT_EQ(od_control.user_avatar, c.avatar);
    EXPECT_EQ(opened_as(), "telnet:fd:7");
    _write_drop_file();
    EXPECT_EQ(read_file("DOOR32.SYS"), content);
    EXPECT_EQ(snapshot().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Bbs, Door32AsWritten,
                         ::testing::Values(Written{"DOOR32-SYNCHRONET.SYS", "Ada Lovelace",
                                                   "Countess Ada", 60, 45, 3, 38400, 0},
                                           Written{"DOOR32-MYSTIC.SYS", "Grace Brewster Hopper",
                                                   "Amazing Grace", 255, 120, 2, 115200, 0},
                                           Written{"DOOR32-MAXIMUS.SYS", "Alan Turing", "Prof", 100,
                                                   59, 1, 38400, 1}),
                         [](const auto& info) { return name_part(info.param.fixture); });

// ---- Comm type, handle and rate ----

struct Comm {
    const char* name;
    const char* comm_type;
    const char* rate;
    const char* opened_as; // the line the handle became, empty for none
    uint32_t baud;
};

void PrintTo(const Comm& c, std::ostream* out)
{
    *out << c.name;
}

class Door32Comm : public Door32, public ::testing::WithParamInterface<Comm> {};

// A serial handle is a plain line, a telnet one speaks telnet; a local caller opens nothing
// whatever the handle says. A connected caller whose rate reads 0 is not taken for a local one.
TEST_P(Door32Comm, DecidesTheLine)
{
    const Comm& c = GetParam();
    ASSERT_EQ(start_with(with_lines(fixture("DOOR32-MYSTIC.SYS"), {{1, c.comm_type}, {3, c.rate}})),
              -1)
        << host->stdout_text;
    EXPECT_EQ(opened_as(), c.opened_as);
    EXPECT_EQ(od_control.baud, c.baud);
    EXPECT_EQ(od_control.port, c.baud ? 0 : -1);
}

INSTANTIATE_TEST_SUITE_P(Types, Door32Comm,
                         ::testing::Values(Comm{"Local", "0", "38400", "", 0},
                                           Comm{"Serial", "1", "19200", "fd:7", 19200},
                                           Comm{"Telnet", "2", "38400", "telnet:fd:7", 38400},
                                           Comm{"TelnetWithoutARate", "2", "0", "telnet:fd:7",
                                                38400}),
                         [](const auto& info) { return std::string(info.param.name); });

// The machine's own setting for COM1 names the line: the handle is not even looked at.
TEST_F(Door32, ALineTheSettingsNameWins)
{
    ASSERT_EQ(start_with(with_lines(fixture("DOOR32-MYSTIC.SYS"), {{2, "99"}}), true), -1)
        << host->stdout_text;
    EXPECT_EQ(opened_as(), "");
    EXPECT_TRUE(host->far_end(0).bound);
}

struct Refused {
    const char* handle;
    const char* refusal; // what the host answers, empty when it is not asked
    const char* message;
};

void PrintTo(const Refused& c, std::ostream* out)
{
    *out << "handle " << c.handle;
}

class Door32Refused : public Door32, public ::testing::WithParamInterface<Refused> {};

// A line that cannot be had ends start-up with a critical error that says which and why.
TEST_P(Door32Refused, IsACriticalError)
{
    boot({}, vpc::Settings{});
    host->far_end(0).refusal = GetParam().refusal;
    write_file("DOOR32.SYS", with_lines(fixture("DOOR32-MYSTIC.SYS"), {{2, GetParam().handle}}));
    EXPECT_EQ(run_until_exit([] { od_init(); }), 0);
    EXPECT_EQ(host->stdout_text, std::string("Critical Error [Lintel]: Unable to use the line "
                                             "DOOR32.SYS names (") +
                                     GetParam().message + ").\n\n");
}

INSTANTIATE_TEST_SUITE_P(Handles, Door32Refused,
                         ::testing::Values(Refused{"9", "descriptor 9 is not open",
                                                   "descriptor 9 is not open"},
                                           Refused{"-1", "", "no descriptor is named"},
                                           Refused{"socket", "", "no descriptor is named"},
                                           Refused{"99999999999", "", "no descriptor is named"}),
                         [](const auto& info) { return "Handle_" + name_part(info.param.handle); });

// ---- Emulation ----

struct Emulation {
    const char* line;
    int8_t ansi, avatar, rip;
};

void PrintTo(const Emulation& c, std::ostream* out)
{
    *out << "emulation " << c.line;
}

class Door32Emulation : public Door32, public ::testing::WithParamInterface<Emulation> {};

TEST_P(Door32Emulation, SetsTheTerminalAbilities)
{
    ASSERT_EQ(start_with(with_lines(fixture("DOOR32-MYSTIC.SYS"), {{10, GetParam().line}})), -1);
    EXPECT_EQ(od_control.user_ansi, GetParam().ansi);
    EXPECT_EQ(od_control.user_avatar, GetParam().avatar);
    EXPECT_EQ(od_control.user_rip, GetParam().rip);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Door32Emulation,
                         ::testing::Values(Emulation{"0", 0, 0, 0}, Emulation{"1", 1, 0, 0},
                                           Emulation{"2", 1, 1, 0}, Emulation{"3", 1, 0, 1},
                                           Emulation{"4", 1, 0, 0}, Emulation{"5", 0, 0, 0}),
                         [](const auto& info) { return "Emulation" + name_part(info.param.line); });

// ---- Where it is looked for ----

struct Stamped {
    int door_sys_seconds;
    int door32_sys_seconds;
    int8_t info_type;
};

void PrintTo(const Stamped& c, std::ostream* out)
{
    *out << "DOOR.SYS at " << c.door_sys_seconds << " s, DOOR32.SYS at " << c.door32_sys_seconds
         << " s";
}

class Door32BesideDoorSys : public Door32, public ::testing::WithParamInterface<Stamped> {};

// A BBS leaves the drop files of other programs in the node directory: the newest is the one it
// has just written, whichever of the two that is. Of two as new, DOOR.SYS, as it always was.
TEST_P(Door32BesideDoorSys, TheNewerIsRead)
{
    boot_pc();
    write_file("DOOR.SYS", with_lines(fixture("DOOR52.SYS"), {{1, "COM0:"}}));
    write_file("DOOR32.SYS", with_lines(fixture("DOOR32-MYSTIC.SYS"), {{1, "0"}}));
    stamp("DOOR.SYS", GetParam().door_sys_seconds);
    stamp("DOOR32.SYS", GetParam().door32_sys_seconds);
    start_door();
    EXPECT_EQ(od_control.od_info_type, GetParam().info_type);
}

INSTANTIATE_TEST_SUITE_P(Stamps, Door32BesideDoorSys,
                         ::testing::Values(Stamped{0, 600, DOOR32_SYS},
                                           Stamped{600, 0, DOOR_SYS_52},
                                           Stamped{0, 0, DOOR_SYS_52}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// Found in lower case in a directory of the search, or named by info_path itself.
TEST_F(Door32, IsFoundInTheSearchDirectoriesAndByInfoPath)
{
    make_directory("node");
    std::string local = with_lines(fixture("DOOR32-SYNCHRONET.SYS"), {{1, "0"}});
    for (bool named : {false, true}) {
        boot_pc({"BBS=" + (directory / "node").string()});
        write_file("node/door32.sys", local);
        if (named)
            std::snprintf(od_control.info_path, sizeof od_control.info_path, "%s",
                          (directory / "node" / "door32.sys").string().c_str());
        start_door();
        EXPECT_EQ(od_control.od_info_type, DOOR32_SYS) << named;
        EXPECT_STREQ(od_control.user_name, "Ada Lovelace") << named;
        EXPECT_TRUE(_strmatchtail(ipath, "door32.sys")) << ipath;
        reload();
    }
}

// Every one of its eleven lines is required.
TEST_F(Door32, AShortFileEndsStartUp)
{
    EXPECT_EQ(start_with(first_lines(fixture("DOOR32-MYSTIC.SYS"), 10)), 0);
    EXPECT_EQ(host->stdout_text,
              "Critical Error [Lintel]: Unable to read door information (drop) file.\n\n");
    EXPECT_EQ(opened_as(), "");
}

} // namespace
