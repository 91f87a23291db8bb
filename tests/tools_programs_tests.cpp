// Tests of the separate programs, run as built: vpc-command's splitting, redirections and PATH
// lookup; zsend and the test caller moving real files by Zmodem over a real pty with lrzsz; and
// how each reports bad input.
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using testing_support::read_file;

// These are full paths because run() starts programs with execv, which does no search. The strings
// are built in the order written, so TOOLS_DIR has to come first.
const std::string TOOLS_DIR = std::string(OMBREL_BINARY_DIR) + "/tools";
const std::string VPC_COMMAND = TOOLS_DIR + "/vpc-command";
const std::string ZSEND = TOOLS_DIR + "/zsend";
const std::string CALLER = TOOLS_DIR + "/caller";

// `status` is the exit code, or 128 plus the signal number if a signal ended the program.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Replaces a file that is already there. The stream is a temporary that closes at the end of the
// statement, so the content is in the file before a program is started.
void write_file(const fs::path& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// Gives each test a directory of its own, in which run() starts a program and waits for it to end.
// Standard input, output and error are plain files there, so a program can write a lot without
// blocking on a full pipe while the test waits. become() is the child's half of run() and never
// returns.
class ToolsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = testing_support::make_temporary_directory("tools-test");
        ASSERT_FALSE(dir_.empty());
        // The programs inherit the test's environment. A port already bound there would upset the
        // cases that expect it to be unbound.
        for (const char* port : {"VPC_COM1", "VPC_COM2", "VPC_COM3", "VPC_COM4"}) {
            unsetenv(port);
        }
    }

    void TearDown() override { fs::remove_all(dir_); }

    // Runs a program in the test's directory with the tools first on PATH (unless `environment`
    // sets PATH), `input` on its standard input, and `environment` added; `inherited_fd` stays
    // open in it.
    Outcome run(std::vector<std::string> arguments, std::vector<std::string> environment = {},
                const std::string& input = "", int inherited_fd = -1)
    {
        // Each run overwrites these three files, so their contents are copied into the Outcome
        // before returning.
        const fs::path in = dir_ / ".in", out = dir_ / ".out", err = dir_ / ".err";
        write_file(in, input);
        // Put first because become() sets the entries in order and the last one for a name wins. A
        // PATH given by the test therefore replaces this one.
        environment.insert(environment.begin(), "PATH=" + TOOLS_DIR + ":" + std::getenv("PATH"));
        const pid_t pid = fork();
        if (pid == 0) {
            become(arguments, environment, in, out, err, inherited_fd);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A program ended by signal 9 gives 137, as it would in a shell.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_file(out),
                read_file(err)};
    }

    fs::path dir_;

private:
    [[noreturn]] void become(std::vector<std::string>& arguments,
                             std::vector<std::string>& environment, const fs::path& in,
                             const fs::path& out, const fs::path& err, int inherited_fd)
    {
        // Status 126 tells this failure apart from 127, which means the program could not be
        // executed.
        if (chdir(dir_.c_str()) != 0) {
            _exit(126);
        }
        dup2(open(in.c_str(), O_RDONLY), STDIN_FILENO);
        dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
        dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
        // Clears the close-on-exec flag, in this process only, so the descriptor stays open across
        // execv under the same number it has in the test.
        if (inherited_fd >= 0) {
            fcntl(inherited_fd, F_SETFD, 0);
        }
        // putenv keeps the pointer it is given, not a copy, so the strings must live until execv.
        // They belong to run(), whose frame is still there.
        for (const std::string& entry : environment) {
            putenv(const_cast<char*>(entry.c_str()));
        }
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only if execv failed. _exit skips the exit handlers and stream buffers copied
        // from the test process, which must not run or be written a second time.
        _exit(127);
    }
};

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t occurrences(const std::string& text, const std::string& word)
{
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        ++count;
    }
    return count;
}

// Bytes that a Zmodem link must escape (ZDLE, XON, XOFF, CR after @) and every other value.
std::string awkward_bytes(size_t size)
{
    // The seed is fixed, so the same size gives the same bytes each time, and a test can call this
    // again to get the expected content.
    std::mt19937 generator(1234);
    // These eight bytes come first whatever the size; a size below eight still returns all of
    // them.
    std::string bytes = "\x18\x11\x13\x91\x93@\r\x8d";
    while (bytes.size() < size) {
        bytes += static_cast<char>(generator() & 0xff);
    }
    return bytes;
}

