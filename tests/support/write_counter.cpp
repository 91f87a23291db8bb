// The inotify watch behind WriteCounter: a close after a change, or a rename onto the name,
// is one new version of the file.

#include "tests/support/write_counter.h"

#include <strings.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace testing_support {

WriteCounter::WriteCounter(const std::filesystem::path& directory, std::string name)
    : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(name))
{
    inotify_add_watch(fd_, directory.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO);
}

WriteCounter::~WriteCounter()
{
    close(fd_);
}

int WriteCounter::writes()
{
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;) {
        for (char* p = buffer; p < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            p += sizeof(inotify_event) + event->len;
            if (event->len == 0 || strcasecmp(event->name, name_.c_str()) != 0)
                continue;
            if (event->mask & IN_MODIFY)
                modified_ = true;
            if ((event->mask & IN_CLOSE_WRITE) && modified_)
                ++count_;
            if (event->mask & IN_CLOSE_WRITE)
                modified_ = false;
            if (event->mask & IN_MOVED_TO)
                ++count_;
        }
    }
    return count_;
}

} // namespace testing_support
