// Files and directories of the tests.

#include "tests/support/files.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace testing_support {

std::string read_file(const std::filesystem::path& path)
{
    // A path that cannot be opened is no error here: nothing is streamed and the result is empty,
    // so a test cannot tell a missing file from an empty one by it.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// temp_directory_path() is TMPDIR when that is set, else /tmp.
std::filesystem::path make_temporary_directory(const std::string& prefix)
{
    std::error_code error;
    std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error)
        base = "/tmp";
    // mkdtemp writes the name it chose over the six X's, so the pattern has to be a string of our
    // own that can be changed.
    std::string pattern = (base / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        return {};
    return pattern;
}

TemporaryDirectory::TemporaryDirectory(const std::string& prefix)
    : path_(make_temporary_directory(prefix))
{
}

TemporaryDirectory::~TemporaryDirectory()
{
    // The overload with an error code does not throw for a failed removal, which matters in a
    // destructor.
    std::error_code ignored;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ignored);
}

} // namespace testing_support
