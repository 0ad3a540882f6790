// Sysctl entries and their value handlers.  A handler turns an entry's kernel variable into
// text on a read and parses text into it on a write; the buffer is kernel memory (the caller
// copies between it and user memory), the length is the buffer's size or the bytes written on
// entry and the bytes produced or consumed on return, and the position is the file position.
// Numeric handlers read a value only in one call at position 0; a write at a non-zero position
// follows sysctl_writes_strict.
#pragma once

#include <vorel/atomic.h>
#include <vorel/list.h>
#include <vorel/rbtree.h>
#include <vorel/rcupdate.h>
#include <vorel/types.h>
#include <vorel/uidgid.h>
#include <vorel/wait.h>

namespace vorel {

struct ctl_table;
struct ctl_table_poll;
struct static_key;
struct completion;

using proc_handler_t = int(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

struct ctl_table {
    const char *procname;
    void *data;
    int maxlen;  // bytes of the value
    u16 mode;
    proc_handler_t *proc_handler;
    ctl_table_poll *poll;
    void *extra1; // handler-specific, usually the minimum
    void *extra2; // and the maximum
};

// Bounds that tables point to: 0, 1, 2, 3, 4, 100, 200, 1000, 3000, INT_MAX, 65535, -1.
extern const int sysctl_vals[];
#define SYSCTL_ZERO (const_cast<int *>(&::vorel::sysctl_vals[0]))
#define SYSCTL_ONE (const_cast<int *>(&::vorel::sysctl_vals[1]))
#define SYSCTL_TWO (const_cast<int *>(&::vorel::sysctl_vals[2]))
#define SYSCTL_THREE (const_cast<int *>(&::vorel::sysctl_vals[3]))
#define SYSCTL_FOUR (const_cast<int *>(&::vorel::sysctl_vals[4]))
#define SYSCTL_ONE_HUNDRED (const_cast<int *>(&::vorel::sysctl_vals[5]))
#define SYSCTL_TWO_HUNDRED (const_cast<int *>(&::vorel::sysctl_vals[6]))
#define SYSCTL_ONE_THOUSAND (const_cast<int *>(&::vorel::sysctl_vals[7]))
#define SYSCTL_THREE_THOUSAND (const_cast<int *>(&::vorel::sysctl_vals[8]))
#define SYSCTL_INT_MAX (const_cast<int *>(&::vorel::sysctl_vals[9]))
#define SYSCTL_MAXOLDUID (const_cast<int *>(&::vorel::sysctl_vals[10]))
#define SYSCTL_NEG_ONE (const_cast<int *>(&::vorel::sysctl_vals[11]))

// How a write at a non-zero file position is treated: -1 as at position 0, 0 the same with a
// warning on the first such write, 1 (the default) ignored by the numeric handlers and
// continued at the position by the string handler.
constexpr int SYSCTL_WRITES_LEGACY = -1;
constexpr int SYSCTL_WRITES_WARN = 0;
constexpr int SYSCTL_WRITES_STRICT = 1;
extern int sysctl_writes_strict;

// The "kernel" base table: sysctl_writes_strict, ngroups_max and cap_last_cap.
extern const ctl_table sysctl_base_table[];
extern const unsigned int sysctl_base_table_size;

proc_handler_t proc_dostring;
proc_handler_t proc_dobool;
proc_handler_t proc_dointvec;
proc_handler_t proc_dointvec_minmax;
proc_handler_t proc_douintvec;
proc_handler_t proc_douintvec_minmax;
proc_handler_t proc_dou8vec_minmax;
proc_handler_t proc_doulongvec_minmax;
proc_handler_t proc_do_large_bitmap;
proc_handler_t proc_do_static_key;

// Converters of the int engine: (negative flag, magnitude, kernel variable, direction, entry).
// User to kernel (dir 1) stores the signed value of flag and magnitude into the variable;
// kernel to user (dir 0) sets them from it.
using proc_int_conv_fn = int(bool *negp, unsigned long *u_ptr, int *k_ptr, int dir, const ctl_table *table);
int proc_dointvec_conv(const ctl_table *table, int dir, void *buffer, size_t *lenp, loff_t *ppos,
                       proc_int_conv_fn *conv);

// Building blocks of int converters.  The operations convert between the user's unit and the
// kernel's: the user-side one works on the magnitude in 64 bits, so that a scaled value that
// does not fit an int is refused instead of wrapping.
using proc_int_uop = u64(u64 user_magnitude);
using proc_int_kop = int(int kernel_value);
int proc_int_u2k_conv_uop(const unsigned long *u_ptr, int *k_ptr, const bool *negp, proc_int_uop *u_ptr_op);
int proc_int_k2u_conv_kop(unsigned long *u_ptr, const int *k_ptr, bool *negp, proc_int_kop *k_ptr_op);
int sysctl_user_to_kern_int_conv(const bool *negp, const unsigned long *u_ptr, int *k_ptr);
int sysctl_kern_to_user_int_conv(bool *negp, unsigned long *u_ptr, const int *k_ptr);
// Either direction, with the bounds of the entry's extra1/extra2 checked on writes when asked.
int proc_int_conv(bool *negp, unsigned long *u_ptr, int *k_ptr, int dir, const ctl_table *table,
                  bool k_ptr_range_check,
                  int (*user_to_kern)(const bool *negp, const unsigned long *u_ptr, int *k_ptr),
                  int (*kern_to_user)(bool *negp, unsigned long *u_ptr, const int *k_ptr));

// The u32 engine: exactly one unsigned int.  Converters (value, kernel variable, direction,
// entry); the range check reports -ERANGE, which the engine turns into -EINVAL.
using proc_uint_conv_fn = int(unsigned long *u_ptr, unsigned int *k_ptr, int dir, const ctl_table *table);
int proc_douintvec_conv(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos,
                        proc_uint_conv_fn *conv);
using proc_uint_uop = u64(u64 user_value);
int proc_uint_k2u_conv(unsigned long *u_ptr, const unsigned int *k_ptr);
int proc_uint_u2k_conv(const unsigned long *u_ptr, unsigned int *k_ptr);
int proc_uint_u2k_conv_uop(const unsigned long *u_ptr, unsigned int *k_ptr, proc_uint_uop *u_ptr_op);
int proc_uint_conv(unsigned long *u_ptr, unsigned int *k_ptr, int dir, const ctl_table *table,
                   bool k_ptr_range_check,
                   int (*user_to_kern)(const unsigned long *u_ptr, unsigned int *k_ptr),
                   int (*kern_to_user)(unsigned long *u_ptr, const unsigned int *k_ptr));

// The unsigned long vector with a unit change: written values become value * convmul / convdiv,
// read values show value * convdiv / convmul (in 64 bits; a result above the type is refused).
int proc_doulongvec_minmax_conv(const ctl_table *table, int dir, void *buffer, size_t *lenp, loff_t *ppos,
                                unsigned long convmul, unsigned long convdiv);

// Entries that keep ticks in the kernel but show seconds, user ticks or milliseconds
// (kernel/time/time.cpp).
proc_handler_t proc_dointvec_jiffies;
proc_handler_t proc_dointvec_userhz_jiffies;
proc_handler_t proc_dointvec_ms_jiffies;
proc_handler_t proc_dointvec_ms_jiffies_minmax;
proc_handler_t proc_doulongvec_ms_jiffies_minmax;

// ---- The sysctl tree and /proc/sys (fs/proc/proc_sysctl.cpp) ----------------------------------

// The poll record of an entry: writers raise the event counter (proc_sys_poll_notify) and
// pollers of the file see readable once per change.
struct ctl_table_poll {
    atomic_t event;
    wait_queue_head wait;
};
#define DEFINE_CTL_TABLE_POLL(name) \
    ::vorel::ctl_table_poll name = {ATOMIC_INIT(0), __WAIT_QUEUE_HEAD_INITIALIZER(name.wait)}

struct ctl_table_header;
struct sysctl_root;
struct sysctl_set;

// One tree node per entry of a registered table: its place in the parent directory.
struct ctl_node {
    rbtree_node node;
    ctl_table_header *header;
};

// The registration of one table in the tree.
struct ctl_table_header {
    const ctl_table *table;
    int table_size;
    int used;   // readers inside the table
    int count;  // the header's own reference and those of /proc/sys inodes
    int nreg;   // the registration and the subdirectories and links that lean on it
    completion *unregistering; // null, or set once unregistration began
    const ctl_table *table_arg;
    sysctl_root *root;
    sysctl_set *set;
    struct sysctl_dir *parent;
    ctl_node *node;
    hlist_head inodes; // the /proc/sys inodes of its entries
    int type;          // SYSCTL_TABLE_TYPE_*
    rcu_head rcu;
};
constexpr int SYSCTL_TABLE_TYPE_DEFAULT = 0;
constexpr int SYSCTL_TABLE_TYPE_PERMANENTLY_EMPTY = 1;

// A directory: a header whose one entry names it, and its children by name.
struct sysctl_dir {
    ctl_table_header header;
    rbtree_root root;
};

// A set of entries (the common one or a namespace's): visible when is_seen says so (always
// without it).
struct sysctl_set {
    int (*is_seen)(sysctl_set *set);
    sysctl_dir dir;
};

// A tree: the default set and the hooks that pick the caller's set, the owner of its inodes
// and the mode of its entries (each optional).
struct sysctl_root {
    sysctl_set default_set;
    sysctl_set *(*lookup)(sysctl_root *root);
    void (*set_ownership)(ctl_table_header *head, kuid_t *uid, kgid_t *gid);
    int (*permissions)(ctl_table_header *head, const ctl_table *table);
};

// The header or null (after the check messages).  The _sz forms take the entry count.
ctl_table_header *__register_sysctl_table(sysctl_set *set, const char *path, const ctl_table *table,
                                          size_t table_size);
ctl_table_header *register_sysctl_sz(const char *path, const ctl_table *table, size_t table_size);
template <size_t N> inline ctl_table_header *register_sysctl(const char *path, const ctl_table (&table)[N])
{
    return register_sysctl_sz(path, table, N);
}
// An empty directory that nothing can be registered inside.
ctl_table_header *register_sysctl_mount_point(const char *path);
void unregister_sysctl_table(ctl_table_header *header);
// Boot-time registration: a failure is logged with the table's name.
void __register_sysctl_init(const char *path, const ctl_table *table, const char *table_name, size_t table_size);
#define register_sysctl_init(path, table) \
    ::vorel::__register_sysctl_init((path), (table), #table, sizeof(table) / sizeof((table)[0]))

void setup_sysctl_set(sysctl_set *set, sysctl_root *root, int (*is_seen)(sysctl_set *));
void retire_sysctl_set(sysctl_set *set);
// A namespace's own table: *header (none accepted) registered in set from a kmalloc'd copy of a
// template is unregistered, the copy freed, the set retired and *header cleared.
void unregister_sysctl_set_copy(sysctl_set *set, ctl_table_header **header);

// Raises the record's counter and wakes its pollers (null is accepted).
void proc_sys_poll_notify(ctl_table_poll *poll);

// Boot parameters that set sysctls: whether a name is an alias of one, and applying every
// "sysctl." (or "sysctl/") parameter and alias of the command line.
bool sysctl_is_alias(const char *name);
void do_sysctl_args();

// The base tables (the "kernel" table above), registered by proc_sys_init.
void sysctl_init_bases();

} // namespace vorel
