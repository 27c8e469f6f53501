// The command-line arguments.
#ifndef BRANTEL_PLATFORM_ARGS_H_
#define BRANTEL_PLATFORM_ARGS_H_

#include <string>
#include <vector>

namespace brantel::platform {

// The arguments after the program's own name, in UTF-8. On POSIX they are
// argv[1] on; on Windows they are split from the wide command line by the
// usual rules (CommandLineToArgvW), so non-ASCII arguments survive
// whatever the code page.
std::vector<std::string> Arguments(int argc, char** argv);

}  // namespace brantel::platform

#endif  // BRANTEL_PLATFORM_ARGS_H_
