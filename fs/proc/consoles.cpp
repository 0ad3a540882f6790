// /proc/consoles: one line per registered console in list order, with its name and index,
// whether it reads, writes and unblanks, its flag letters and the terminal device it stands for.
#include <vorel/blkdev.h>
#include <vorel/console.h>
#include <vorel/init.h>
#include <vorel/proc_fs.h>
#include <vorel/seq_file.h>
#include <vorel/tty.h>

namespace vorel {

// Prints the registered consoles through the sequence-file iterator, one console for each show
// call. c_start takes the console list lock and walks to the element whose number is the position,
// c_next follows the list's own links, and c_stop releases the lock. The list is therefore fixed
// while a batch of lines is produced, and a later batch finds its place again by counting from the
// head.
static int show_console_dev(seq_file *m, void *v)
{
    static constexpr struct {
        s16 flag;
        char name;
    } con_flags[] = {
        {CON_ENABLED, 'E'}, {CON_CONSDEV, 'C'}, {CON_BOOT, 'B'}, {CON_NBCON, 'N'},
        {CON_PRINTBUFFER, 'p'}, {CON_BRL, 'b'}, {CON_ANYTIME, 'a'},
    };
    char flags[sizeof(con_flags) / sizeof(con_flags[0]) + 1];
    auto *con = static_cast<console *>(v);
    // The flags are read once, so the letters and the W column below come from the same snapshot.
    short con_flags_now = console_srcu_read_flags(con);
    unsigned int a;
    for (a = 0; a < sizeof(con_flags) / sizeof(con_flags[0]); a++)
        flags[a] = (con_flags_now & con_flags[a].flag) ? con_flags[a].name : ' ';
    flags[a] = 0;

    // Stays 0 when the console has no device method or that method yields no driver, and the
    // device column is then left out.
    u32 dev = 0;
    if (con->device) {
        int index = 0;
        console_lock();
        tty_driver *driver = con->device(con, &index);
        console_unlock();
        if (driver)
            dev = MKDEV(unsigned(driver->major), unsigned(driver->minor_start + index));
    }

    m->pad_until = u32(m->count + 20); // name and index in 20 columns, then a space
    seq_printf(m, "%s%d", con->name, con->index);
    seq_pad(m, ' ');
    seq_printf(m, "%c%c%c (%s)", con->read ? 'R' : '-',
               ((con_flags_now & CON_NBCON) || con->write) ? 'W' : '-', con->unblank ? 'U' : '-', flags);
    if (dev)
        seq_printf(m, " %4d:%d", MAJOR(dev), MINOR(dev));
    seq_putc(m, '\n');
    return 0;
}

static void *c_start(seq_file *, loff_t *pos)
{
    // Taken even when the walk finds nothing, because the sequence file calls stop after start
    // whatever start returned.
    console_list_lock();
    loff_t off = 0;
    for (console *con = console_list; con; con = con->next)
        if (off++ == *pos)
            return con;
    return nullptr;
}

static void *c_next(seq_file *, void *v, loff_t *pos)
{
    ++*pos;
    return static_cast<console *>(v)->next;
}

static void c_stop(seq_file *, void *) { console_list_unlock(); }

static constinit const seq_operations consoles_op = {
    .start = c_start,
    .stop = c_stop,
    .next = c_next,
    .show = show_console_dev,
};

int proc_consoles_init()
{
    proc_create_seq("consoles", 0, nullptr, &consoles_op);
    return 0;
}
fs_initcall(proc_consoles_init);

} // namespace vorel
