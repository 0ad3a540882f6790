// The loaded-module list as crash reports show it.  The kernel loads no modules, so the list
// is empty and nothing is printed.
#include <vorel/crash_services.h>

namespace vorel {

void print_modules() {}

} // namespace vorel
