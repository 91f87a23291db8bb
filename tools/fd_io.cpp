// Bounded writes for the test caller's relays.
#include "tools/fd_io.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

// Switches a descriptor to non-blocking mode and writes a whole buffer to such a descriptor,
// sleeping in poll while it is full.
bool make_non_blocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool write_all(int fd, std::string_view bytes, int timeout_ms)
{
    while (!bytes.empty()) {
        const ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(size_t(written));
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written == 0 || errno != EAGAIN)
            return false;
        pollfd waiting{fd, POLLOUT, 0};
        // Each wait gets the full timeout, so a slow reader that keeps making room can stretch the
        // call beyond timeout_ms.
        if (poll(&waiting, 1, timeout_ms) != 1)
            return false;
    }
    return true;
}
