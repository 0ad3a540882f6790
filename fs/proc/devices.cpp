// /proc/devices: the registered character majors, then the block majors.  Positions 0..511 are
// the character majors, 512..1023 the block majors (position - 512).
#include <vorel/blkdev.h>
#include <vorel/cdev.h>
#include <vorel/init.h>
#include <vorel/proc_fs.h>
#include <vorel/seq_file.h>

namespace vorel {

// Lists both kinds of device majors in a single pass over a numeric position, with no list or lock
// of its own. The iterator is a pointer to the position, and show splits the range in two and
// passes each number to the character or block layer.
constexpr loff_t DEVINFO_CHR_MAJORS = 512;
constexpr loff_t DEVINFO_POSITIONS = 2 * DEVINFO_CHR_MAJORS;

static int devinfo_show(seq_file *f, void *v)
{
    loff_t i = *static_cast<loff_t *>(v);
    if (i < DEVINFO_CHR_MAJORS) {
        if (i == 0)
            seq_puts(f, "Character devices:\n");
        chrdev_show(f, unsigned(i));
    } else {
        if (i == DEVINFO_CHR_MAJORS)
            seq_puts(f, "\nBlock devices:\n");
        blkdev_show(f, i - DEVINFO_CHR_MAJORS);
    }
    return 0;
}

static void *devinfo_start(seq_file *, loff_t *pos) { return *pos < DEVINFO_POSITIONS ? pos : nullptr; }

static void *devinfo_next(seq_file *, void *v, loff_t *pos)
{
    (*pos)++;
    // v points at the position that was just raised, so handing it back unchanged makes show see
    // the new number.
    return *pos >= DEVINFO_POSITIONS ? nullptr : v;
}

static void devinfo_stop(seq_file *, void *) {}

static constinit const seq_operations devinfo_ops = {
    .start = devinfo_start,
    .stop = devinfo_stop,
    .next = devinfo_next,
    .show = devinfo_show,
};

int proc_devices_init()
{
    proc_dir_entry *pde = proc_create_seq("devices", 0, nullptr, &devinfo_ops);
    if (pde)
        pde->flags |= PDE_PERMANENT;
    return 0;
}
fs_initcall(proc_devices_init);

} // namespace vorel
