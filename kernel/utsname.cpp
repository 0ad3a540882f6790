// The initial UTS namespace: a static record owned by the initial user namespace, never
// counted or freed.  Its release and version are the build's; its node name is the "hostname="
// parameter's (or "(none)"), taken at start-up before any program runs.
#include <vorel/init.h>
#include <vorel/string.h>
#include <vorel/user_namespace.h>
#include <vorel/uts_release.h>
#include <vorel/utsname.h>

namespace vorel {

extern char init_nodename[];

constinit uts_namespace init_uts_ns = {
    .name = {.sysname = "Vorel", .nodename = "(none)", .release = VOREL_RELEASE, .version = VOREL_VERSION, .machine = "ppc",
             .domainname = "(none)"},
    .user_ns = &init_user_ns,
    .ucounts = nullptr,
    .ns = NS_COMMON_INIT(NS_TYPE_UTS, UTS_NS_INIT_ID, UTS_NS_INIT_INO, nullptr),
};

static int uts_ns_init()
{
    strscpy(init_uts_ns.name.nodename, init_nodename);
    return 0;
}
pure_initcall(uts_ns_init);

} // namespace vorel
