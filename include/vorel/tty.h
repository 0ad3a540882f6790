// The terminal core: the per-line terminal record, the driver record and its operations table,
// driver and line registration, the terminal utility calls, the file side of every terminal
// node (open, release, read, write, poll, fasync, fdinfo), kernel-internal opens and the
// boot-time nodes /dev/tty (5, 0) and /dev/console (5, 1) (drivers/tty/tty_io.cpp).
#pragma once

#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/refcount.h>
#include <vorel/rwsem.h>
#include <vorel/spinlock.h>
#include <vorel/tty_ldisc.h>
#include <vorel/tty_termios.h>
#include <vorel/types.h>
#include <vorel/wait.h>
#include <vorel/workqueue.h>

namespace vorel {

struct attribute_group;
struct cdev;
struct device;
struct device_class;
struct fasync_struct;
struct file;
struct file_ops;
struct inode;
struct module;
struct pid;
struct proc_dir_entry;
struct seq_file;
struct task_struct;
struct tty_driver;
struct tty_port;
struct serial_icounter_struct;
struct serial_struct;

constexpr unsigned TTY_NAME_LEN = 64;

// Terminal flag bits of tty_struct::flags.
constexpr unsigned TTY_THROTTLED = 0;
constexpr unsigned TTY_IO_ERROR = 1;
constexpr unsigned TTY_OTHER_CLOSED = 2;
constexpr unsigned TTY_EXCLUSIVE = 3;
constexpr unsigned TTY_DO_WRITE_WAKEUP = 4;
constexpr unsigned TTY_LDISC_OPEN = 5;
constexpr unsigned TTY_PTY_LOCK = 6;
constexpr unsigned TTY_NO_WRITE_SPLIT = 7;
constexpr unsigned TTY_HUPPED = 8;
constexpr unsigned TTY_HUPPING = 9;
constexpr unsigned TTY_LDISC_CHANGING = 10;
constexpr unsigned TTY_LDISC_HALTED = 11;

struct winsize {
    u16 ws_row;
    u16 ws_col;
    u16 ws_xpixel;
    u16 ws_ypixel;
};

struct tty_struct {
    refcount_t kref;
    int index;
    device *dev;
    tty_driver *driver;
    tty_port *port;
    const struct tty_operations *ops;
    tty_ldisc *ldisc;
    ld_semaphore ldisc_sem;
    mutex atomic_write_lock;
    mutex legacy_mutex;
    mutex throttle_mutex;
    rwsem termios_rwsem;
    mutex winsize_mutex;
    ktermios termios;
    ktermios termios_locked;
    char name[TTY_NAME_LEN];
    unsigned long flags;
    int count;
    unsigned int receive_room;
    winsize winsize_;
    struct {
        spinlock_t lock;
        bool stopped;
        bool tco_stopped;
    } flow;
    struct {
        spinlock_t lock;
        pid *pgrp;
        pid *session;
        u8 pktstatus;
        bool packet;
    } ctrl;
    bool hw_stopped;
    bool closing;
    int flow_change;
    tty_struct *link;
    fasync_struct *fasync;
    wait_queue_head write_wait;
    wait_queue_head read_wait;
    work_item hangup_work;
    void *disc_data;
    void *driver_data;
    spinlock_t files_lock;
    int write_cnt;
    u8 *write_buf;
    list_head tty_files;
    work_item SAK_work;
};

// One per open file of a terminal: the file's private data.
struct tty_file_private {
    tty_struct *tty;
    struct file *file;
    list_head list;
    // Set when a hangup with /dev/console open already closed this file at the driver: its own
    // release later must not close it there again.
    bool driver_closed;
    bool hup_counted; // hangup's own mark while it switches the files
};

// Driver types and pseudo-terminal subtypes.
constexpr short TTY_DRIVER_TYPE_SYSTEM = 0;
constexpr short TTY_DRIVER_TYPE_CONSOLE = 1;
constexpr short TTY_DRIVER_TYPE_SERIAL = 2;
constexpr short TTY_DRIVER_TYPE_PTY = 3;
constexpr short PTY_TYPE_MASTER = 1;
constexpr short PTY_TYPE_SLAVE = 2;

// Driver flags.
constexpr unsigned long TTY_DRIVER_INSTALLED = 0x001;
constexpr unsigned long TTY_DRIVER_RESET_TERMIOS = 0x002;
constexpr unsigned long TTY_DRIVER_REAL_RAW = 0x004;
constexpr unsigned long TTY_DRIVER_DYNAMIC_DEV = 0x008;
constexpr unsigned long TTY_DRIVER_DEVPTS_MEM = 0x010;
constexpr unsigned long TTY_DRIVER_HARDWARE_BREAK = 0x020;
constexpr unsigned long TTY_DRIVER_DYNAMIC_ALLOC = 0x040;
constexpr unsigned long TTY_DRIVER_UNNUMBERED_NODE = 0x080;
constexpr unsigned long TTY_DRIVER_CUSTOM_WORKQUEUE = 0x100;

struct tty_operations {
    tty_struct *(*lookup)(tty_driver *driver, struct file *file, int idx);
    int (*install)(tty_driver *driver, tty_struct *tty);
    void (*remove)(tty_driver *driver, tty_struct *tty);
    int (*open)(tty_struct *tty, struct file *filp);
    void (*close)(tty_struct *tty, struct file *filp);
    void (*shutdown)(tty_struct *tty);
    void (*cleanup)(tty_struct *tty);
    ssize_t (*write)(tty_struct *tty, const u8 *buf, size_t count);
    int (*put_char)(tty_struct *tty, u8 ch);
    void (*flush_chars)(tty_struct *tty);
    unsigned int (*write_room)(tty_struct *tty);
    unsigned int (*chars_in_buffer)(tty_struct *tty);
    int (*ioctl)(tty_struct *tty, unsigned int cmd, unsigned long arg);
    long (*compat_ioctl)(tty_struct *tty, unsigned int cmd, unsigned long arg);
    void (*set_termios)(tty_struct *tty, const ktermios *old);
    void (*throttle)(tty_struct *tty);
    void (*unthrottle)(tty_struct *tty);
    void (*stop)(tty_struct *tty);
    void (*start)(tty_struct *tty);
    void (*hangup)(tty_struct *tty);
    int (*break_ctl)(tty_struct *tty, int state);
    void (*flush_buffer)(tty_struct *tty);
    int (*ldisc_ok)(tty_struct *tty, int ldisc);
    void (*set_ldisc)(tty_struct *tty);
    void (*wait_until_sent)(tty_struct *tty, int timeout);
    void (*send_xchar)(tty_struct *tty, u8 ch);
    int (*tiocmget)(tty_struct *tty);
    int (*tiocmset)(tty_struct *tty, unsigned int set, unsigned int clear);
    int (*resize)(tty_struct *tty, winsize *ws);
    int (*get_icount)(tty_struct *tty, serial_icounter_struct *icount);
    int (*get_info_user)(tty_struct *tty, serial_struct *p);
    int (*set_info_user)(tty_struct *tty, serial_struct *p);
    void (*show_fdinfo)(tty_struct *tty, seq_file *m);
    int (*proc_show)(seq_file *m, void *driver);
};
static_assert(sizeof(tty_operations) == 34 * sizeof(void *));

struct tty_driver {
    refcount_t kref;
    cdev **cdevs;
    module *owner;
    const char *driver_name;
    const char *name;
    int name_base;
    int major;
    int minor_start;
    unsigned int num;
    short type;
    short subtype;
    ktermios init_termios;
    unsigned long flags;
    proc_dir_entry *proc_entry;
    tty_driver *other;
    workqueue *flip_wq;
    tty_struct **ttys;
    tty_port **ports;
    ktermios **termios;
    void *driver_state;
    const tty_operations *ops;
    list_head tty_drivers;
};

// Driver registration.
tty_driver *__tty_alloc_driver(unsigned int lines, module *owner, unsigned long flags);
inline tty_driver *tty_alloc_driver(unsigned int lines, unsigned long flags)
{
    return __tty_alloc_driver(lines, nullptr, flags);
}
int tty_register_driver(tty_driver *driver);
void tty_unregister_driver(tty_driver *driver);
void tty_driver_kref_put(tty_driver *driver);
inline tty_driver *tty_driver_kref_get(tty_driver *d)
{
    refcount_inc(&d->kref);
    return d;
}
inline void tty_set_operations(tty_driver *driver, const tty_operations *op) { driver->ops = op; }
device *tty_register_device(tty_driver *driver, unsigned index, device *parent);
device *tty_register_device_attr(tty_driver *driver, unsigned index, device *parent, void *drvdata,
                                 const attribute_group **attr_grp);
void tty_unregister_device(tty_driver *driver, unsigned index);
int tty_dev_name_to_number(const char *name, u32 *number);
int tty_standard_install(tty_driver *driver, tty_struct *tty);
void tty_init_termios(tty_struct *tty);
void tty_save_termios(tty_struct *tty);
void tty_default_fops(file_ops *fops);

// Utility calls.
const char *tty_name(const tty_struct *tty);
const char *tty_driver_name(const tty_struct *tty);
u32 tty_devnum(tty_struct *tty);
bool tty_hung_up_p(struct file *filp);
int tty_put_char(tty_struct *tty, u8 ch);
void tty_wakeup(tty_struct *tty);
tty_struct *tty_kref_get(tty_struct *tty);
void tty_kref_put(tty_struct *tty);
void tty_lock(tty_struct *tty);
int tty_lock_interruptible(tty_struct *tty);
void tty_unlock(tty_struct *tty);
void tty_lock_slave(tty_struct *tty);
void tty_unlock_slave(tty_struct *tty);
inline void tty_set_lock_subclass(tty_struct *) {}
int tty_write_lock(tty_struct *tty, bool ndelay);
void tty_write_unlock(tty_struct *tty);
void console_sysfs_notify();

// Line names: the driver's prefix and the line number (no number for unnumbered nodes).
ssize_t tty_line_name(tty_driver *driver, int index, char *p);

// The file side.
tty_struct *alloc_tty_struct(tty_driver *driver, int idx);
tty_struct *tty_init_dev(tty_driver *driver, int idx);
int tty_alloc_file(struct file *file);
void tty_add_file(tty_struct *tty, struct file *file);
void tty_free_file(struct file *file);
int tty_release(inode *inode, struct file *filp);
void tty_release_struct(tty_struct *tty, int idx);
tty_struct *tty_kopen_exclusive(u32 device);
tty_struct *tty_kopen_shared(u32 device);
void tty_kclose(tty_struct *tty);
inline tty_struct *file_tty(struct file *file);

// The terminal files' operations and the hung-up files' operations.
extern const file_ops tty_fops;
extern const file_ops console_fops;
extern const file_ops hung_up_tty_fops;

// The device class "tty", the global driver list and its lock.
extern const device_class tty_class;
extern list_head tty_drivers;
extern mutex tty_mutex;

// Start-up: the class (postcore) and the two fixed nodes (from chr_dev_init).
int tty_class_init();
int tty_init();

// The ioctl file operation of every terminal, and the stages it passes commands through.
long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
int n_tty_ioctl_helper(tty_struct *tty, unsigned int cmd, unsigned long arg);
int tty_mode_ioctl(tty_struct *tty, unsigned int cmd, unsigned long arg);
int tty_perform_flush(tty_struct *tty, unsigned long arg);
// "dev/tty/legacy_tiocsti": when false, TIOCSTI needs CAP_SYS_ADMIN.
extern bool tty_legacy_tiocsti;

// Output flow: stop and start (flow lock held for the __ forms), priority characters, window
// size changes and the modem and counter queries drivers answer.
void __stop_tty(tty_struct *tty);
void stop_tty(tty_struct *tty);
void __start_tty(tty_struct *tty);
void start_tty(tty_struct *tty);
int tty_send_xchar(tty_struct *tty, u8 ch);
int tty_do_resize(tty_struct *tty, winsize *ws);
int tty_get_tiocm(tty_struct *tty);
int tty_get_icount(tty_struct *tty, serial_icounter_struct *icount);

// Hangup: asynchronous (from interrupt context), synchronous, of the caller's controlling
// terminal, and with the session's foreground group signalled; the secure attention key.
void tty_hangup(tty_struct *tty);
void tty_vhangup(tty_struct *tty);
void tty_vhangup_session(tty_struct *tty);
void do_SAK(tty_struct *tty);
void __do_SAK(tty_struct *tty);

// Pseudo terminals (drivers/tty/pty.cpp): the drivers and /dev/ptmx (a device initcall), and the
// open of a master's slave behind TIOCGPTPEER, giving a new descriptor.
int pty_init();
int ptm_open_peer(struct file *master, tty_struct *tty, int flags);

// Controlling terminals and job control (drivers/tty/tty_jobctrl.cpp).
tty_struct *get_current_tty();
pid *tty_get_pgrp(tty_struct *tty);
int __tty_check_change(tty_struct *tty, int sig);
int tty_check_change(tty_struct *tty);
void tty_open_proc_set_tty(struct file *filp, tty_struct *tty);
void proc_clear_tty(task_struct *p);
void session_clear_tty(pid *session);
int tty_signal_session_leader(tty_struct *tty, int exit_session);
void disassociate_ctty(int on_exit);
void no_tty();
long tty_jobctrl_ioctl(tty_struct *tty, tty_struct *real_tty, struct file *file, unsigned int cmd,
                       unsigned long arg);

} // namespace vorel

#include <vorel/fs.h>

namespace vorel {
inline tty_struct *file_tty(struct file *file) { return static_cast<tty_file_private *>(file->private_data)->tty; }
} // namespace vorel
