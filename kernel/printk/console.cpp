// Consoles: the console list (preferred console first), the command-line console table, the
// console lock with its spinning hand-over, and the legacy printing loop that writes pending
// records to every usable console under that lock.
//
// The sleepable RCU that readers of the list hold is taken on its uncontended path: no reader
// sleeps inside its read section, so a writer has nobody to wait for.
#define pr_fmt(fmt) "printk: " fmt

#include "internal.h"

#include <asm/delay.h>
#include <vorel/srcu.h>
#include <vorel/moduleparam.h>
#include <vorel/bug.h>
#include <vorel/ctype.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/irqflags.h>
#include <vorel/kernel.h>
#include <vorel/jiffies.h>
#include <vorel/mutex.h>
#include <vorel/panic.h>
#include <vorel/crash_services.h>
#include <vorel/preempt.h>
#include <vorel/system_state.h>
#include <vorel/sched.h>
#include <vorel/semaphore.h>
#include <vorel/spinlock.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

namespace vorel {

constinit console *console_list = nullptr;
constinit bool legacy_console_present = false;
constinit bool boot_console_present = false;
constinit bool nbcon_console_present = false;
constinit bool keep_bootcon = false;
constinit bool console_irqwork_blocked = false;
constinit bool console_suspend_enabled = true;
module_param_named("printk.", console_suspend, console_suspend_enabled, bool, 0644);

constinit console_cmdline_slot console_cmdline[MAX_CMDLINECONSOLES] = {};
constinit int preferred_slot = -1;

namespace {

// The console semaphore and its holder's state.
constinit DEFINE_SEMAPHORE(console_sem, 1);
constinit bool console_locked_flag;
constinit bool console_may_sched;

// The hand-over state: the task printing a record and whether someone waits for the lock.
DEFINE_RAW_SPINLOCK(console_owner_lock);
constinit task_struct *console_owner_task;
constinit bool console_waiter_flag;

constinit DEFINE_MUTEX(console_mutex); // the console list's writers
// The console list's readers: they may sleep while they walk it.
DEFINE_STATIC_SRCU(console_srcu);



void up_console_sem() { up(&console_sem); }

// Releases the lock without printing.
void __console_unlock()
{
    console_locked_flag = false;
    unsigned long flags;
    local_irq_save(flags);
    __printk_safe_enter();
    up_console_sem();
    __printk_safe_exit();
    local_irq_restore(flags);
}

void console_srcu_write_flags(console *con, short flags) { WRITE_ONCE(con->flags, flags); }

// Waits until no reader that may still see a removed console is inside its section.
void synchronize_console_srcu() { synchronize_srcu(&console_srcu); }

bool console_is_registered_locked(const console *con)
{
    for (console *c = console_list; c; c = c->next)
        if (c == con)
            return true;
    return false;
}

void console_lock_spinning_enable()
{
    if (panic_in_progress())
        return;
    raw_spin_lock(&console_owner_lock);
    console_owner_task = current;
    raw_spin_unlock(&console_owner_lock);
}

// Clears the owner after a record; if a waiter appeared, hands the lock over to it (the
// semaphore stays taken: the waiter releases it) and leaves the console list.
bool console_lock_spinning_disable_and_check(int cookie)
{
    if (panic_in_progress())
        return false;
    raw_spin_lock(&console_owner_lock);
    bool waiter = READ_ONCE(console_waiter_flag);
    console_owner_task = nullptr;
    raw_spin_unlock(&console_owner_lock);
    if (!waiter)
        return false;
    WRITE_ONCE(console_waiter_flag, false);
    console_srcu_read_unlock(cookie);
    return true;
}

// Writes the next record to one legacy console.  Returns whether the console advanced.
bool console_emit_next_record(console *con, bool *handover, int cookie)
{
    bool is_extended = console_srcu_read_flags(con) & CON_EXTENDED;
    printk_line pmsg = {.pbufs = &printk_shared_pbufs, .out_len = 0, .seq = 0, .dropped = 0};
    *handover = false;

    if (!printk_get_next_message(&pmsg, con->seq, is_extended, true))
        return false;
    con->dropped += pmsg.dropped;

    if (pmsg.out_len == 0) {
        con->seq = pmsg.seq + 1; // suppressed by level: skip it
        return true;
    }
    if (con->dropped && !is_extended) {
        console_prepend_dropped(&pmsg, con->dropped);
        con->dropped = 0;
    }

    unsigned long flags;
    local_irq_save(flags);
    __printk_safe_enter();
    console_lock_spinning_enable();
    con->write(con, pmsg.pbufs->out_buf, pmsg.out_len);
    con->seq = pmsg.seq + 1;
    *handover = console_lock_spinning_disable_and_check(cookie);
    __printk_safe_exit();
    local_irq_restore(flags);
    return true;
}

// Releases the lock, printing first when legacy consoles are to be printed directly.
void __console_flush_and_unlock()
{
    bool do_cond_resched = console_may_sched;
    bool handover, flushed;
    u64 next_seq;
    do {
        console_may_sched = false;
        flushed = console_flush_all(do_cond_resched, &next_seq, &handover);
        if (!handover)
            __console_unlock();
        if (!flushed)
            break;
        // A record may have arrived after the last pass but before the release.
    } while (prb_read_valid(prb, next_seq, nullptr) && console_trylock());
}

bool console_call_setup(console *con, char *options)
{
    if (!con->setup)
        return true;
    console_lock();
    int err = con->setup(con, options);
    __console_unlock();
    return err == 0;
}

void try_enable_default_console(console *newcon)
{
    if (newcon->index < 0)
        newcon->index = 0;
    if (!console_call_setup(newcon, nullptr))
        return;
    newcon->flags |= CON_ENABLED;
    if (newcon->device)
        newcon->flags |= CON_CONSDEV;
}

int try_enable_preferred_console(console *newcon, bool user_specified)
{
    for (int i = 0; i < MAX_CMDLINECONSOLES; i++) {
        console_cmdline_slot *c = &console_cmdline[i];
        if (!c->name[0])
            continue;
        if (c->user_specified != user_specified)
            continue;
        if (!newcon->match || newcon->match(newcon, c->name, c->index, c->options) != 0) {
            if (strcmp(c->name, newcon->name) != 0)
                continue;
            if (newcon->index >= 0 && newcon->index != c->index)
                continue;
            if (newcon->index < 0)
                newcon->index = static_cast<s16>(c->index);
            if (newcon->setup) {
                console_lock();
                int err = newcon->setup(newcon, c->options);
                __console_unlock();
                if (err)
                    return err;
            }
        }
        newcon->flags |= CON_ENABLED;
        if (i == preferred_slot)
            newcon->flags |= CON_CONSDEV;
        return 0;
    }
    // A console its driver enabled by itself needs no slot.
    if (!user_specified && (newcon->flags & CON_ENABLED))
        return 0;
    return -ENOENT;
}

// Where a new console starts printing.
u64 get_init_console_seq(console *newcon, bool bootcon_registered)
{
    if (newcon->flags & (CON_PRINTBUFFER | CON_BOOT))
        return syslog_seq;

    u64 init_seq = prb_next_seq(prb);
    // Continue where the boot consoles stopped: flush them first so nothing is printed twice.
    if (bootcon_registered && !keep_bootcon) {
        bool handover;
        console_lock();
        if (!console_flush_all(true, &init_seq, &handover)) {
            if (handover)
                console_lock();
            init_seq = prb_next_seq(prb);
            for (console *con = console_list; con; con = con->next) {
                if (!(con->flags & CON_BOOT) || !(con->flags & CON_ENABLED))
                    continue;
                if (con->seq < init_seq)
                    init_seq = con->seq;
            }
        }
        console_unlock();
    }
    return init_seq;
}

void console_update_summary_flags()
{
    bool found_legacy = false, found_boot = false, found_nbcon = false;
    for (console *c = console_list; c; c = c->next) {
        if (c->flags & CON_NBCON)
            found_nbcon = true;
        else
            found_legacy = true;
        if (c->flags & CON_BOOT)
            found_boot = true;
    }
    // A flag is only ever cleared here.
    if (!found_legacy)
        legacy_console_present = false;
    if (!found_boot)
        boot_console_present = false;
    if (!found_nbcon)
        nbcon_console_present = false;
}

int __add_preferred_console(const char *name, int idx, const char *devname, char *options, bool user_specified)
{
    if (!name && !devname)
        return -EINVAL;
    if (name && idx < 0)
        return -EINVAL;
    int i;
    for (i = 0; i < MAX_CMDLINECONSOLES && (console_cmdline[i].name[0] || console_cmdline[i].devname[0]); i++) {
        console_cmdline_slot *c = &console_cmdline[i];
        if ((name && strcmp(c->name, name) == 0 && c->index == idx) || (devname && strcmp(c->devname, devname) == 0)) {
            preferred_slot = i;
            if (user_specified)
                c->user_specified = true;
            return 0;
        }
    }
    if (i == MAX_CMDLINECONSOLES)
        return -E2BIG;
    console_cmdline_slot *c = &console_cmdline[i];
    if (name)
        strscpy(c->name, name);
    if (devname)
        strscpy(c->devname, devname);
    c->options = options;
    c->index = idx;
    if (user_specified)
        c->user_specified = true;
    preferred_slot = i;
    return 0;
}

} // namespace

short console_srcu_read_flags(const console *con) { return READ_ONCE(con->flags); }

void console_lock()
{
    // With one processor no other one can be panicking: only a holder makes this wait.
    down(&console_sem);
    console_locked_flag = true;
    console_may_sched = true;
}

int console_trylock()
{
    if (panic_on_other_cpu())
        return 0;
    if (down_trylock(&console_sem))
        return 0;
    console_locked_flag = true;
    console_may_sched = false;
    return 1;
}

int is_console_locked() { return console_locked_flag; }

bool console_trylock_spinning()
{
    if (console_trylock())
        return true;
    if (panic_in_progress())
        return false;

    unsigned long flags;
    local_irq_save(flags);
    __printk_safe_enter();
    bool spin = false;
    raw_spin_lock(&console_owner_lock);
    task_struct *owner = READ_ONCE(console_owner_task);
    bool waiter = READ_ONCE(console_waiter_flag);
    if (!waiter && owner && owner != current) {
        WRITE_ONCE(console_waiter_flag, true);
        spin = true;
    }
    raw_spin_unlock(&console_owner_lock);
    if (!spin) {
        __printk_safe_exit();
        local_irq_restore(flags);
        return false;
    }
    // The printing task hands the lock over after its current record.
    while (READ_ONCE(console_waiter_flag))
        cpu_relax();
    __printk_safe_exit();
    local_irq_restore(flags);
    console_locked_flag = true;
    console_may_sched = false;
    return true;
}

void console_unlock()
{
    console_flush_type ft;
    printk_get_console_flush_type(&ft);
    if (ft.legacy_direct)
        __console_flush_and_unlock();
    else
        __console_unlock();
}

void console_list_lock() { mutex_lock(&console_mutex); }
void console_list_unlock() { mutex_unlock(&console_mutex); }

int console_srcu_read_lock() { return srcu_read_lock_nmisafe(&console_srcu); }

void console_srcu_read_unlock(int cookie) { srcu_read_unlock_nmisafe(&console_srcu, cookie); }

bool console_is_usable(console *con, short flags, bool use_atomic)
{
    if (!(flags & CON_ENABLED))
        return false;
    if (flags & CON_SUSPENDED)
        return false;
    if (flags & CON_NBCON) {
        if (use_atomic ? !con->atomic_write : !con->thread_write)
            return false;
    } else if (!con->write) {
        return false;
    }
    // Before per-CPU data is ready only consoles marked for any time may be called.
    if (!printk_percpu_data_ready() && !(flags & CON_ANYTIME))
        return false;
    return true;
}

bool console_flush_all(bool do_cond_resched, u64 *next_seq, bool *handover)
{
    bool any_usable = false;
    bool any_progress;
    *next_seq = 0;
    *handover = false;
    (void)do_cond_resched; // nothing to yield to until the scheduler runs
    do {
        any_progress = false;
        console_flush_type ft;
        printk_get_console_flush_type(&ft);
        int cookie = console_srcu_read_lock();
        for (console *con = console_list; con; con = con->next) {
            short flags = console_srcu_read_flags(con);
            // Non-blocking consoles printed atomically or by their threads are not ours.
            if ((flags & CON_NBCON) && (ft.nbcon_atomic || ft.nbcon_offload))
                continue;
            if (!console_is_usable(con, flags, !do_cond_resched))
                continue;
            any_usable = true;
            bool progress = console_emit_next_record(con, handover, cookie);
            if (*handover)
                return false; // the read section ended with the hand-over
            if (con->seq > *next_seq)
                *next_seq = con->seq;
            if (!progress)
                continue;
            any_progress = true;
            if (panic_on_other_cpu()) {
                console_srcu_read_unlock(cookie);
                return false;
            }
        }
        console_srcu_read_unlock(cookie);
    } while (any_progress);
    return any_usable;
}

void register_console(console *newcon)
{
    bool bootcon_registered = false, realcon_registered = false;

    console_list_lock();
    for (console *con = console_list; con; con = con->next) {
        if (con == newcon) {
            WARN(1, "console '%s%d' already registered\n", con->name, con->index);
            goto unlock;
        }
        if (con->flags & CON_BOOT)
            bootcon_registered = true;
        else
            realcon_registered = true;
    }

    if ((newcon->flags & CON_BOOT) && realcon_registered) {
        pr_info("Too late to register bootconsole %s%d\n", newcon->name, newcon->index);
        goto unlock;
    }

    // Non-blocking consoles need printing state and printer threads, which this system does
    // not have (none of its consoles is of that kind).
    if (newcon->flags & CON_NBCON) {
        WARN_ONCE(1, "console '%s%d': non-blocking consoles are not supported\n", newcon->name, newcon->index);
        goto unlock;
    }

    if (preferred_slot < 0 && (!console_list || !console_list->device || (console_list->flags & CON_BOOT)))
        try_enable_default_console(newcon);

    {
        int err = try_enable_preferred_console(newcon, true);
        if (err == -ENOENT)
            err = try_enable_preferred_console(newcon, false);
        if (err || (newcon->flags & CON_BRL))
            goto unlock;
    }

    // The real preferred console replaces the boot consoles: do not print the log twice.
    if (bootcon_registered && (newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV)
        newcon->flags &= ~CON_PRINTBUFFER;

    newcon->dropped = 0;
    newcon->seq = get_init_console_seq(newcon, bootcon_registered);
    legacy_console_present = true;
    if (newcon->flags & CON_BOOT)
        boot_console_present = true;

    if (!console_list) {
        newcon->flags |= CON_CONSDEV;
        newcon->next = nullptr;
        console_list = newcon;
    } else if (newcon->flags & CON_CONSDEV) {
        console_srcu_write_flags(console_list, console_list->flags & ~CON_CONSDEV);
        newcon->next = console_list;
        console_list = newcon;
    } else {
        newcon->next = console_list->next;
        console_list->next = newcon;
    }

    pr_info("%s%sconsole [%s%d] enabled\n", (newcon->flags & CON_NBCON) ? "" : "legacy ",
            (newcon->flags & CON_BOOT) ? "boot" : "", newcon->name, newcon->index);

    if (bootcon_registered && (newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV && !keep_bootcon) {
        console *con = console_list;
        while (con) {
            console *next = con->next;
            if (con->flags & CON_BOOT)
                unregister_console_locked(con);
            con = next;
        }
    }
unlock:
    console_list_unlock();
}

int unregister_console_locked(console *con)
{
    int res = 0;
    pr_info("%s%sconsole [%s%d] disabled\n", (con->flags & CON_NBCON) ? "" : "legacy ",
            (con->flags & CON_BOOT) ? "boot" : "", con->name, con->index);

    if (!console_is_registered_locked(con))
        res = -ENODEV;
    else if (console_is_usable(con, con->flags, true))
        pr_flush(1000, true); // let it print what it still owes
    console_srcu_write_flags(con, con->flags & ~CON_ENABLED);
    if (res < 0)
        return res;

    if (console_list == con) {
        console_list = con->next;
    } else {
        console *prev = console_list;
        while (prev->next != con)
            prev = prev->next;
        prev->next = con->next;
    }
    con->next = nullptr;
    if (console_list && (con->flags & CON_CONSDEV))
        console_srcu_write_flags(console_list, console_list->flags | CON_CONSDEV);

    synchronize_console_srcu();
    console_update_summary_flags();

    if (con->exit)
        res = con->exit(con);
    return res;
}

int unregister_console(console *con)
{
    console_list_lock();
    int res = unregister_console_locked(con);
    console_list_unlock();
    return res;
}

void console_force_preferred_locked(console *con)
{
    if (!console_is_registered_locked(con) || console_list == con)
        return;
    console *prev = console_list;
    while (prev->next != con)
        prev = prev->next;
    prev->next = con->next;
    console_srcu_write_flags(console_list, console_list->flags & ~CON_CONSDEV);
    con->next = console_list;
    console_list = con;
    console_srcu_write_flags(con, con->flags | CON_CONSDEV);
}

int add_preferred_console(const char *name, short idx, char *options)
{
    return __add_preferred_console(name, idx, nullptr, options, false);
}

int match_devname_and_update_preferred_console(const char *devname, const char *name, short idx)
{
    if (!devname || !devname[0] || !name || !name[0] || idx < 0)
        return -EINVAL;
    for (auto &c : console_cmdline) {
        if (!c.devname[0] || strcmp(devname, c.devname) != 0)
            continue;
        pr_info("associate the preferred console \"%s\" with \"%s%d\"\n", devname, name, idx);
        strscpy(c.name, name);
        c.index = idx;
        return 0;
    }
    return -ENOENT;
}

int console_setup(char *str)
{
    char buf[sizeof(console_cmdline[0].devname)];
    // An empty value or "null" names the null console.
    if (str[0] == 0 || strcmp(str, "null") == 0) {
        __add_preferred_console("ttynull", 0, nullptr, nullptr, true);
        return 1;
    }
    bool is_devname = strchr(str, ':') != nullptr;
    if (!is_devname && isdigit(str[0]))
        scnprintf(buf, sizeof(buf), "ttyS%s", str);
    else
        strscpy(buf, str);

    char *options = strchr(str, ',');
    if (options)
        *(options++) = 0;

    if (is_devname) {
        char *comma = strchr(buf, ',');
        if (comma)
            *comma = 0;
        __add_preferred_console(nullptr, -1, buf, options, true);
        return 1;
    }

    char *s = buf;
    while (*s && !isdigit(*s) && *s != ',')
        s++;
    int idx = 0;
    for (char *d = s; isdigit(*d) && idx < 100000; d++)
        idx = idx * 10 + (*d - '0');
    *s = 0;
    __add_preferred_console(buf, idx, nullptr, options, true);
    return 1;
}

__setup("console=", console_setup);

int console_msg_format_setup(char *str)
{
    if (!strcmp(str, "syslog"))
        console_msg_format_syslog = true;
    if (!strcmp(str, "default"))
        console_msg_format_syslog = false;
    return 1;
}

__setup("console_msg_format=", console_msg_format_setup);

int keep_bootcon_setup(char *)
{
    keep_bootcon = true;
    pr_info("debug: skip boot console de-registration.\n");
    return 0;
}
early_param("keep_bootcon", keep_bootcon_setup);

// Every console starts again at the oldest record still in the buffer.
static void rewind_consoles()
{
    u64 seq = prb_first_valid_seq(prb);
    int cookie = console_srcu_read_lock();
    for (console *c = console_list; c; c = c->next)
        c->seq = seq;
    console_srcu_read_unlock(cookie);
}

void console_flush_on_panic(con_flush_mode mode)
{
    // The lock is ignored: whoever held it will never release it.
    console_may_sched = false;
    if (mode == CONSOLE_REPLAY_ALL)
        rewind_consoles();
    console_flush_type ft;
    printk_get_console_flush_type(&ft);
    if (legacy_console_present) {
        // Legacy consoles print in a panic only once they have been allowed to.
        if (!ft.nbcon_atomic || legacy_allow_panic_sync) {
            bool handover;
            u64 next_seq;
            console_flush_all(false, &next_seq, &handover);
        }
    }
}

void console_try_replay_all()
{
    if (!console_trylock())
        return;
    rewind_consoles();
    console_flush_type ft;
    printk_get_console_flush_type(&ft);
    if (ft.legacy_offload)
        defer_console_output();
    console_unlock();
}

// Waits until every usable console (or the one given) printed up to the record that was newest
// on entry.  Legacy printing happens in the caller's context under the console lock, so each
// pass takes and releases the lock (which prints) and then counts what is still owed.
// Nothing can wait before the scheduler runs: in the first boot state the flush fails at once.
static bool __pr_flush(console *con, int timeout_ms, bool reset_on_progress)
{
    if (system_state == SYSTEM_BOOTING)
        return false;
    unsigned long timeout_jiffies = msecs_to_jiffies(static_cast<unsigned>(timeout_ms));
    unsigned long remaining_jiffies = timeout_jiffies;
    u64 last_diff = 0;
    u64 seq = prb_next_reserve_seq(prb);

    for (;;) {
        console_lock();
        u64 diff = 0;
        int cookie = console_srcu_read_lock();
        for (console *c = console_list; c; c = c->next) {
            if (con && con != c)
                continue;
            short flags = console_srcu_read_flags(c);
            if (!console_is_usable(c, flags, true))
                continue;
            if (c->seq < seq)
                diff += seq - c->seq;
        }
        console_srcu_read_unlock(cookie);
        console_unlock();

        if (diff != last_diff && reset_on_progress)
            remaining_jiffies = timeout_jiffies;
        if (diff == 0 || remaining_jiffies == 0)
            return diff == 0;
        // Wait 1 ms between passes.
        unsigned long begin_jiffies = jiffies;
        udelay(1000);
        unsigned long slept = max(jiffies - begin_jiffies, 1UL);
        remaining_jiffies -= min(slept, remaining_jiffies);
        last_diff = diff;
    }
}

bool pr_flush(int timeout_ms, bool reset_on_progress) { return __pr_flush(nullptr, timeout_ms, reset_on_progress); }

// Set while a crash report is being printed: locks held by the crashed context are only tried.
constinit int oops_in_progress = 0;

// Blanked screens come back on.  During an oops the console lock may be held by the crashed
// context, so it is only tried (and never from an NMI); otherwise it is taken, and what the
// consoles still owe is flushed afterwards for up to a second.
void console_unblank()
{
    bool found_unblank = false;
    int cookie = console_srcu_read_lock();
    for (console *c = console_list; c; c = c->next) {
        if (!console_is_usable(c, console_srcu_read_flags(c), true))
            continue;
        if (c->unblank) {
            found_unblank = true;
            break;
        }
    }
    console_srcu_read_unlock(cookie);
    if (!found_unblank)
        return;

    if (oops_in_progress) {
        if (in_nmi() || !console_trylock())
            return;
    } else {
        console_lock();
    }
    console_may_sched = false;
    cookie = console_srcu_read_lock();
    for (console *c = console_list; c; c = c->next) {
        if (!console_is_usable(c, console_srcu_read_flags(c), true))
            continue;
        if (c->unblank)
            c->unblank();
    }
    console_srcu_read_unlock(cookie);
    console_unlock();
    if (!oops_in_progress)
        pr_flush(1000, true);
}

tty_driver *console_device(int *index)
{
    tty_driver *driver = nullptr;
    console_lock();
    int cookie = console_srcu_read_lock();
    for (console *c = console_list; c; c = c->next) {
        if (!c->device)
            continue;
        driver = c->device(c, index);
        if (driver)
            break;
    }
    console_srcu_read_unlock(cookie);
    console_unlock();
    return driver;
}

int console_no_suspend_setup(char *)
{
    console_suspend_enabled = false;
    return 1;
}
__setup("no_console_suspend", console_no_suspend_setup);

void console_suspend_all()
{
    if (console_suspend_enabled)
        pr_info("Suspending console(s) (use no_console_suspend to debug)\n");
    pr_flush(1000, true);
    console_list_lock();
    console_irqwork_blocked = true;
    if (console_suspend_enabled) {
        for (console *c = console_list; c; c = c->next)
            console_srcu_write_flags(c, c->flags | CON_SUSPENDED);
        synchronize_console_srcu();
    }
    console_list_unlock();
}

void console_resume_all()
{
    console_list_lock();
    console_irqwork_blocked = false;
    if (console_suspend_enabled) {
        for (console *c = console_list; c; c = c->next)
            console_srcu_write_flags(c, c->flags & ~CON_SUSPENDED);
        synchronize_console_srcu();
    }
    console_list_unlock();
    console_flush_type ft;
    printk_get_console_flush_type(&ft);
    if (ft.legacy_offload)
        defer_console_output();
    else
        wake_up_klogd();
    pr_flush(1000, true);
}

void console_suspend(console *con)
{
    __pr_flush(con, 1000, true);
    console_list_lock();
    console_srcu_write_flags(con, con->flags & ~CON_ENABLED);
    console_list_unlock();
    synchronize_console_srcu();
}

void console_resume(console *con)
{
    console_list_lock();
    console_srcu_write_flags(con, con->flags | CON_ENABLED);
    console_list_unlock();
    synchronize_console_srcu();
    console_flush_type ft;
    printk_get_console_flush_type(&ft);
    if (ft.legacy_offload)
        defer_console_output();
    __pr_flush(con, 1000, true);
}

} // namespace vorel
