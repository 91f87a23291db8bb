// A door that sends one large block to its caller with od_disp and ends: the door's own output
// speed, which bench/display_speed compares with cat's on the same kind of line.
//
//   display_door BYTES

#include "door/lintel.h"

#include <cstdlib>
#include <string>

namespace {

constexpr int DEFAULT_BYTES = 4 << 20;
constexpr const char* LINE = "The quick brown fox jumps over the lazy dog, 0123456789.\r\n";

} // namespace

int main(int argc, char** argv)
{
    int bytes = argc > 1 ? std::atoi(argv[1]) : DEFAULT_BYTES;
    std::string block;
    while (int(block.size()) < bytes)
        block += LINE;
    block.resize(size_t(bytes > 0 ? bytes : 0));
    od_disp(block.data(), int(block.size()), FALSE);
    return 0;
}
