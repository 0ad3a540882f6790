// /proc/tty: the line-discipline list, the list of terminal drivers with their device ranges,
// and a directory of per-driver files that drivers with a text of their own register.
#include <vorel/blkdev.h>
#include <vorel/mutex.h>
#include <vorel/proc_fs.h>
#include <vorel/seq_file.h>
#include <vorel/tty.h>
#include <vorel/tty_ldisc.h>

namespace vorel {

// Subtypes of system drivers.
constexpr short SYSTEM_TYPE_TTY = 1;
constexpr short SYSTEM_TYPE_CONSOLE = 2;
constexpr short SYSTEM_TYPE_SYSCONS = 3;

// The parent of the per-driver files ("tty/driver"), once made.
static constinit proc_dir_entry *proc_tty_driver = nullptr;

static void show_tty_range(seq_file *m, tty_driver *p, u32 from, int num)
{
    seq_printf(m, "%-20s ", p->driver_name ? p->driver_name : "unknown");
    seq_printf(m, "/dev/%-8s ", p->name);
    if (p->num > 1)
        seq_printf(m, "%3d %d-%d ", MAJOR(from), MINOR(from), MINOR(from) + num - 1);
    else
        seq_printf(m, "%3d %7d ", MAJOR(from), MINOR(from));
    switch (p->type) {
    case TTY_DRIVER_TYPE_SYSTEM:
        seq_puts(m, "system");
        if (p->subtype == SYSTEM_TYPE_TTY)
            seq_puts(m, ":/dev/tty");
        else if (p->subtype == SYSTEM_TYPE_SYSCONS)
            seq_puts(m, ":console");
        else if (p->subtype == SYSTEM_TYPE_CONSOLE)
            seq_puts(m, ":vtmaster");
        break;
    case TTY_DRIVER_TYPE_CONSOLE:
        seq_puts(m, "console");
        break;
    case TTY_DRIVER_TYPE_SERIAL:
        seq_puts(m, "serial");
        break;
    case TTY_DRIVER_TYPE_PTY:
        if (p->subtype == PTY_TYPE_MASTER)
            seq_puts(m, "pty:master");
        else if (p->subtype == PTY_TYPE_SLAVE)
            seq_puts(m, "pty:slave");
        else
            seq_puts(m, "pty");
        break;
    default:
        seq_printf(m, "type:%d.%d", p->type, p->subtype);
    }
    seq_putc(m, '\n');
}

static int show_tty_driver(seq_file *m, void *v)
{
    tty_driver *p = list_entry(static_cast<list_head *>(v), &tty_driver::tty_drivers);
    if (&p->tty_drivers == tty_drivers.next) {
        // The fixed devices of the tty core itself come first.
        static constexpr struct {
            const char *path, *name;
            int major, minor;
            const char *type;
        } fixed[] = {
            {"/dev/tty", "tty", 5, 0, "system:/dev/tty\n"},
            {"/dev/console", "console", 5, 1, "system:console\n"},
            {"/dev/ptmx", "ptmx", 5, 2, "system\n"},
            {"/dev/vc/0", "vc/0", 4, 0, "system:vtmaster\n"},
        };
        for (auto &f : fixed) {
            seq_printf(m, "%-20s /dev/%-8s ", f.path, f.name);
            seq_printf(m, "%3d %7d ", f.major, f.minor);
            seq_puts(m, f.type);
        }
    }
    u32 from = MKDEV(unsigned(p->major), unsigned(p->minor_start));
    u32 to = from + p->num;
    while (MAJOR(from) < MAJOR(to)) {
        u32 next = MKDEV(MAJOR(from) + 1, 0);
        show_tty_range(m, p, from, int(next - from));
        from = next;
    }
    if (from != to)
        show_tty_range(m, p, from, int(to - from));
    return 0;
}

static void *t_start(seq_file *, loff_t *pos)
{
    mutex_lock(&tty_mutex);
    loff_t n = *pos;
    for (list_head *l = tty_drivers.next; l != &tty_drivers; l = l->next)
        if (n-- == 0)
            return l;
    return nullptr;
}

static void *t_next(seq_file *, void *v, loff_t *pos)
{
    ++*pos;
    list_head *l = static_cast<list_head *>(v)->next;
    return l == &tty_drivers ? nullptr : l;
}

static void t_stop(seq_file *, void *) { mutex_unlock(&tty_mutex); }

static constinit const seq_operations tty_drivers_op = {
    .start = t_start,
    .stop = t_stop,
    .next = t_next,
    .show = show_tty_driver,
};

void proc_tty_register_driver(tty_driver *driver)
{
    if (!driver->driver_name || driver->proc_entry || !driver->ops || !driver->ops->proc_show || !proc_tty_driver)
        return;
    driver->proc_entry = proc_create_single_data(driver->driver_name, 0, proc_tty_driver, driver->ops->proc_show, driver);
}

void proc_tty_unregister_driver(tty_driver *driver)
{
    proc_dir_entry *ent = driver->proc_entry;
    if (!ent)
        return;
    remove_proc_entry(ent->name, proc_tty_driver);
    driver->proc_entry = nullptr;
}

void proc_tty_init()
{
    if (!proc_mkdir("tty", nullptr))
        return;
    proc_mkdir("tty/ldisc", nullptr);
    // Only root may list the per-driver files: some of them show counters of other users.
    proc_tty_driver = proc_mkdir_mode("tty/driver", 0500, nullptr);
    proc_create_seq("tty/ldiscs", 0, nullptr, &tty_ldiscs_seq_ops);
    proc_create_seq("tty/drivers", 0, nullptr, &tty_drivers_op);
}

} // namespace vorel
