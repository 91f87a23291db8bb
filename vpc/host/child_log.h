// A child's standard error on its way to the sysop's log. It goes through a pipe the door reads
// while the child runs, so that what one child may add is bounded: past the bound the rest is
// read and dropped, and a line at the end of the child's part says how much was cut.
#pragma once

#include "vpc/host/host.h"

#include <cstddef>
#include <poll.h>
#include <vector>

namespace vpc::host {

class ChildLog {
public:
    static constexpr size_t LIMIT = 1024 * 1024; // what one child may add

    // Opens the child's part of `log` (-1: there is none) with the time and its command.
    ChildLog(int log, const ChildRequest& request);
    ~ChildLog();
    ChildLog(const ChildLog&) = delete;
    ChildLog& operator=(const ChildLog&) = delete;

    int child_end() const { return child_end_; } // the child's standard error; -1 for none
    void close_child_end();                      // once the child holds its own copy
    void pump();                                 // takes what the child has written
    void want(std::vector<pollfd>& fds) const;   // what to wait for until there is more
    void heard(const std::vector<pollfd>& fds);  // what that wait found
    void finish();                               // the rest there is now, and what was cut

private:
    void keep(const char* bytes, size_t size);

    int log_ = -1;
    int door_end_ = -1;
    int child_end_ = -1;
    size_t kept_ = 0;
    size_t cut_ = 0;
    bool may_give_ = true; // as the last wait found it, or the last read left it
};

} // namespace vpc::host
