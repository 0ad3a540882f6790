// The "initcall_debug" switch, apart from the start-up code that reads it: the driver core
// reads it too, and programs that link the driver core without the start-up stay without it.
#include <vorel/init.h>
#include <vorel/moduleparam.h>

namespace vorel {

constinit bool initcall_debug = false;
core_param(initcall_debug, initcall_debug, bool, 0644);

} // namespace vorel
