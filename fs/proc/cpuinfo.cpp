// /proc/cpuinfo: the processor layer's own iterator and text, as a sequence file.
#include <asm/setup.h>

#include <vorel/init.h>
#include <vorel/proc_fs.h>
#include <vorel/seq_file.h>

namespace vorel {

static int cpuinfo_open(inode *, struct file *file) { return seq_open(file, &cpuinfo_op); }

static constinit const proc_ops cpuinfo_proc_ops = {
    .flags = PROC_ENTRY_PERMANENT,
    .open = cpuinfo_open,
    .read_iter = seq_read_iter,
    .lseek = seq_lseek,
    .release = seq_release,
};

int proc_cpuinfo_init()
{
    proc_create("cpuinfo", 0, nullptr, &cpuinfo_proc_ops);
    return 0;
}
fs_initcall(proc_cpuinfo_init);

} // namespace vorel