// ---- vpc-command ----

struct CommandCase {
    const char* what;
    std::vector<std::string> tail; // the arguments after /c
    std::string out;
    int status;
    // An empty string occurs in any text, so it asks for nothing.
    std::string err_contains;
};

// GoogleTest uses this to show a failing case by its description instead of by its raw bytes.
void PrintTo(const CommandCase& c, std::ostream* os)
{
    *os << c.what;
}

class VpcCommandLine : public ToolsTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(VpcCommandLine, RunsAsDosWould)
{
    const CommandCase& c = GetParam();
    // A tail of one element reaches the program as a single argument, which it has to split
    // itself. Several elements have to be joined into a line first.
    std::vector<std::string> arguments{VPC_COMMAND, "/c"};
    arguments.insert(arguments.end(), c.tail.begin(), c.tail.end());
    const Outcome outcome = run(arguments);
    EXPECT_EQ(outcome.status, c.status) << c.what << "\n" << outcome.err;
    EXPECT_EQ(outcome.out, c.out) << c.what;
    EXPECT_NE(outcome.err.find(c.err_contains), std::string::npos) << c.what << "\n" << outcome.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VpcCommandLine,
    ::testing::Values(
        CommandCase{"arguments are joined into one line", {"echo", "a", "b"}, "a b\n", 0, ""},
        CommandCase{"one line is split at blanks", {"echo  a   b"}, "a b\n", 0, ""},
        CommandCase{"a stray CR separates like a blank", {"echo\r", "a\r"}, "a\n", 0, ""},
        CommandCase{"quotes group and are removed", {"echo \"x  y\" z"}, "x  y z\n", 0, ""},
        CommandCase{"no shell: ; | $() && are words",
                    {"echo a;b | $(id) && `id`"},
                    "a;b | $(id) && `id`\n",
                    0,
                    ""},
        CommandCase{"a quoted > is a word", {"echo \">\" x"}, "> x\n", 0, ""},
        CommandCase{"NUL swallows output", {"echo", "hi", ">", "NUL"}, "", 0, ""},
        CommandCase{"device names attached, any case, with colon", {"echo hi >nul:"}, "", 0, ""},
        CommandCase{"CON is the console", {"echo hi >con"}, "hi\n", 0, ""},
        CommandCase{"DOS names find Linux programs", {"ECHO.EXE", "hi"}, "hi\n", 0, ""},
        CommandCase{"the program's exit status is returned", {"sh -c \"exit 7\""}, "", 7, ""},
        CommandCase{"a missing program", {"NOSUCH.COM", "x"}, "", 1, "Bad command or file name"},
        CommandCase{"a redirection without a target", {"echo hi >"}, "", 1, "redirection"},
        CommandCase{"an unbound port", {"echo hi > COM2"}, "", 1, "COM2 is not bound"},
        CommandCase{"an unopenable file", {"echo hi > no/such/dir/f"}, "", 1, "no/such/dir/f"}));

TEST_F(ToolsTest, VpcCommand_RedirectsToAndFromFiles)
{
    write_file(dir_ / "log.txt", "one\n");
    // The switch is in upper case here and the redirection has no blanks around it; neither may
    // make a difference. The line already in the file must be kept.
    EXPECT_EQ(run({VPC_COMMAND, "/C", "echo two>>log.txt"}).status, 0);
    EXPECT_EQ(run({VPC_COMMAND, "/c", "echo", "new", ">", "new.txt"}).status, 0);
    EXPECT_EQ(read_file(dir_ / "log.txt"), "one\ntwo\n");
    EXPECT_EQ(read_file(dir_ / "new.txt"), "new\n");
    EXPECT_EQ(run({VPC_COMMAND, "/c", "cat <log.txt"}).out, "one\ntwo\n");
}

