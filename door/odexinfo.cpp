// EXITINFO.BBS: not read yet; the text drop file stays the only source.

#include "door/internal.h"

void _read_exitinfo(void) {}

void _write_exitinfo(void) {}
