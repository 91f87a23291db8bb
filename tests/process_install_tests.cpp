// The door as `make install` lays it out, staged under DESTDIR: run from its own copy of the
// installed door directory, its drop file in a node directory that BBS names, with nothing
// of the build on PATH. Its helper programs are found where the install put them; one that is
// missing is named, with where it was looked for.

#include "tests/support/files.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

using testing_support::read_file;

const std::string PREFIX = "/usr/local";
const std::string PAGES[] = {"bbs.htm",  "horse.gif",   "second.htm",  "hyper.htm",
                             "bkg4.gif", "texture.htm", "myrrbkg.gif", "quit.htm"};
const std::string INTRO_END = "Hit $ or q";

class InstalledDoor : public ::testing::Test {
protected:
    void SetUp() override
    {
        base = testing_support::make_temporary_directory("ombrel-install");
        ASSERT_FALSE(base.empty());
        stage = base / "stage";
        ProcessResult r =
            run_program(CMAKE_COMMAND, {"--install", OMBREL_BINARY_DIR, "--prefix", PREFIX},
                        {"DESTDIR=" + stage.string(), "PATH=/usr/bin:/bin"}, base.string(), 120);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        installed = stage / PREFIX.substr(1);
        door_dir = base / "door";
        node_dir = base / "node1";
        fs::copy(installed / "share/ombrel13/door", door_dir, fs::copy_options::recursive);
        fs::create_directory(node_dir);
        fs::copy_file(door_dir / "drop/pty/DOOR.SYS", node_dir / "DOOR.SYS");
    }

    void TearDown() override { fs::remove_all(base); }

    // The caller runs the installed door (or `door`, a command line) on a pty, as a BBS on a
    // serial node would.
    ProcessResult call(const std::vector<std::string>& steps, std::string door = "")
    {
        if (door.empty())
            door = (installed / "bin/ombrel13").string();
        std::vector<std::string> arguments{"--run-door", door,
                                           "--door-dir", door_dir.string(),
                                           "--env",      "BBS=" + node_dir.string(),
                                           "--into",     (base / "got").string()};
        arguments.insert(arguments.end(), steps.begin(), steps.end());
        return run_program(built("tools/caller"), arguments,
                           {"PATH=/usr/bin:/bin", "HOME=" + base.string(), "VPC_CONSOLE=none"},
                           base.string(), 120);
    }

    fs::path base, stage, installed, door_dir, node_dir;
};

TEST_F(InstalledDoor, ServesEveryPageWithoutAnyPathChange)
{
    std::string drop_file = read_file(node_dir / "DOOR.SYS");
    ProcessResult r =
        call({"--expect", INTRO_END, "--get", "GET bbs.htm second.htm hyper.htm texture.htm",
              "--receive", "7", "--get", "GET quit.htm", "--receive", "1", "--wait-exit"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("door exited with code 0"), std::string::npos) << r.out;
    for (const std::string& page : PAGES)
        EXPECT_EQ(read_file(base / "got" / page), read_file(door_dir / page)) << page;
    EXPECT_NE(read_file(node_dir / "DOOR.SYS"), drop_file) << "written back in the node";
}

// The door directory's run script names the door where the install put it, and started by
// a BBS from anywhere with only the node directory it serves the node.
TEST_F(InstalledDoor, TheRunScriptStartsTheDoorForANode)
{
    EXPECT_NE(read_file(door_dir / "run").find("exec \"" + PREFIX + "/bin/ombrel13\""),
              std::string::npos);
    fs::path prefix = base / "opt";
    ProcessResult installing =
        run_program(CMAKE_COMMAND, {"--install", OMBREL_BINARY_DIR, "--prefix", prefix.string()},
                    {"PATH=/usr/bin:/bin"}, base.string(), 120);
    ASSERT_EQ(installing.exit_code, 0) << installing.out << installing.err;
    fs::remove_all(door_dir);
    fs::copy(prefix / "share/ombrel13/door", door_dir, fs::copy_options::recursive);
    std::string drop_file = read_file(node_dir / "DOOR.SYS");
    ProcessResult r = call({"--expect", INTRO_END, "--get", "GET bbs.htm", "--receive", "2",
                            "--get", "GET quit.htm", "--receive", "1", "--wait-exit"},
                           (door_dir / "run").string() + " " + node_dir.string());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("door exited with code 0"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(base / "got" / "horse.gif"), read_file(door_dir / "horse.gif"));
    EXPECT_NE(read_file(node_dir / "DOOR.SYS"), drop_file) << "written back in the node";
}

struct MissingHelper {
    const char* name;
    const char* message;
};

void PrintTo(const MissingHelper& c, std::ostream* out)
{
    *out << c.name;
}

class WithoutAHelper : public InstalledDoor, public ::testing::WithParamInterface<MissingHelper> {};

// The transfers fail, but the sysop reads which program is missing and where it should be;
// the door still ends normally.
TEST_P(WithoutAHelper, TheDoorSaysWhichAndWhere)
{
    fs::path helpers = installed / "libexec/ombrel13";
    fs::remove(helpers / GetParam().name);
    ProcessResult r = call({"--expect", INTRO_END, "--get", "GET bbs.htm quit.htm", "--wait-exit"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("door exited with code 0"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(fs::weakly_canonical(helpers).string()), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(base / "got" / "bbs.htm"));
}

INSTANTIATE_TEST_SUITE_P(
    Install, WithoutAHelper,
    ::testing::Values(MissingHelper{"vpc-command", "the command interpreter vpc-command is not in"},
                      MissingHelper{"zsend",
                                    "Bad command or file name: zsend (not on PATH, nor in"}),
    [](const auto& info) {
        return info.param.name == std::string("zsend") ? "Zsend" : "Interpreter";
    });

} // namespace
