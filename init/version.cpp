// The release and version strings of this build (the banner and the crash reports use them).
#include <vorel/crash_services.h>

namespace vorel {

const char *kernel_release() { return "0.1.0"; }
const char *kernel_version() { return "#1"; }

} // namespace vorel
