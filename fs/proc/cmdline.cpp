// /proc/cmdline: the boot command line as the kernel saved it, with a newline.
#include <vorel/init.h>
#include <vorel/proc_fs.h>
#include <vorel/seq_file.h>
#include <vorel/string.h>

namespace vorel {

static int cmdline_proc_show(seq_file *m, void *)
{
    seq_puts(m, saved_cmdline ? saved_cmdline : "");
    seq_putc(m, '\n');
    return 0;
}

int proc_cmdline_init()
{
    proc_dir_entry *pde = proc_create_single("cmdline", 0, nullptr, cmdline_proc_show);
    if (!pde)
        return 0;
    pde->flags |= PDE_PERMANENT;
    pde->size = s64(saved_cmdline ? strlen(saved_cmdline) : 0) + 1;
    return 0;
}
fs_initcall(proc_cmdline_init);

} // namespace vorel
