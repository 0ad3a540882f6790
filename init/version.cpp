// The release and version strings of this build, who built it where and with what (the banner
// and the crash reports use them), and the system's node name ("hostname=" sets it).
#include <vorel/crash_services.h>
#include <vorel/init.h>
#include <vorel/printk.h>
#include <vorel/string.h>
#include <vorel/uts_release.h>

namespace vorel {

constexpr size_t NODENAME_LEN = 64;
constinit char init_nodename[NODENAME_LEN + 1] = "(none)";

static int early_hostname(char *arg)
{
    if (!arg)
        return 0;
    if (strscpy(init_nodename, arg) < 0)
        printk(KERN_WARNING "hostname parameter exceeds %zd characters and will be truncated", NODENAME_LEN);
    return 0;
}
early_param("hostname", early_hostname);

#define VOREL_BUILD_USER "vorel"
#define VOREL_BUILD_HOST "wiisim"

const char *kernel_release() { return VOREL_RELEASE; }
const char *kernel_version() { return VOREL_VERSION; }
const char *kernel_build_user() { return VOREL_BUILD_USER; }
const char *kernel_build_host() { return VOREL_BUILD_HOST; }
const char *kernel_compiler() { return __VERSION__; }

// The banner start-up prints: release, build user and host, compiler and version.
const char vorel_banner[] = "Vorel version " VOREL_RELEASE " (" VOREL_BUILD_USER "@" VOREL_BUILD_HOST ") (" __VERSION__
                            ") " VOREL_VERSION "\n";

} // namespace vorel
