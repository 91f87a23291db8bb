// The input ring: keys from the caller's line and the sysop's keyboard, each with its source,
// in one circular buffer that the kernel fills and od_get_key empties. A read never returns a
// key without a kernel pass having run first, so a waiting door still watches the line, the
// clock and the sysop's keys.

#include "door/internal.h"

uint16_t b_head = 0;
uint16_t b_tail = 0;

namespace {

uint16_t next_index(uint16_t index)
{
    return uint16_t(index + 1 == _in_buf_size ? 0 : index + 1);
}

} // namespace

// The ring holds at most one key fewer than it has places.
uint16_t buffer_room(void)
{
    uint16_t used = uint16_t(b_head >= b_tail ? b_head - b_tail : _in_buf_size - b_tail + b_head);
    return uint16_t(_in_buf_size - 1 - used);
}

// A full ring drops the new key; the caller's keys are taken only as there is room for them.
void add_to_buffer(char key, char local)
{
    uint16_t next = next_index(b_head);
    if (next == b_tail)
        return;
    input_buffer[b_head] = uint8_t(key);
    input_remote[b_head] = local;
    b_head = next;
}

int get_char(void)
{
    if (b_head == b_tail)
        return 0;
    uint16_t slot = b_tail;
    b_tail = next_index(b_tail);
    od_control.od_last_input = input_remote[slot];
    return input_buffer[slot];
}

// A session that the kernel ended while the program had od_noexit set comes back here as no
// key, so the program learns of it instead of starting the door again.
int od_get_key(int wait)
{
    if (!inited)
        od_init();
    for (;;) {
        od_kernel();
        if (!inited)
            return 0;
        if (b_head != b_tail)
            return get_char();
        if (!wait)
            return 0;
        giveup_slice();
    }
}

void od_clear_keybuffer(void)
{
    if (!inited)
        od_init();
    b_head = 0;
    b_tail = 0;
    if (od_control.baud != 0)
        _com_clear_inbound();
    od_kernel();
}
