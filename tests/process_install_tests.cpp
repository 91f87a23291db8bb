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

// An installed tree, whichever way it was installed, with a door directory copied from it
// and a node directory holding the pty example's DOOR.SYS.
class LaidOutDoor : public ::testing::Test {
protected:
    void SetUp() override
    {
        base = testing_support::make_temporary_directory("ombrel-install");
        ASSERT_FALSE(base.empty());
        door_dir = base / "door";
        node_dir = base / "node1";
    }

    void TearDown() override { fs::remove_all(base); }

    void lay_out(const fs::path& tree)
    {
        installed = tree;
        fs::copy(installed / "share/ombrel13/door", door_dir, fs::copy_options::recursive);
        fs::create_directory(node_dir);
        fs::copy_file(door_dir / "drop/pty/DOOR.SYS", node_dir / "DOOR.SYS");
    }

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

    // A whole session: every page asked for arrives as the installed door directory holds it,
    // and the drop file is written back in the node.
    void expect_every_page_served(const std::string& door = "")
    {
        std::string drop_file = read_file(node_dir / "DOOR.SYS");
        ProcessResult r =
            call({"--expect", INTRO_END, "--get", "GET bbs.htm second.htm hyper.htm texture.htm",
                  "--receive", "7", "--get", "GET quit.htm", "--receive", "1", "--wait-exit"},
                 door);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("door exited with code 0"), std::string::npos) << r.out;
        for (const std::string& page : PAGES)
            EXPECT_EQ(read_file(base / "got" / page), read_file(door_dir / page)) << page;
        EXPECT_NE(read_file(node_dir / "DOOR.SYS"), drop_file) << "written back in the node";
    }

    fs::path base, installed, door_dir, node_dir;
};

class InstalledDoor : public LaidOutDoor {
protected:
    void SetUp() override
    {
        LaidOutDoor::SetUp();
        stage = base / "stage";
        ProcessResult r =
            run_program(CMAKE_COMMAND, {"--install", OMBREL_BINARY_DIR, "--prefix", PREFIX},
                        {"DESTDIR=" + stage.string(), "PATH=/usr/bin:/bin"}, base.string(), 120);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        lay_out(stage / PREFIX.substr(1));
    }

    fs::path stage;
};

TEST_F(InstalledDoor, ServesEveryPageWithoutAnyPathChange)
{
    expect_every_page_served();
}

// The sysop's documents go where a packager and man look for them.
TEST_F(InstalledDoor, TheManualAndTheGuidesAreInstalled)
{
    for (const char* document :
         {"share/man/man1/ombrel13.1", "share/doc/ombrel13/README.md",
          "share/doc/ombrel13/sysop-guide.md", "share/doc/ombrel13/developer-guide.md"})
        EXPECT_TRUE(fs::is_regular_file(installed / document)) << document;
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

// `make deb`'s package, unpacked into a scratch root as dpkg would install it under /usr: its
// door serves the pages from its own installed paths, with nothing of the build on PATH.
class DebianPackage : public LaidOutDoor {
protected:
    void SetUp() override
    {
        LaidOutDoor::SetUp();
        // dpkg-deb unpacks the package, dpkg-shlibdeps finds its dependencies as it is made.
        for (const char* tool : {"/usr/bin/dpkg-deb", "/usr/bin/dpkg-shlibdeps"})
            if (!fs::exists(tool))
                GTEST_SKIP() << tool << " is not installed";
        ProcessResult packing = run_program(
            CPACK_COMMAND,
            {"-G", "DEB", "--config", OMBREL_BINARY_DIR "/CPackConfig.cmake", "-B", base / "deb"},
            {"PATH=/usr/bin:/bin"}, base.string(), 240);
        ASSERT_EQ(packing.exit_code, 0) << packing.out << packing.err;
        for (const fs::directory_entry& entry : fs::directory_iterator(base / "deb"))
            if (entry.path().extension() == ".deb")
                package = entry.path();
        ASSERT_FALSE(package.empty()) << packing.out;
        ProcessResult unpacking = run_program("/usr/bin/dpkg-deb", {"-x", package, base / "root"},
                                              {"PATH=/usr/bin:/bin"}, base.string(), 120);
        ASSERT_EQ(unpacking.exit_code, 0) << unpacking.err;
        lay_out(base / "root/usr");
    }

    std::string control_field(const std::string& name)
    {
        return run_program("/usr/bin/dpkg-deb", {"-f", package, name}, {"PATH=/usr/bin:/bin"},
                           base.string())
            .out;
    }

    fs::path package;
};

TEST_F(DebianPackage, ItsDoorServesTheDemoFromItsInstalledPaths)
{
    EXPECT_NE(read_file(door_dir / "run").find("exec \"/usr/bin/ombrel13\""), std::string::npos);
    EXPECT_NE(control_field("Depends").find("lrzsz"), std::string::npos);
    for (const char* file :
         {"bin/ombrel13-console", "share/man/man1/ombrel13.1", "share/man/man1/ombrel13-console.1",
          "share/doc/ombrel13/README.md", "share/doc/ombrel13/console.md"})
        EXPECT_TRUE(fs::is_regular_file(installed / file)) << file;
    expect_every_page_served();
}

// The programs go into the package stripped: a sysop's node gets the door, not its debugging
// information.
TEST_F(DebianPackage, ItsProgramsAreStripped)
{
    for (const char* program :
         {"bin/ombrel13", "bin/ombrel13-console", "libexec/ombrel13/vpc-command"}) {
        ProcessResult sections = run_program("/usr/bin/readelf", {"-S", "-W", installed / program},
                                             {"PATH=/usr/bin:/bin"}, base.string());
        ASSERT_EQ(sections.exit_code, 0) << sections.err;
        EXPECT_EQ(sections.out.find(".symtab"), std::string::npos) << program;
        EXPECT_EQ(sections.out.find(".debug_info"), std::string::npos) << program;
    }
}

} // namespace
