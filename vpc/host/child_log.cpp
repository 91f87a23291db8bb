// The bounded child log. A sender that floods its standard error (it happens: one that cannot
// reach its line may repeat its complaint without end) would otherwise fill the sysop's disk.

#include "vpc/host/child_log.h"

#include "vpc/host/wait_set.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace vpc::host {

namespace {

constexpr size_t LOG_TIME_SIZE = 32;  // "YYYY-MM-DD HH:MM:SS" and room to spare
constexpr size_t READ_CHUNK = 65536;  // taken from the pipe at a time
constexpr size_t READS_PER_PUMP = 16; // so that a flood leaves the wait time for the rest

void write_all(int fd, const char* data, size_t size)
{
    for (size_t done = 0; done < size;) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

void write_all(int fd, const std::string& text)
{
    write_all(fd, text.data(), text.size());
}

std::string time_stamp()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    char stamp[LOG_TIME_SIZE] = {};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    return stamp;
}

} // namespace

ChildLog::ChildLog(int log, const ChildRequest& request)
{
    int ends[2] = {-1, -1};
    if (log < 0 || pipe2(ends, O_CLOEXEC) != 0)
        return;
    log_ = log;
    door_end_ = ends[0];
    child_end_ = ends[1];
    fcntl(door_end_, F_SETFL, fcntl(door_end_, F_GETFL) | O_NONBLOCK);
    std::string line = time_stamp();
    for (const std::string& argument : request.arguments)
        line += " " + argument;
    write_all(log_, line + "\n");
}

ChildLog::~ChildLog()
{
    close_child_end();
    if (door_end_ >= 0)
        ::close(door_end_);
}

void ChildLog::close_child_end()
{
    if (child_end_ >= 0)
        ::close(child_end_);
    child_end_ = -1;
}

// The pipe is read only when the wait found bytes in it, or the last read filled the buffer.
void ChildLog::pump()
{
    char buffer[READ_CHUNK];
    for (size_t reads = 0; door_end_ >= 0 && may_give_ && reads < READS_PER_PUMP; ++reads) {
        ssize_t n = ::read(door_end_, buffer, sizeof buffer);
        may_give_ = n == ssize_t(sizeof buffer);
        if (n > 0) {
            keep(buffer, size_t(n));
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            ::close(door_end_); // every writer has gone
            door_end_ = -1;
        }
    }
}

void ChildLog::want(std::vector<pollfd>& fds) const
{
    if (door_end_ >= 0)
        fds.push_back({door_end_, POLLIN, 0});
}

void ChildLog::heard(const std::vector<pollfd>& fds)
{
    may_give_ |= found_on(fds, door_end_) != 0;
}

// What a program the child left running still writes is not waited for. What the child wrote
// as it ended may have come after the last wait looked, and so the pipe is read once more.
void ChildLog::finish()
{
    may_give_ = true;
    for (size_t pumps = 0; door_end_ >= 0 && pumps < LIMIT / READ_CHUNK; ++pumps) {
        size_t before = kept_ + cut_;
        pump();
        if (kept_ + cut_ == before)
            break;
    }
    if (cut_ > 0)
        write_all(log_, "[" + std::to_string(cut_) +
                            " more bytes of its error output cut: a program may add at most " +
                            std::to_string(LIMIT) + " bytes to this log]\n");
}

void ChildLog::keep(const char* bytes, size_t size)
{
    size_t room = LIMIT - kept_;
    size_t kept = size < room ? size : room;
    write_all(log_, bytes, kept);
    kept_ += kept;
    cut_ += size - kept;
}

} // namespace vpc::host
