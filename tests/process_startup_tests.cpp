// The built door started as a BBS starts it, for what happens before any session: a missing
// drop file, a missing settings file, and a machine setting that cannot be used.

#include "tests/support/door_directory.h"
#include "tests/support/door_test.h"
#include "tests/support/process.h"

using namespace testing_support;

namespace {

class BuiltDoor : public DoorTest {
protected:
    ProcessResult start(std::vector<std::string> environment = {})
    {
        environment.push_back("PATH=/usr/bin:/bin");
        environment.push_back("VPC_CONSOLE=none");
        return run_program(built("ombrel13"), {}, environment, directory.string());
    }

    size_t files_here() const
    {
        return size_t(std::distance(std::filesystem::directory_iterator(directory),
                                    std::filesystem::directory_iterator()));
    }
};

TEST_F(BuiltDoor, WithoutADropFileItSaysSoAndEndsWithErrorlevelZero)
{
    write_file("ombrel13.ini", "zmodem protocol driver\r\nzsend\r\n");
    ProcessResult r = start();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Critical Error [Lintel]: Unable to read door information (drop) file.\n\n");
    EXPECT_EQ(r.out.find("Tarnwick"), std::string::npos);
    EXPECT_EQ(files_here(), 1u);
}

TEST_F(BuiltDoor, WithoutItsSettingsFileItStartsNoSessionAndTouchesNothing)
{
    write_file("DOOR.SYS", "COM0:\r\n");
    ProcessResult r = start();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("ombrel13.ini"), std::string::npos);
    EXPECT_EQ(read_file("DOOR.SYS"), "COM0:\r\n");
    EXPECT_EQ(files_here(), 1u);
}

TEST_F(BuiltDoor, AnUnusableSettingStopsTheMachineBeforeAnyFileIsRead)
{
    write_file("ombrel13.ini", "zmodem protocol driver\r\nzsend\r\n");
    for (const char* setting : {"VPC_UART=16551", "VPC_COM1=/nonexistent/tty", "VPC_EMS=lots"}) {
        ProcessResult r = start({setting});
        EXPECT_NE(r.exit_code, 0) << setting;
        std::string name(setting, std::string(setting).find('='));
        EXPECT_NE(r.err.find(name), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

// Whatever a sysop types, a setting ends the door with one line that names it and errorlevel
// 255, never with a crash: numbers too large for their field, words where numbers go, ports
// past 65535.
TEST_F(BuiltDoor, EveryMalformedSettingEndsWithOneLineAndErrorlevel255)
{
    write_file("ombrel13.ini", "zmodem protocol driver\r\nzsend\r\n");
    write_file("DOOR.SYS", "COM0:\r\n");
    const char* const settings[] = {
        "VPC_COM1=fd:99999999999",
        "VPC_COM1=fd:2147483648",
        "VPC_COM1=telnet:fd:abc",
        "VPC_COM1=telnet:fd:",
        "VPC_COM1=fd:",
        "VPC_COM2=modem",
        "VPC_COM3=listen:127.0.0.1:99999",
        "VPC_COM4=tcp:localhost:0",
        "VPC_COM1=telnet:stdio",
        "VPC_UART=16551",
        "VPC_FOSSIL=2",
        "VPC_EMS=99999999999999999999",
        "VPC_EMS=64:9",
        "VPC_MULTITASKER=dos",
        "VPC_CONSOLE=vt100",
        "VPC_VIDEO=13",
        "VPC_PACING=fast",
        "VPC_CONSOLE=",
        "VPC_CONSOLE=socket:",
        "VPC_CONSOLE_GROUP=users",
        "VPC_CHILD_LOG=",
        "VPC_CHILD_LOG=/no/such/directory/children.log",
    };
    for (const char* setting : settings) {
        ProcessResult r = start({setting});
        EXPECT_EQ(r.exit_code, 255) << setting << ": " << r.err;
        std::string name(setting, std::string(setting).find('='));
        EXPECT_EQ(r.err.rfind("vpc: " + name + "=", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_EQ(read_file("DOOR.SYS"), "COM0:\r\n");
    }
}

struct Unbound {
    const char* drop_file_port;
    std::vector<std::string> settings;
    const char* note; // what the machine adds to the door's critical error
};

// The commonest slip in setting a door up: the drop file names a port with no line behind it.
// The door's own critical error stays as it is, and the machine says which setting binds the
// port; a VPC_ name that sets nothing is named as such and the door goes on.
TEST_F(BuiltDoor, APortWithoutALineIsNamedWithTheSettingThatBindsIt)
{
    write_file("ombrel13.ini", "zmodem protocol driver\r\nzsend\r\n");
    const Unbound cases[] = {
        {"COM1:", {}, "vpc: COM1 has no line behind it (set VPC_COM1)\n"},
        {"COM2:", {"VPC_COM1=fd:0"}, "vpc: COM2 has no line behind it (set VPC_COM2)\n"},
        {"COM1:", {"VPC_FOSSIL=0"}, "vpc: COM1 has no line behind it (set VPC_COM1)\n"},
        {"COM1:",
         {"VPC_COM5=fd:0"},
         "vpc: VPC_COM5 is not a setting of the virtual PC and is ignored\n"
         "vpc: COM1 has no line behind it (set VPC_COM1)\n"},
        {"COM1:",
         {"VPC_X=1", "VPC_CHILD_MEMORY=1000"},
         "vpc: VPC_X is not a setting of the virtual PC and is ignored\n"
         "vpc: COM1 has no line behind it (set VPC_COM1)\n"},
    };
    for (const Unbound& c : cases) {
        std::string drop = testing_support::read_file(EXAMPLES + "/drop/pty/DOOR.SYS");
        drop.replace(0, drop.find(':') + 1, c.drop_file_port);
        write_file("DOOR.SYS", drop);
        ProcessResult r = start(c.settings);
        EXPECT_EQ(r.exit_code, 0) << c.note;
        EXPECT_EQ(r.out, "Critical Error [Lintel]: Serial port address unknown.\n\n");
        EXPECT_EQ(r.err, c.note);
        EXPECT_EQ(read_file("DOOR.SYS"), drop);
    }
}

} // namespace
