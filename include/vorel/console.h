// Consoles: output devices to which the kernel log is written line by line.  The console list's
// head is the preferred console (the one behind /dev/console).  Legacy consoles are written
// under the console lock by the task that releases it.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct tty_driver;

// Console flags.
constexpr s16 CON_PRINTBUFFER = 1;  // start with the oldest record the syslog reader knows
constexpr s16 CON_CONSDEV = 2;      // preferred: backs /dev/console (only the list head)
constexpr s16 CON_ENABLED = 4;
constexpr s16 CON_BOOT = 8;         // early console, replaced by a real one
constexpr s16 CON_ANYTIME = 16;     // may be called before per-CPU data is ready
constexpr s16 CON_BRL = 32;         // braille console: never gets log output
constexpr s16 CON_EXTENDED = 64;    // wants the kmsg form of records
constexpr s16 CON_SUSPENDED = 128;
constexpr s16 CON_NBCON = 256;      // non-blocking console
constexpr s16 CON_NBCON_ATOMIC_UNSAFE = 512;

struct nbcon_write_context;

struct console {
    char name[16];
    void (*write)(console *con, const char *text, unsigned count);
    int (*read)(console *con, char *buf, unsigned count);
    tty_driver *(*device)(console *con, int *index);
    void (*unblank)();
    int (*setup)(console *con, char *options);
    int (*exit)(console *con);
    int (*match)(console *con, char *name, int idx, char *options);
    s16 flags;
    s16 index;
    int cflag;
    unsigned int ispeed;
    unsigned int ospeed;
    u64 seq;
    unsigned long dropped;
    void *data;
    console *next; // list link (the console list is singly linked from its head)
    // Non-blocking operations.
    void (*atomic_write)(console *con, nbcon_write_context *wctxt);
    void (*thread_write)(console *con, nbcon_write_context *wctxt);
    void (*hw_lock)(console *con, unsigned long *flags);
    void (*hw_unlock)(console *con, unsigned long flags);
};

// The console list, preferred console first.
extern console *console_list;

// The early console of the processor layer (its write is used by early_printk).
extern console *early_console;

void register_console(console *con);
int unregister_console(console *con);
int unregister_console_locked(console *con);

void console_lock();
int console_trylock();
void console_unlock();
int is_console_locked();

void console_list_lock();
void console_list_unlock();
int console_srcu_read_lock();
void console_srcu_read_unlock(int cookie);

bool console_is_usable(console *con, short flags, bool use_atomic);
// The flags of a registered console, as readers load them at any time.
short console_srcu_read_flags(const console *con);

int add_preferred_console(const char *name, short idx, char *options);
int match_devname_and_update_preferred_console(const char *devname, const char *name, short idx);
void console_force_preferred_locked(console *con);
int console_setup(char *str);
int console_msg_format_setup(char *str);
int keep_bootcon_setup(char *str);

enum con_flush_mode { CONSOLE_FLUSH_PENDING = 0, CONSOLE_REPLAY_ALL = 1 };
void console_flush_on_panic(con_flush_mode mode);
void console_try_replay_all();
void console_unblank();
bool pr_flush(int timeout_ms, bool reset_on_progress);
tty_driver *console_device(int *index);

void console_suspend_all();
void console_resume_all();
void console_suspend(console *con);
void console_resume(console *con);
int console_no_suspend_setup(char *str);
extern bool console_suspend_enabled; // printk.console_suspend

// Summary flags, kept by registration.
extern bool legacy_console_present;
extern bool boot_console_present;
extern bool nbcon_console_present;
extern bool keep_bootcon;

// Non-blocking consoles: the flush decision every printk and console path asks for.
struct console_flush_type {
    bool nbcon_atomic;
    bool nbcon_offload;
    bool legacy_direct;
    bool legacy_offload;
};

enum nbcon_prio { NBCON_PRIO_NONE = 0, NBCON_PRIO_NORMAL, NBCON_PRIO_EMERGENCY, NBCON_PRIO_PANIC, NBCON_PRIO_MAX };

void printk_get_console_flush_type(console_flush_type *ft);
nbcon_prio nbcon_get_default_prio();
void nbcon_cpu_emergency_enter();
void nbcon_cpu_emergency_exit();
void printk_legacy_allow_panic_sync();

} // namespace vorel
