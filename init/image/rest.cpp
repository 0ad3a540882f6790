// The product image's end of start_kernel: process 1 and kthreadd start, and the boot task
// becomes the idle task.
#include <vorel/init.h>

namespace vorel {

void start_kernel_done() { rest_init(); }

} // namespace vorel