TEST_F(ToolsTest, VpcCommand_ComPortIsTheInheritedLine)
{
    const fs::path line = dir_ / "line";
    // Opened close-on-exec, so it reaches the program only because it is also passed to run() as
    // `inherited_fd`. The number in VPC_COM1 means the same file on both sides.
    const int fd = open(line.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const Outcome outcome = run({VPC_COMMAND, "/c", "echo on the line > com1"},
                                {"VPC_COM1=fd:" + std::to_string(fd)}, "", fd);
    close(fd);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(read_file(line), "on the line\n");
}

// The interpreter runs the sender adapter built into it without loading itself again, but only
// when the zsend found on PATH is that very adapter: a sysop's own zsend ahead of it on PATH wins.
TEST_F(ToolsTest, VpcCommand_RunsTheZsendFoundOnPath)
{
    // Without a file to send, the adapter prints its usage and fails, which is enough to show
    // which program ran.
    const Outcome built_in = run({VPC_COMMAND, "/c", "zsend"});
    EXPECT_EQ(built_in.status, 1);
    EXPECT_NE(built_in.err.find("zsend: usage: zsend"), std::string::npos) << built_in.err;

    write_file(dir_ / "zsend", "#!/bin/sh\necho a sysop zsend \"$@\"\n");
    fs::permissions(dir_ / "zsend", fs::perms::owner_all);
    // The test's directory stands ahead of the tools on this PATH, so the script is found before
    // the adapter.
    const Outcome own = run({VPC_COMMAND, "/c", "zsend page.htm"},
                            {"PATH=" + dir_.string() + ":" + TOOLS_DIR + ":/usr/bin:/bin"});
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_EQ(own.out, "a sysop zsend page.htm\n");
}

TEST_F(ToolsTest, VpcCommand_WithoutSwitchStartsTheSysopShell)
{
    // The shell reads its commands from standard input. Its status 3 must become that of
    // vpc-command, and standard output must hold nothing but what the shell's commands print.
    const Outcome outcome = run({VPC_COMMAND}, {"SHELL=/bin/sh"}, "echo inside\nexit 3\n");
    EXPECT_EQ(outcome.status, 3);
    EXPECT_EQ(outcome.out, "inside\n");
    EXPECT_NE(outcome.err.find("exit"), std::string::npos);
}

// ---- zsend ----

struct ZsendCase {
    const char* what;
    std::vector<std::string> arguments;
    // Set after the PATH from run(), so an entry here can replace it, as the case without sz does.
    std::vector<std::string> environment;
    std::string err_contains;
};

void PrintTo(const ZsendCase& c, std::ostream* os)
{
    *os << c.what;
}

class ZsendRefuses : public ToolsTest, public ::testing::WithParamInterface<ZsendCase> {};

TEST_P(ZsendRefuses, WithAClearMessage)
{
    const ZsendCase& c = GetParam();
    // The page exists in all cases, so a case that names it can fail only for the reason it
    // describes.
    write_file(dir_ / "page.htm", "<html></html>");
    std::vector<std::string> arguments{ZSEND};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const Outcome outcome = run(arguments, c.environment);
    EXPECT_EQ(outcome.status, 1) << c.what;
    EXPECT_NE(outcome.err.find(c.err_contains), std::string::npos) << c.what << "\n" << outcome.err;
}

// fd:1 binds the port to the program's own standard output, which run() has opened. The cases that
// use it must be refused before any transfer, so no real line is needed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZsendRefuses,
    ::testing::Values(ZsendCase{"no file", {}, {"VPC_COM1=fd:1"}, "usage"},
                      ZsendCase{"no line", {"page.htm"}, {}, "none of VPC_COM1 to VPC_COM4"},
                      ZsendCase{"a missing file", {"gone.htm"}, {"VPC_COM1=fd:1"}, "gone.htm"},
                      ZsendCase{"a bad port", {"--port", "5", "page.htm"}, {}, "--port"},
                      ZsendCase{"an unbound port",
                                {"--port", "2", "page.htm"},
                                {"VPC_COM1=fd:1"},
                                "COM2 is not bound"},
                      ZsendCase{"no sz",
                                {"page.htm"},
                                {"VPC_COM1=fd:1", "PATH=/nonexistent"},
                                "sz (or lsz) is not on PATH"}));

// ---- zsend and the caller over a real pty ----

