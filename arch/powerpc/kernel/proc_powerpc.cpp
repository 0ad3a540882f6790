// /proc/powerpc: the architecture's directory under /proc, with "rtas" inside it and a link
// /proc/rtas to it on machines whose device tree has the firmware node "/rtas".
#include <vorel/init.h>
#include <vorel/of.h>
#include <vorel/proc_fs.h>

namespace vorel {

static int proc_ppc64_create()
{
    proc_dir_entry *root = proc_mkdir("powerpc", nullptr);
    if (!root)
        return 1;
    device_node *rtas = of_find_node_by_path("/rtas");
    if (!rtas)
        return 0;
    of_node_put(rtas);
    if (!proc_mkdir("rtas", root))
        return 1;
    if (!proc_symlink("rtas", nullptr, "powerpc/rtas"))
        return 1;
    return 0;
}
core_initcall(proc_ppc64_create);

} // namespace vorel
