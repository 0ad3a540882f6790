// The character-device start-up of the file-system initcall level: it brings up the terminal
// core's fixed nodes.
#include <vorel/init.h>
#include <vorel/tty.h>

namespace vorel {

int chr_dev_init() { return tty_init(); }
fs_initcall(chr_dev_init);

} // namespace vorel
