// Background programs for process tests: fork and exec with the pipes asked for, poll the
// output, wait with a limit, and stop with hang-up, terminate and kill in turn.

#include "tests/support/background.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

namespace {

// Runs one child program per object: the constructor forks it and keeps its pid and the test's
// ends of the pipes, and write, read_until, wait and signal work on those. Output gathers in
// output_ while read_until runs. Once wait has been called, ended_ keeps signal and the destructor
// off the pid, which may by then be reaped and belong to another process. The destructor reaps or
// stops a child that wait never saw.
constexpr int STOP_STEPS = 20;
constexpr useconds_t STOP_STEP_US = 50000;

// The pointers lead into `texts`, which must outlive the exec. The closing null is how execve
// finds the end.
std::vector<char*> pointers_to(const std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (const std::string& text : texts)
        pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

int exit_code_of(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int stop(pid_t pid)
{
    // Each signal gets 20 steps of 50 ms, about one second, before the next. After about three
    // seconds without a reaped child the result is -1.
    for (int signal : {SIGHUP, SIGTERM, SIGKILL}) {
        kill(pid, signal);
        for (int i = 0; i < STOP_STEPS; ++i) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid)
                return exit_code_of(status);
            usleep(STOP_STEP_US);
        }
    }
    return -1;
}

} // namespace

Background::Options started_with(const std::vector<std::string>& environment,
                                 const std::string& directory, bool pipes)
{
    Background::Options options;
    options.environment = environment;
    options.directory = directory;
    options.pipe_input = pipes;
    options.pipe_output = pipes;
    return options;
}

Background::Background(const std::string& program, const std::vector<std::string>& arguments,
                       const Options& options)
{
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    // Close-on-exec keeps the pipe ends from the program, while the copies dup2 makes stay open.
    // On failure pid_ remains -1 and started() is false.
    if ((options.pipe_input && pipe2(in, O_CLOEXEC) != 0) ||
        (options.pipe_output && pipe2(out, O_CLOEXEC) != 0))
        return;
    std::vector<std::string> argv_texts{program};
    argv_texts.insert(argv_texts.end(), arguments.begin(), arguments.end());
    // Built before the fork, so the child need not allocate memory between fork and exec.
    std::vector<char*> argv = pointers_to(argv_texts);
    std::vector<char*> envp = pointers_to(options.environment);
    pid_ = fork();
    if (pid_ == 0) {
        int input = options.pipe_input ? in[0] : open("/dev/null", O_RDONLY);
        dup2(input, STDIN_FILENO);
        if (options.pipe_output)
            dup2(out[1], STDOUT_FILENO);
        // dup2 onto the same number does nothing and would leave close-on-exec set, so that flag
        // is cleared by hand.
        for (auto [from, as] : options.descriptors)
            if (from == as)
                fcntl(as, F_SETFD, 0);
            else
                dup2(from, as);
        setsid();
        if (options.directory.empty() || chdir(options.directory.c_str()) == 0)
            execve(program.c_str(), argv.data(), envp.data());
        // Reached when chdir or execve fails. The parent still counts the child as started and
        // sees exit code 127.
        _exit(127);
    }
    if (options.pipe_input) {
        close(in[0]);
        input_ = in[1];
    }
    // Were the parent to keep the write end open, read_until would never see the end of the
    // output.
    if (options.pipe_output) {
        close(out[1]);
        output_fd_ = out[0];
    }
}

Background::~Background()
{
    close_input();
    if (output_fd_ >= 0)
        close(output_fd_);
    if (pid_ > 0 && !ended_ && waitpid(pid_, nullptr, WNOHANG) != pid_)
        stop(pid_);
}

bool Background::write(const std::string& text)
{
    return input_ >= 0 && ::write(input_, text.data(), text.size()) == ssize_t(text.size());
}

void Background::close_input()
{
    if (input_ >= 0)
        close(input_);
    input_ = -1;
}

bool Background::read_until(const std::string& text, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The search covers all output so far, so text that came earlier succeeds at once.
    while (output_.find(text) == std::string::npos && output_fd_ >= 0 &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd p{output_fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buffer[4096];
        ssize_t n = read(output_fd_, buffer, sizeof buffer);
        if (n <= 0)
            break;
        output_.append(buffer, size_t(n));
    }
    return output_.find(text) != std::string::npos;
}

int Background::wait(std::chrono::milliseconds limit)
{
    if (pid_ <= 0 || ended_)
        return exit_code_;
    ended_ = true;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            ending_signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            return exit_code_ = exit_code_of(status);
        }
        usleep(STOP_STEP_US);
    }
    // A program that exits by itself on the hang-up still yields its own code, so had_to_stop_ is
    // what marks it late.
    had_to_stop_ = true;
    return exit_code_ = stop(pid_);
}

void Background::signal(int number)
{
    if (pid_ > 0 && !ended_)
        kill(pid_, number);
}

} // namespace testing_support
