// Child programs: the command interpreter runs a command line while the door waits. The door's
// screen and port are not handed over and restored yet.

#include "door/internal.h"

#include "vpc/dos_exec.h"

#include <cerrno>

int16_t _swap = 0;
int16_t _useems = 0;
char* _swappath = nullptr;

char od_spawn(char* command_line)
{
    const char* comspec = vpc::dos_getenv("COMSPEC");
    char slash_c[] = "/c";
    char* argv[] = {const_cast<char*>(comspec ? comspec : "command.com"), slash_c, command_line,
                    nullptr};
    return od_spawnvpe(0, argv[0], argv, nullptr) == -1 ? FALSE : TRUE;
}

int od_spawnvpe(int mode, char* path, char** argv, char** envp)
{
    if (!inited)
        od_init();
    if (mode != 0) {
        errno = EINVAL;
        return -1;
    }
    return _doxspawn(path, argv, envp);
}
