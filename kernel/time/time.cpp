// The system time zone: minutes west of Greenwich, set from the machine at boot when it
// reports an offset.
#include <vorel/time64.h>

namespace vorel {

constinit timezone sys_tz = {};

} // namespace vorel
