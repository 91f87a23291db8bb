// Running rz for the test caller. rz works in a staging directory of its own so that the files
// of one run are told apart from everything received before, even when the same page comes twice;
// they are then moved into the directory the caller reports.
#include "tools/zmodem_receiver.h"

#include "tools/child_process.h"
#include "tools/fd_io.h"
#include "tools/program_search.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Binary, overwrite: the staging directory is new, so nothing is ever overwritten there, but
// rz must not refuse a name it thinks exists.
const std::vector<std::string> RECEIVER_OPTIONS{"-b", "-y", "-q"};
constexpr int DELIVER_TIMEOUT_MS = 10'000;
// How long finish lets rz exit by itself once its input has ended, before stopping it.
constexpr int RECEIVER_EXIT_WAIT_MS = 5'000;
constexpr size_t READ_CHUNK = 4096;

struct StagedFile {
    fs::path path;
    timespec changed{};
};

// Seconds decide first, then nanoseconds; the path breaks a tie, so files with equal times still
// get a fixed order.
bool earlier(const StagedFile& a, const StagedFile& b)
{
    if (a.changed.tv_sec != b.changed.tv_sec)
        return a.changed.tv_sec < b.changed.tv_sec;
    if (a.changed.tv_nsec != b.changed.tv_nsec)
        return a.changed.tv_nsec < b.changed.tv_nsec;
    return a.path < b.path;
}

// rz gives each file the sender's modification time, so the order of arrival is that of the
// inode change times it leaves behind.
std::vector<StagedFile> staged_files_in_arrival_order(const std::string& directory)
{
    std::vector<StagedFile> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        struct stat info {};
        if (entry.is_regular_file() && stat(entry.path().c_str(), &info) == 0)
            files.push_back({entry.path(), info.st_ctim});
    }
    std::sort(files.begin(), files.end(), earlier);
    return files;
}

bool make_pipe(int ends[2])
{
    // Close-on-exec matters here: a stray copy of a write end in another program would keep the
    // reader from ever seeing the end of the stream.
    return pipe2(ends, O_CLOEXEC) == 0;
}

} // namespace

// The receiver is created before its resources and filled in step by step, so an early return lets
// the destructor release whatever has been stored in it by then.
std::unique_ptr<ZmodemReceiver> ZmodemReceiver::start(const std::string& into_dir,
                                                      std::string& error)
{
    const std::optional<std::string> rz = find_on_path({"rz", "lrz"});
    if (!rz) {
        error = "lrzsz's rz (or lrz) is not on PATH; install the lrzsz package";
        return nullptr;
    }
    std::unique_ptr<ZmodemReceiver> receiver(new ZmodemReceiver());
    receiver->into_dir_ = into_dir;
    // Staging lies inside into_dir so that finish can normally move files by a plain rename within
    // one file system. mkdtemp replaces the X characters in place, leaving the real name in this
    // string.
    std::string staging = into_dir + "/.incoming-XXXXXX";
    if (mkdtemp(staging.data()) == nullptr) {
        error = "cannot make a directory in " + into_dir + ": " + std::strerror(errno);
        return nullptr;
    }
    // Stored only once the directory exists, because the destructor removes whatever this names.
    receiver->staging_dir_ = staging;
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    if (!make_pipe(input) || !make_pipe(output)) {
        error = std::string("cannot make pipes for rz: ") + std::strerror(errno);
        return nullptr;
    }
    receiver->to_rz_ = input[1];
    receiver->from_rz_ = output[0];
    std::vector<std::string> arguments{*rz};
    arguments.insert(arguments.end(), RECEIVER_OPTIONS.begin(), RECEIVER_OPTIONS.end());
    ChildSpec wanted{.path = *rz,
                     .arguments = arguments,
                     .directory = staging,
                     .input_fd = input[0],
                     .output_fd = output[1]};
    receiver->pid_ = spawn_child(wanted, error);
    // The parent gives up rz's ends whether or not the start worked. Keeping output[1] open would
    // prevent read_output from ever seeing the end of rz's output.
    close(input[0]);
    close(output[1]);
    if (receiver->pid_ < 0 || !make_non_blocking(receiver->to_rz_) ||
        !make_non_blocking(receiver->from_rz_))
        return nullptr;
    return receiver;
}

ZmodemReceiver::~ZmodemReceiver()
{
    for (const int fd : {to_rz_, from_rz_})
        if (fd >= 0)
            close(fd);
    // finish sets pid_ to -1, so this applies only to a receiver dropped before that. The child is
    // dealt with before its working directory is removed.
    if (pid_ > 0 && !child_exit_status(pid_))
        stop_child(pid_);
    if (!staging_dir_.empty()) {
        std::error_code ignored;
        fs::remove_all(staging_dir_, ignored);
    }
}

bool ZmodemReceiver::deliver(std::string_view bytes)
{
    // After end_input there is no pipe left, and delivery fails at once.
    return to_rz_ >= 0 && write_all(to_rz_, bytes, DELIVER_TIMEOUT_MS);
}

void ZmodemReceiver::end_input()
{
    if (to_rz_ >= 0) {
        close(to_rz_);
        // The -1 makes a second call harmless: finish and the destructor both come here or test
        // this field, and the old number may by then belong to another descriptor.
        to_rz_ = -1;
    }
}

// Drains what is available now and appends it to `bytes`. True means more may come later; false
// means the end of output or a read error, though bytes read before that have still been appended.
bool ZmodemReceiver::read_output(std::string& bytes)
{
    char chunk[READ_CHUNK];
    while (true) {
        const ssize_t count = read(from_rz_, chunk, sizeof chunk);
        if (count > 0) {
            bytes.append(chunk, size_t(count));
            continue;
        }
        return count < 0 && (errno == EAGAIN || errno == EINTR);
    }
}

// Input is ended first, since rz may be waiting for more, and files are collected only after the
// wait or stop. They are moved even when rz failed, so `files` can hold entries although the
// result is false.
bool ZmodemReceiver::finish(std::vector<ReceivedFile>& files, std::string& error)
{
    end_input();
    std::optional<int> status = wait_for_child(pid_, RECEIVER_EXIT_WAIT_MS);
    if (!status)
        status = stop_child(pid_);
    pid_ = -1;
    for (const StagedFile& staged : staged_files_in_arrival_order(staging_dir_)) {
        // Only the last part of the name is kept, and the rename replaces an existing file of that
        // name in into_dir.
        const fs::path target = fs::path(into_dir_) / staged.path.filename();
        std::error_code failure;
        // The size is taken before the move, while the staged path still exists.
        const auto size = int64_t(fs::file_size(staged.path, failure));
        fs::rename(staged.path, target, failure);
        if (failure) {
            error = "cannot move " + staged.path.string() + ": " + failure.message();
            return false;
        }
        files.push_back({target.filename().string(), size});
    }
    // Checked last, so that a failed exit status does not hold back files already staged.
    if (*status != 0) {
        error = "rz " + describe_exit(*status);
        return false;
    }
    return true;
}
