// Running a child program: the command tail is built from the arguments and the program is run
// through DOS, with the door staying in memory.

#include "door/internal.h"

#include "vpc/dos_exec.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr int TAIL_MAX = 125;

} // namespace

int _doxspawn(char* path, char** argv, char** envp)
{
    (void)envp;
    uint8_t tail[TAIL_MAX + 3] = {0};
    size_t length = 0;
    for (int i = 1; argv && argv[i]; ++i) {
        size_t add = 1 + std::strlen(argv[i]);
        if (length + add > TAIL_MAX) {
            errno = E2BIG;
            return -1;
        }
        tail[1 + length] = ' ';
        std::memcpy(tail + 2 + length, argv[i], add - 1);
        length += add;
    }
    tail[0] = uint8_t(length);
    tail[1 + length] = '\r';
    if (int error = vpc::dos_exec(path, tail, 0)) {
        errno = error == 2 ? ENOENT : ENOMEM;
        return -1;
    }
    return vpc::dos_return_code();
}
