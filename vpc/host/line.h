// The real line behind a serial port: a tty or pty device, an inherited descriptor, a TCP
// connection made or accepted, or the process's own standard input and output. Opened once when
// the machine boots and kept open while the door closes and reopens its port around children;
// at the end it goes back to the BBS as it was handed over.
#pragma once

#include "vpc/host/host.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

namespace vpc::host {

class Line {
public:
    // Opens the line a VPC_COMn value names; null with `error` set when it cannot be used.
    static std::unique_ptr<Line> open(const std::string& text, std::string& error);
    static std::unique_ptr<Line> open(const LineForm& form, std::string& error);
    virtual ~Line() = default;

    virtual size_t read(uint8_t* buffer, size_t size) = 0;      // non-blocking
    virtual size_t write(const uint8_t* data, size_t size) = 0; // non-blocking, bytes taken
    virtual bool carrier() = 0;                                 // the caller is still there
    virtual void set_dtr(bool on) = 0;                          // off hangs up
    virtual void set_rate(uint32_t bits_per_second) = 0;
    virtual void restore_mode() {}                  // the session's mode again, after a child
    virtual bool has_wire() const { return false; } // a serial line paced by its own driver
    virtual size_t unsent() const = 0;              // written and not yet sent on by the host
    virtual void hand_back() = 0;                   // as the BBS handed it over; idempotent
    virtual int read_fd() const = 0;                // to poll; -1 once hung up
    virtual int write_fd() const = 0;               // to poll for room; -1 once hung up
    virtual int child_fd() const = 0; // what a child program is handed as the line; -1 if none
    // The terminal device behind the line, to tell whether it is the sysop's; 0 if none.
    virtual dev_t terminal_device() const { return 0; }
    // A child cannot be handed this line's descriptor as it is (it speaks telnet): it gets
    // one end of a relay that the door pumps through read and write while the child runs.
    virtual bool needs_relay() const { return false; }
};

} // namespace vpc::host
