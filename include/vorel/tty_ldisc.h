// Line disciplines: the protocol layer between a terminal driver and the file operations, the
// table of registered disciplines, the per-terminal instance, and the line-discipline
// semaphore that guards a terminal's discipline pointer (timed reads and writes, writers
// preferred) (drivers/tty/tty_ldisc.cpp, drivers/tty/tty_ldsem.cpp).
#pragma once

#include <vorel/atomic.h>
#include <vorel/list.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>

namespace vorel {

struct file;
struct module;
struct poll_table_struct;
struct seq_file;
struct seq_operations;
struct task_struct;
struct tty_struct;
struct ktermios;

// Discipline numbers.
constexpr int N_TTY = 0;
constexpr int N_MOUSE = 2; // serport: the line as a serio port
constexpr int N_NULL = 27;
constexpr int NR_LDISCS = 31;

struct tty_ldisc_ops {
    const char *name;
    int num;
    int (*open)(tty_struct *tty);
    void (*close)(tty_struct *tty);
    void (*flush_buffer)(tty_struct *tty);
    ssize_t (*read)(tty_struct *tty, struct file *file, u8 *buf, size_t nr, void **cookie, unsigned long offset);
    ssize_t (*write)(tty_struct *tty, struct file *file, const u8 *buf, size_t nr);
    int (*ioctl)(tty_struct *tty, unsigned int cmd, unsigned long arg);
    int (*compat_ioctl)(tty_struct *tty, unsigned int cmd, unsigned long arg);
    void (*set_termios)(tty_struct *tty, const ktermios *old);
    unsigned int (*poll)(tty_struct *tty, struct file *file, poll_table_struct *wait);
    void (*hangup)(tty_struct *tty);
    void (*receive_buf)(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count);
    void (*write_wakeup)(tty_struct *tty);
    void (*dcd_change)(tty_struct *tty, bool active);
    size_t (*receive_buf2)(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count);
    void (*lookahead_buf)(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count);
    module *owner;
};

struct tty_ldisc {
    const tty_ldisc_ops *ops;
    tty_struct *tty;
};

// The line-discipline semaphore.  The count's low 16 bits count active holders; each waiter
// or writer adds LDSEM_WAIT_BIAS, so a negative count means writers hold or wait.
constexpr long LDSEM_ACTIVE_MASK = 0xffff;
constexpr long LDSEM_UNLOCKED = 0;
constexpr long LDSEM_ACTIVE_BIAS = 1;
constexpr long LDSEM_WAIT_BIAS = -0x10000;
constexpr long LDSEM_READ_BIAS = LDSEM_ACTIVE_BIAS;
constexpr long LDSEM_WRITE_BIAS = LDSEM_WAIT_BIAS + LDSEM_ACTIVE_BIAS;

struct ld_semaphore {
    atomic_long_t count;
    raw_spinlock_t wait_lock;
    unsigned int wait_readers;
    list_head read_wait;
    list_head write_wait;
};

void __init_ldsem(ld_semaphore *sem);
// 1 when acquired, 0 when timeout ticks passed first (MAX_SCHEDULE_TIMEOUT: no limit).
int ldsem_down_read(ld_semaphore *sem, long timeout);
int ldsem_down_read_trylock(ld_semaphore *sem);
int ldsem_down_write(ld_semaphore *sem, long timeout);
void ldsem_up_read(ld_semaphore *sem);
void ldsem_up_write(ld_semaphore *sem);

// The table of registered disciplines.
int tty_register_ldisc(const tty_ldisc_ops *new_ldisc);
void tty_unregister_ldisc(const tty_ldisc_ops *ldisc);
// "dev/tty/ldisc_autoload": whether any caller may have a discipline module requested.
extern int tty_ldisc_autoload;

// References of a terminal's attached discipline.
tty_ldisc *tty_ldisc_ref_wait(tty_struct *tty);
tty_ldisc *tty_ldisc_ref(tty_struct *tty);
void tty_ldisc_deref(tty_ldisc *ld);
void tty_ldisc_flush(tty_struct *tty);

// Attaching, switching and releasing a terminal's discipline.
int tty_ldisc_lock(tty_struct *tty, unsigned long timeout);
void tty_ldisc_unlock(tty_struct *tty);
int tty_set_ldisc(tty_struct *tty, int disc);
int tty_ldisc_reinit(tty_struct *tty, int disc);
void tty_ldisc_hangup(tty_struct *tty, bool reinit);
int tty_ldisc_setup(tty_struct *tty, tty_struct *o_tty);
void tty_ldisc_release(tty_struct *tty);
int tty_ldisc_init(tty_struct *tty);
void tty_ldisc_deinit(tty_struct *tty);

// The /proc/tty/ldiscs listing: one "%-10s %2d\n" line per registered number.
extern const seq_operations tty_ldiscs_seq_ops;

// The default discipline and the last-resort one.
int n_tty_init();
void n_tty_inherit_ops(tty_ldisc_ops *ops);
// Whether the tty's line discipline is this one and holds input that no reader took yet.
bool n_tty_input_pending(tty_struct *tty);
int n_null_init();

} // namespace vorel
