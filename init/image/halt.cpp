// The product image's end of start-up: the steps built so far are done, so the machine halts.
#include <vorel/init.h>
#include <vorel/reboot.h>

namespace vorel {

void start_kernel_done() { machine_halt(); }

} // namespace vorel
