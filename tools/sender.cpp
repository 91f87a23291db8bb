#include "tools/sender.h"

#include "tools/program_search.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr size_t CHUNK = 4096;

bool write_all(int fd, const char* bytes, size_t size)
{
    for (size_t done = 0; done < size;) {
        ssize_t n = write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Carries the bytes between the line and the sender's end until the sender has closed it; what
// the caller sent after that stays on the line.
void relay(int line, int sender)
{
    pollfd waiting[2] = {{sender, POLLIN, 0}, {line, POLLIN, 0}};
    char bytes[CHUNK];
    while (poll(waiting, 2, -1) > 0 || errno == EINTR) {
        if (waiting[0].revents != 0) {
            ssize_t n = read(sender, bytes, sizeof bytes);
            if (n <= 0 || !write_all(line, bytes, size_t(n)))
                return;
        }
        if (waiting[1].revents != 0) {
            ssize_t n = read(line, bytes, sizeof bytes);
            if (n <= 0 || !write_all(sender, bytes, size_t(n)))
                waiting[1].fd = -1;
        }
    }
}

} // namespace

int run_sender_relayed(const std::string& path, const std::vector<std::string>& arguments, int line,
                       int error_fd)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0) {
        dup2(ends[1], STDIN_FILENO);
        dup2(ends[1], STDOUT_FILENO);
        dup2(error_fd, STDERR_FILENO);
        exec_program(path, arguments);
        _exit(127);
    }
    close(ends[1]);
    if (child > 0)
        relay(line, ends[0]);
    close(ends[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
