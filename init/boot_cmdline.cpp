// The boot command line, filled from the device tree's "bootargs" by the early scan.
#include <vorel/init.h>

namespace vorel {

constinit char boot_cmdline[COMMAND_LINE_SIZE] = {};

} // namespace vorel
