// /proc/version: the version banner with the system name, release and version of the
// reader's UTS namespace; the build user, host and compiler are fixed when the image is built.
#include <vorel/crash_services.h>
#include <vorel/init.h>
#include <vorel/nsproxy.h>
#include <vorel/proc_fs.h>
#include <vorel/sched.h>
#include <vorel/seq_file.h>
#include <vorel/utsname.h>

namespace vorel {

static int version_proc_show(seq_file *m, void *)
{
    const new_utsname *uts = &current->nsproxy->uts_ns->name;
    seq_printf(m, "%s version %s (%s@%s) (%s) %s\n", uts->sysname, uts->release, kernel_build_user(),
               kernel_build_host(), kernel_compiler(), uts->version);
    return 0;
}

int proc_version_init()
{
    proc_dir_entry *pde = proc_create_single("version", 0, nullptr, version_proc_show);
    if (pde)
        pde->flags |= PDE_PERMANENT;
    return 0;
}
fs_initcall(proc_version_init);

} // namespace vorel
