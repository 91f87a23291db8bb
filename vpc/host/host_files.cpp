// The host's side of DOS files: what the C library's fopen cannot ask for, and what the C++
// library takes three looks at a file to tell. A file the door makes for its own work (a swap
// image, a drop file being rewritten) is created by this call alone, never through a link
// someone planted, and readable by its owner only; a rewritten file takes the owner and mode
// of the one it replaces.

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

std::filesystem::file_type file_type_of(mode_t mode)
{
    using std::filesystem::file_type;
    switch (mode & S_IFMT) {
    case S_IFREG:
        return file_type::regular;
    case S_IFDIR:
        return file_type::directory;
    case S_IFLNK:
        return file_type::symlink;
    case S_IFCHR:
        return file_type::character;
    case S_IFBLK:
        return file_type::block;
    case S_IFIFO:
        return file_type::fifo;
    case S_IFSOCK:
        return file_type::socket;
    default:
        return file_type::unknown;
    }
}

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

// A file that is missing, or whose path runs through something that is no directory, is
// not_found; any other failure leaves the status unknown (none), as in std::filesystem.
FileFacts Host::file_facts(const std::string& path)
{
    using std::filesystem::file_status;
    using std::filesystem::file_type;
    FileFacts facts;
    struct stat st = {};
    if (::stat(path.c_str(), &st) != 0) {
        bool missing = errno == ENOENT || errno == ENOTDIR;
        facts.status = file_status(missing ? file_type::not_found : file_type::none);
        return facts;
    }
    facts.status =
        file_status(file_type_of(st.st_mode), std::filesystem::perms(st.st_mode & PERMISSION_BITS));
    facts.size = uintmax_t(st.st_size);
    facts.written_seconds = int64_t(st.st_mtim.tv_sec);
    return facts;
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
