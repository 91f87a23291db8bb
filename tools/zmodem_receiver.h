// One Zmodem receive: lrzsz's rz runs on a pair of pipes that the test caller relays to and
// from the line. rz never touches the line itself, so it cannot change the modes of the door's
// end. Each rz run receives what one sender run sends and then ends.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

struct ReceivedFile {
    std::string name;
    long long size_bytes = 0;
};

class ZmodemReceiver {
public:
    ~ZmodemReceiver();
    ZmodemReceiver(const ZmodemReceiver&) = delete;
    ZmodemReceiver& operator=(const ZmodemReceiver&) = delete;

    // Starts rz receiving into a fresh directory inside `into_dir`; nothing, with `error` set,
    // when it cannot.
    static std::unique_ptr<ZmodemReceiver> start(const std::string& into_dir, std::string& error);

    // rz's output, to be read when poll says so and relayed to the line.
    int output_fd() const { return from_rz_; }

    // Hands bytes from the line to rz; false when rz no longer takes them.
    bool deliver(std::string_view bytes);

    // Tells rz that nothing more comes from the line, so that it ends instead of waiting.
    void end_input();

    // What rz has written since the last call; false once rz has closed its output.
    bool read_output(std::string& bytes);

    // After rz closed its output: waits for it and moves what it received into `into_dir`, in
    // the order received. False, with `error` set, when rz failed.
    bool finish(std::vector<ReceivedFile>& files, std::string& error);

private:
    ZmodemReceiver() = default;

    pid_t pid_ = -1;
    int to_rz_ = -1;
    int from_rz_ = -1;
    std::string into_dir_;
    std::string staging_dir_;
};
