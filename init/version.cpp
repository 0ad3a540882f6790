// The release and version strings of this build, and who built it where and with what (the
// banner and the crash reports use them).
#include <vorel/crash_services.h>

namespace vorel {

const char *kernel_release() { return "0.1.0"; }
const char *kernel_version() { return "#1"; }
const char *kernel_build_user() { return "vorel"; }
const char *kernel_build_host() { return "wiisim"; }
const char *kernel_compiler() { return __VERSION__; }

} // namespace vorel
