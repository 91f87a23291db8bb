// page_transfer: what one request costs the caller, the door against the sender's own cost.
// Three servers run at once, each on a pty of its own with rz on the far end (started when the
// sender's ZRQINIT arrives, fed only its own session's bytes): the door; a bare server that runs
// sz once per file; one sz sending all the files. Rounds alternate between them, so that the
// machine's moods fall on all three alike, and each round is timed from the request line to the
// last file received. Prints the medians and the ratio door / bare per file with its target.
//
//   page_transfer BUILD_DIR [ROUNDS]

#include "bench/median.h"
#include "tools/caller_line.h"
#include "tools/caller_session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int DEFAULT_ROUNDS = 21;
constexpr int WARM_UP_ROUNDS = 2;
constexpr int TIMEOUT_SECONDS = 30;
constexpr double TARGET_RATIO = 1.10;
const std::string REQUEST = "GET bbs.htm texture.htm\r";
const std::vector<std::string> SENT = {"bbs.htm", "horse.gif", "texture.htm", "myrrbkg.gif"};
const std::vector<std::string> NODE_FILES = {"bbs.htm",     "horse.gif", "texture.htm",
                                             "myrrbkg.gif", "quit.htm",  "ombrel13.ini"};
const std::string PROMPT = "Hit $ or q";

struct Server {
    const char* label = "";
    std::string command;
    std::unique_ptr<CallerLine> line;
    std::unique_ptr<CallerSession> session;
    fs::path into;
    std::vector<double> round_ms;
};

FILE* report = stdout;

bool fail(const std::string& what)
{
    std::fprintf(report, "page_transfer: %s\n", what.c_str());
    return false;
}

// A node directory as a BBS leaves it: the example pages, settings and a DOOR.SYS for a pty.
fs::path make_node(const fs::path& base)
{
    const fs::path examples = OMBREL_SOURCE_DIR "/examples";
    fs::path node = base / "node";
    fs::create_directories(node);
    for (const std::string& name : NODE_FILES)
        fs::copy_file(examples / name, node / name);
    fs::copy_file(examples / "drop/pty/DOOR.SYS", node / "DOOR.SYS");
    return node;
}

bool start(Server& server, const fs::path& node, const fs::path& build, const fs::path& base)
{
    DoorLaunch launch;
    launch.command = server.command;
    launch.directory = node.string();
    const char* path = std::getenv("PATH");
    launch.environment = {"PATH=" + (build / "tools").string() + ":" + (path ? path : "/usr/bin")};
    std::string error;
    server.line = CallerLine::run_door(launch, error);
    if (!server.line)
        return fail(error);
    server.into = base / ("got-" + std::to_string(server.line->door_pid()));
    fs::create_directories(server.into);
    server.session =
        std::make_unique<CallerSession>(*server.line, server.into.string(), TIMEOUT_SECONDS);
    return server.session->expect(PROMPT) || fail(server.session->failure());
}

// One request; its time in milliseconds, or a negative number when it failed.
double one_round(Server& server)
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point begun = Clock::now();
    bool ok = server.session->send(REQUEST) && server.session->receive_files(int(SENT.size()));
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
    if (!ok) {
        fail(std::string(server.label) + ": " + server.session->failure());
        return -1;
    }
    server.session->settle();
    for (const std::string& name : SENT)
        fs::remove(server.into / name);
    return ms;
}

bool run_rounds(std::vector<Server>& servers, int rounds)
{
    for (int round = 0; round < WARM_UP_ROUNDS + rounds; ++round) {
        for (Server& server : servers) {
            double ms = one_round(server);
            if (ms < 0)
                return false;
            if (round >= WARM_UP_ROUNDS)
                server.round_ms.push_back(ms);
        }
    }
    return true;
}

void print_results(const std::vector<Server>& servers, int rounds)
{
    std::fprintf(report,
                 "transfer of \"GET bbs.htm texture.htm\" (%zu files), medians of %d "
                 "alternating rounds:\n",
                 SENT.size(), rounds);
    for (const Server& server : servers) {
        double ms = median(server.round_ms);
        std::fprintf(report, "  %-40s %7.1f ms  %6.2f ms a file\n", server.label, ms,
                     ms / double(SENT.size()));
    }
    double ratio = median(servers[0].round_ms) / median(servers[1].round_ms);
    std::fprintf(report, "  door / bare per file: %.2f (target at most %.2f)\n", ratio,
                 TARGET_RATIO);
}

void quit(Server& server)
{
    if (server.session && server.session->send("$"))
        server.session->wait_exit();
    if (server.line)
        server.line->hang_up(true);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: page_transfer BUILD_DIR [ROUNDS]\n");
        return 2;
    }
    fs::path build = fs::absolute(argv[1]);
    int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : DEFAULT_ROUNDS;
    // The caller's running commentary and the senders' progress reports go nowhere; the
    // figures go to where standard output was.
    report = fdopen(dup(fileno(stdout)), "w");
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);

    std::string pattern = (fs::temp_directory_path() / "page-transfer-XXXXXX").string();
    fs::path base = mkdtemp(pattern.data());
    fs::path node = make_node(base);
    std::string bare = (build / "bench/bare_server").string();
    std::string files;
    for (const std::string& name : SENT)
        files += " " + name;
    std::vector<Server> servers(3);
    servers[0].label = "the door";
    servers[0].command = (build / "ombrel13").string();
    servers[1].label = "a bare server, one sz a file";
    servers[1].command = bare + files;
    servers[2].label = "one sz for all the files";
    servers[2].command = bare + " --one-session" + files;
    bool ok = true;
    for (Server& server : servers)
        ok = ok && start(server, node, build, base);
    ok = ok && run_rounds(servers, rounds);
    if (ok)
        print_results(servers, rounds);
    for (Server& server : servers)
        quit(server);
    fs::remove_all(base);
    std::fclose(report);
    return ok ? 0 : 1;
}
