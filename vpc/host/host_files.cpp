// The host's side of DOS files: what the C library's fopen cannot ask for. A file the door
// makes for its own work (a swap image, a drop file being rewritten) is created by this call
// alone, never through a link someone planted, and readable by its owner only; a rewritten
// file takes the owner and mode of the one it replaces.

#include "vpc/host/host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace vpc::host {

namespace {

constexpr mode_t OWNER_ONLY = S_IRUSR | S_IWUSR;
constexpr mode_t PERMISSION_BITS = 07777;

} // namespace

std::FILE* Host::create_private_file(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, OWNER_ONLY);
    if (fd < 0)
        return nullptr;
    std::FILE* file = fdopen(fd, "w+b");
    if (!file) {
        int error = errno;
        ::close(fd);
        ::unlink(path.c_str());
        errno = error;
    }
    return file;
}

// The owner first: a change of owner may clear the set-id bits that the mode then puts back.
bool Host::take_file_access(const std::string& path, const std::string& model)
{
    struct stat old = {};
    if (::stat(model.c_str(), &old) != 0)
        return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat now = {};
    bool same_owner =
        ::fstat(fd, &now) == 0 && now.st_uid == old.st_uid && now.st_gid == old.st_gid;
    bool taken = (same_owner || ::fchown(fd, old.st_uid, old.st_gid) == 0) &&
                 ::fchmod(fd, old.st_mode & PERMISSION_BITS) == 0;
    ::close(fd);
    return taken;
}

bool Host::disk_space(const std::string& path, uintmax_t& capacity, uintmax_t& available)
{
    std::error_code ec;
    std::filesystem::space_info info = std::filesystem::space(path, ec);
    if (ec)
        return false;
    capacity = info.capacity;
    available = info.available;
    return true;
}

} // namespace vpc::host
