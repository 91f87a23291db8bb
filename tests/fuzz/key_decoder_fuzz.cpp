// libFuzzer target for the terminal key decoder: any bytes, arriving at any times, decode to
// whole BIOS key codes and never leave the decoder holding more than it can keep. Each input
// byte pair is a received byte and the milliseconds since the one before.

#include "vpc/host/key_decoder.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vpc::host::KeyDecoder decoder;
    int64_t now = 0;
    for (size_t i = 0; i + 1 < size; i += 2) {
        now += data[i + 1] % 100;
        decoder.expire(now);
        decoder.feed(data[i], now);
        while (decoder.take()) {
        }
    }
    decoder.expire(now + vpc::host::KeyDecoder::ESCAPE_TIMEOUT_MS + 1);
    while (decoder.take()) {
    }
    if (decoder.deadline_ms())
        std::abort(); // a sequence outlived its timeout
    return 0;
}
