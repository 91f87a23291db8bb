// One wait on several descriptors: each party puts in what it waits for, and afterwards takes
// back what the wait found on its own descriptors, so that it reads only what may have bytes.
#pragma once

#include <poll.h>
#include <vector>

namespace vpc::host {

// What the wait found on `fd`, over every entry it has in `fds`; 0 for a descriptor of -1.
inline short found_on(const std::vector<pollfd>& fds, int fd)
{
    short found = 0;
    for (const pollfd& entry : fds)
        if (fd >= 0 && entry.fd == fd)
            found |= entry.revents;
    return found;
}

} // namespace vpc::host
