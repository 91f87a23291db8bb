// A program a process test starts and leaves running while it does something else: a door on
// a line, socat holding a null modem or a TCP client. Its standard input and output may be
// pipes the test writes and reads. One that is still running at the end is hung up on, then
// terminated, then killed.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace testing_support {

class Background {
public:
    struct Options {
        std::string directory;                // empty keeps the test's
        std::vector<std::string> environment; // the whole environment
        bool pipe_input = false;              // else /dev/null
        bool pipe_output = false;             // else the test's own output
        // Descriptors of the test handed over open: (the test's, the number the program has).
        std::vector<std::pair<int, int>> descriptors;
    };

    Background(const std::string& program, const std::vector<std::string>& arguments,
               const Options& options);
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; } // to signal it as its parent would
    bool write(const std::string& text);
    void close_input();
    // Reads its output until `text` has come, the output ends or `limit` passes.
    bool read_until(const std::string& text,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));
    const std::string& output() const { return output_; }
    // Its exit code once it has ended within `limit`, or -1 (then it is stopped).
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
    void signal(int number);                             // sent to it while it runs
    int ending_signal() const { return ending_signal_; } // what ended it, as wait saw; or 0
    bool had_to_stop() const { return had_to_stop_; }    // it had not ended within wait's limit

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_fd_ = -1;
    std::string output_;
    bool ended_ = false;
    int exit_code_ = -1;
    int ending_signal_ = 0;
    bool had_to_stop_ = false;
};

// Options for a program run in `directory` with `environment`, its standard input and output
// pipes to the test when `pipes`.
Background::Options started_with(const std::vector<std::string>& environment,
                                 const std::string& directory = "", bool pipes = false);

} // namespace testing_support
