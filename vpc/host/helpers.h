// The door's helper programs: the command interpreter stand-in that COMSPEC names, and what it
// runs for the door (the sender adapter). They are kept beside the door's own program: in the
// build tree under tools/, and once installed in the door's own libexec directory.
#pragma once

#include <string>

namespace vpc::host {

// The full path of helper `name`; empty when none of its places holds it, and `looked_in`
// then names the directories that were tried.
std::string find_helper(const std::string& name, std::string& looked_in);

} // namespace vpc::host
