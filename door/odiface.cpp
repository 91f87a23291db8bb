// The door's control record, the one global instance that the program and every runtime module
// read and write.
#include "door/lintel.h"

od_control_type od_control;
