#include "bench/bench_node.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <linux/perf_event.h>
#include <sstream>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace bench {

namespace {

const std::vector<std::string> NODE_FILES = {"bbs.htm",     "horse.gif", "texture.htm",
                                             "myrrbkg.gif", "quit.htm",  "ombrel13.ini"};
const std::string PROMPT = "Hit $ or q";
// The times in /proc/PID/stat, fields counted from 1: utime, stime, cutime, cstime.
constexpr int STAT_FIRST_TIME_FIELD = 14;
constexpr int STAT_LAST_TIME_FIELD = 17;
constexpr std::chrono::seconds IDLE_WAIT_LIMIT{5};
constexpr std::chrono::microseconds IDLE_LOOK_INTERVAL{100};

bool fail(Server& server, const std::string& why)
{
    server.failure = why;
    return false;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The process's own and its waited-for children's time; the command name in parentheses may
// hold blanks.
double process_cpu_seconds(pid_t pid)
{
    std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t name_end = text.rfind(')');
    if (name_end == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(name_end + 2));
    std::string field;
    long long ticks = 0;
    for (int number = 3; fields >> field && number <= STAT_LAST_TIME_FIELD; ++number)
        if (number >= STAT_FIRST_TIME_FIELD)
            ticks += std::stoll(field);
    return double(ticks) / double(sysconf(_SC_CLK_TCK));
}

} // namespace

std::string door_command(const fs::path& build)
{
    return (build / "ombrel13").string();
}

std::string bare_server_command(const fs::path& build, bool one_session)
{
    std::string command = (build / "bench/bare_server").string();
    if (one_session)
        command += " --one-session";
    for (const std::string& name : SENT)
        command += " " + name;
    return command;
}

fs::path make_scratch(const std::string& prefix)
{
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    return mkdtemp(pattern.data());
}

fs::path make_node(const fs::path& base, const std::string& name)
{
    const fs::path examples = OMBREL_SOURCE_DIR "/examples";
    fs::path node = base / name;
    fs::create_directories(node);
    for (const std::string& file : NODE_FILES)
        fs::copy_file(examples / file, node / file);
    fs::copy_file(examples / "drop/pty/DOOR.SYS", node / "DOOR.SYS");
    return node;
}

bool launch(Server& server, const fs::path& node, const fs::path& build, const fs::path& base,
            int timeout_seconds)
{
    DoorLaunch door;
    door.command = server.command;
    door.directory = node.string();
    const char* path = std::getenv("PATH");
    door.environment = {"PATH=" + (build / "tools").string() + ":" + (path ? path : "/usr/bin")};
    door.environment.insert(door.environment.end(), server.environment.begin(),
                            server.environment.end());
    server.line = CallerLine::run_door(door, server.failure);
    if (!server.line)
        return false;
    server.into = base / ("got-" + std::to_string(server.line->door_pid()));
    fs::create_directories(server.into);
    server.session =
        std::make_unique<CallerSession>(*server.line, server.into.string(), timeout_seconds);
    return true;
}

bool wait_for_prompt(Server& server)
{
    return server.session->expect(PROMPT) || fail(server, server.session->failure());
}

bool start(Server& server, const fs::path& node, const fs::path& build, const fs::path& base,
           int timeout_seconds)
{
    return launch(server, node, build, base, timeout_seconds) && wait_for_prompt(server);
}

bool request_pages(Server& server)
{
    return (server.session->send(REQUEST) && server.session->receive_files(int(SENT.size()))) ||
           fail(server, server.session->failure());
}

void clear_received(Server& server)
{
    server.session->settle();
    for (const std::string& name : SENT)
        fs::remove(server.into / name);
}

void quit(Server& server)
{
    if (server.session && server.session->send("$"))
        server.session->wait_exit();
    if (server.line)
        server.line->hang_up(true);
}

namespace {

std::vector<pid_t> living_children(pid_t pid)
{
    std::string id = std::to_string(pid);
    std::istringstream listed(read_file("/proc/" + id + "/task/" + id + "/children"));
    std::vector<pid_t> children;
    for (pid_t child = 0; listed >> child;)
        children.push_back(child);
    return children;
}

// The state letter of /proc/PID/stat: R running, S asleep, and so on; 0 once it has gone.
char process_state(pid_t pid)
{
    std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t name_end = text.rfind(')');
    return name_end != std::string::npos && name_end + 2 < text.size() ? text[name_end + 2] : 0;
}

// A task clock on `pid` that its later children inherit; -1 where the kernel refuses it.
int open_task_clock(pid_t pid)
{
    perf_event_attr attributes{};
    attributes.size = sizeof attributes;
    attributes.type = PERF_TYPE_SOFTWARE;
    attributes.config = PERF_COUNT_SW_TASK_CLOCK;
    attributes.inherit = 1;
    return int(syscall(SYS_perf_event_open, &attributes, pid, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

} // namespace

double cpu_seconds(pid_t pid, bool living_children_too)
{
    double seconds = process_cpu_seconds(pid);
    if (living_children_too)
        for (pid_t child : living_children(pid))
            seconds += process_cpu_seconds(child);
    return seconds;
}

CpuMeter::CpuMeter(pid_t server) : server_(server)
{
    std::vector<pid_t> processes = living_children(server);
    processes.push_back(server);
    for (pid_t pid : processes) {
        int counter = open_task_clock(pid);
        if (counter < 0) {
            for (int opened : counters_)
                close(opened);
            counters_.clear();
            return;
        }
        counters_.push_back(counter);
    }
}

CpuMeter::~CpuMeter()
{
    for (int counter : counters_)
        close(counter);
}

double CpuMeter::seconds_once_idle()
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point give_up = Clock::now() + IDLE_WAIT_LIMIT;
    while (!(process_state(server_) == 'S' && living_children(server_).size() <= children_) &&
           Clock::now() < give_up)
        std::this_thread::sleep_for(IDLE_LOOK_INTERVAL);
    return counted_seconds();
}

double CpuMeter::seconds()
{
    children_ = living_children(server_).size();
    return counted_seconds();
}

double CpuMeter::counted_seconds() const
{
    if (!precise())
        return cpu_seconds(server_, true);
    double seconds = 0;
    for (int counter : counters_) {
        uint64_t nanoseconds = 0;
        if (read(counter, &nanoseconds, sizeof nanoseconds) == sizeof nanoseconds)
            seconds += double(nanoseconds) / 1e9;
    }
    return seconds;
}

std::FILE* figures_report(bool senders_too)
{
    std::FILE* report = fdopen(dup(fileno(stdout)), "w");
    std::freopen("/dev/null", "w", stdout);
    if (senders_too)
        std::freopen("/dev/null", "w", stderr);
    return report;
}

} // namespace bench