struct TransferCase {
    const char* what;
    bool pass_descriptor; // VPC_COM1=fd:N rather than the pty's path
};

void PrintTo(const TransferCase& c, std::ostream* os)
{
    *os << c.what;
}

class ZmodemOverPty : public ToolsTest, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(ZmodemOverPty, FilesArriveByteForByte)
{
    const std::string binary = awkward_bytes(40000);
    const std::string page = "<HTML><BODY>Hello</BODY></HTML>\r\n";
    fs::create_directory(dir_ / "door");
    write_file(dir_ / "door" / "horse.gif", binary);
    write_file(dir_ / "door" / "bbs.htm", page);
    // The caller plays the remote end. It starts the command in `door`, stores what arrives in
    // `got`, expects two files and then waits for the door to end. NUL takes the sender's standard
    // output.
    std::vector<std::string> arguments{CALLER,
                                       "--run-door",
                                       VPC_COMMAND + " /c zsend bbs.htm horse.gif > NUL",
                                       "--door-dir",
                                       (dir_ / "door").string(),
                                       "--into",
                                       (dir_ / "got").string(),
                                       "--receive",
                                       "2",
                                       "--wait-exit"};
    if (GetParam().pass_descriptor) {
        arguments.push_back("--pass-fd");
    }
    const Outcome outcome = run(arguments);
    // The checks below make sense only after a finished transfer; the message shows both outputs
    // if there was none.
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_EQ(read_file(dir_ / "got" / "bbs.htm"), page);
    EXPECT_EQ(read_file(dir_ / "got" / "horse.gif"), binary);
    // The page is 31 characters plus CR and LF, 33 bytes in all, so a line end translated on the
    // way would show in the count as well.
    EXPECT_NE(
        outcome.out.find("files received: 2\n  bbs.htm (33 bytes)\n  horse.gif (40000 bytes)"),
        std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("door exited with code 0"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Lines, ZmodemOverPty,
                         ::testing::Values(TransferCase{"descriptor", true},
                                           TransferCase{"device path", false}),
                         [](const auto& info) {
                             // Test names may not contain blanks, so `what`, which is "device
                             // path" in one case, cannot be used for them.
                             return info.param.pass_descriptor ? "Fd" : "Path";
                         });

// The door starts one sender per page, and pages and images are mostly one or two kilobytes:
// each of those runs must end as the good transfer it was, with nothing said of a skip, an
// error or a retry.
TEST_F(ToolsTest, Zsend_ReportsEveryGoodTransferAsGood)
{
    constexpr int PAGES = 6;
    fs::create_directory(dir_ / "door");
    // The sizes rise by 180 bytes from 1204 for the first page to 2104 for the sixth.
    for (int page = 1; page <= PAGES; ++page)
        write_file(dir_ / "door" / ("p" + std::to_string(page) + ".gif"),
                   awkward_bytes(1024 + 180 * size_t(page)));
    // Inside double quotes the shell expands $page but leaves > NUL to vpc-command. Each page gets
    // a new vpc-command, found through the PATH that run() sets.
    write_file(dir_ / "door" / "door.sh",
               "#!/bin/sh\nfor page in p*.gif; do vpc-command /c \"zsend $page > NUL\"; done\n");
    fs::permissions(dir_ / "door" / "door.sh", fs::perms::owner_all);
    const Outcome outcome =
        run({CALLER, "--run-door", (dir_ / "door" / "door.sh").string(), "--pass-fd", "--door-dir",
             (dir_ / "door").string(), "--into", (dir_ / "got").string(), "--receive",
             std::to_string(PAGES), "--wait-exit"});
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    for (int page = 1; page <= PAGES; ++page)
        EXPECT_EQ(read_file(dir_ / "got" / ("p" + std::to_string(page) + ".gif")),
                  awkward_bytes(1024 + 180 * size_t(page)));
    // One message for each page shows that every run reported success, which the files alone would
    // not prove.
    EXPECT_EQ(occurrences(outcome.err, "Transfer complete"), size_t(PAGES)) << outcome.err;
    for (const char* alarm : {"skipped", "ERROR", "Retry"})
        EXPECT_EQ(outcome.err.find(alarm), std::string::npos) << alarm << " in:\n" << outcome.err;
}

// A door made of several programs: text, a request read from the line, two separate sender
// runs (so two rz runs), more text, and an exit code of its own.
TEST_F(ToolsTest, Caller_PlaysAScriptAgainstADoor)
{
    fs::create_directory(dir_ / "door");
    write_file(dir_ / "door" / "page.htm", "<HTML>page</HTML>\n");
    // The single quotes keep the redirections from /bin/sh, so vpc-command handles them and COM1
    // means the line. dd takes exactly 13 bytes, the length of the request; asked for more, it
    // would go on waiting.
    write_file(dir_ / "door" / "door.sh",
               "#!/bin/sh\n"
               "vpc-command /c 'echo Welcome, send your request > COM1'\n"
               "vpc-command /c 'dd bs=1 count=13 of=request.txt status=none < COM1'\n"
               "vpc-command /c 'zsend page.htm > NUL'\n"
               "vpc-command /c 'zsend request.txt > NUL'\n"
               "vpc-command /c 'echo Goodbye > COM1'\n"
               "exit 3\n");
    fs::permissions(dir_ / "door" / "door.sh", fs::perms::owner_all);
    // The caller's steps follow the door's own order: wait for the greeting, send the request,
    // receive two files, then wait for the farewell. Changing one script means changing the other.
    const Outcome outcome =
        run({CALLER, "--run-door", (dir_ / "door" / "door.sh").string(), "--pass-fd", "--door-dir",
             (dir_ / "door").string(), "--into", (dir_ / "got").string(), "--expect",
             "send your request", "--get", "GET page.htm", "--receive", "2", "--expect", "Goodbye",
             "--wait-exit"});
    // The door exits with 3, yet the caller succeeds. It reports the door's code in its output and
    // does not take it over as its own status.
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    // --get ends the request with a CR: 12 characters and the CR make the 13 bytes that dd reads
    // and the summary below lists.
    EXPECT_EQ(read_file(dir_ / "got" / "request.txt"), "GET page.htm\r");
    EXPECT_EQ(read_file(dir_ / "got" / "page.htm"), "<HTML>page</HTML>\n");
    EXPECT_NE(outcome.out.find("door: Welcome, send your request\n"), std::string::npos);
    EXPECT_NE(outcome.out.find("received page.htm (18 bytes)\n"), std::string::npos);
    EXPECT_NE(outcome.out.find("door: Goodbye\n"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("door exited with code 3\n"), std::string::npos);
    // The sender may repeat its closing ZFIN; that must not start another rz.
    EXPECT_EQ(occurrences(outcome.out, "zmodem transfer starting"), 2u) << outcome.out;
    EXPECT_NE(
        outcome.out.find("files received: 2\n  page.htm (18 bytes)\n  request.txt (13 bytes)"),
        std::string::npos)
        << outcome.out;
}

TEST_F(ToolsTest, Caller_FailsWhenTheDoorEndsBeforeWhatItExpects)
{
    // The first text arrives and the second never does. The end of the door must end the wait with
    // an error that names the missing text.
    const Outcome outcome =
        run({CALLER, "--run-door", VPC_COMMAND + " /c echo Hello > COM1", "--into",
             (dir_ / "got").string(), "--expect", "Hello", "--expect", "Goodbye"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.out.find("door: Hello"), std::string::npos);
    EXPECT_NE(outcome.err.find("the door ended while waiting for 'Goodbye'"), std::string::npos)
        << outcome.err;
}

TEST_F(ToolsTest, Caller_RefusesABadScript)
{
    // In order: no line at all, two kinds of line at once, an unknown escape, and a count that is
    // not a number. Status 2 marks a wrong command line, where a script that fails while running
    // gives 1.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{CALLER, "--expect", "x"},
          {CALLER, "--line", "/dev/null", "--connect", "localhost:1"},
          {CALLER, "--line", "/dev/null", "--send", "\\q"},
          {CALLER, "--line", "/dev/null", "--receive", "none"}}) {
        const Outcome outcome = run(arguments);
        EXPECT_EQ(outcome.status, 2) << arguments.back();
        EXPECT_NE(outcome.err.find("usage"), std::string::npos);
    }
}

} // namespace
