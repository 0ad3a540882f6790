// The release and version strings of this build, who built it where and with what (the banner
// and the crash reports use them), and the system's node name ("hostname=" sets it).
#include <vorel/crash_services.h>
#include <vorel/init.h>
#include <vorel/printk.h>
#include <vorel/string.h>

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

const char *kernel_release() { return "0.1.0"; }
const char *kernel_version() { return "#1"; }
const char *kernel_build_user() { return "vorel"; }
const char *kernel_build_host() { return "wiisim"; }
const char *kernel_compiler() { return __VERSION__; }

} // namespace vorel
