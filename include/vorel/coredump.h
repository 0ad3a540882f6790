// Core dumps (fs/coredump.cpp): the decision to dump, the stop of the other threads, the
// target named by kernel.core_pattern (a file, a pipe to a helper program, or a local socket),
// the snapshot of the memory areas, and the writing services a format's core writer uses.
#pragma once

#include <vorel/atomic.h>
#include <vorel/completion.h>
#include <vorel/signal.h>
#include <vorel/types.h>
#include <uapi/vorel/socket.h>

namespace vorel {

struct file;
struct pid;
struct task_struct;
struct ctl_table;

// A thread stopped for the dump (on its own stack while it waits) and the group's dump state,
// reached through signal_cache.core_state while the dump runs.
struct core_thread {
    task_struct *task; // cleared by the dumper to release the thread
    core_thread *next;
};
struct core_state {
    atomic_t nr_threads;  // threads still to report in
    core_thread dumper;   // the dumping thread; .next lists the others, the last to report first
    completion startup;   // completed by the last thread to report in
};

// The core-dump filter bits of mm_struct.flags (/proc/<pid>/coredump_filter, shifted by 2).
constexpr unsigned long MMF_DUMP_ANON_PRIVATE = 0x4;
constexpr unsigned long MMF_DUMP_ANON_SHARED = 0x8;
constexpr unsigned long MMF_DUMP_MAPPED_PRIVATE = 0x10;
constexpr unsigned long MMF_DUMP_MAPPED_SHARED = 0x20;
constexpr unsigned long MMF_DUMP_ELF_HEADERS = 0x40;

// One memory area of the snapshot: the writer dumps dump_size bytes from start.
struct core_vma_metadata {
    unsigned long start, end;
    unsigned long flags;     // the area's VM_ flags
    unsigned long dump_size;
    unsigned long pgoff;
    struct file *file;       // referenced while the snapshot lives
};

// One dump, shared by the dump code and the format's writer.
struct dump_params {
    kernel_siginfo *siginfo;
    struct file *file;        // the target
    unsigned long limit;      // the largest size the dump may reach (RLIM_INFINITY: none)
    unsigned long mm_flags;   // the dumpable mode and filter bits at the start
    int cpu;
    loff_t written;           // bytes the target took
    loff_t pos;               // the logical position (skips included)
    loff_t to_skip;           // bytes to leave as a hole before the next write
    int vma_count;
    size_t vma_data_size;     // the total of the areas' dump sizes
    core_vma_metadata *vma_meta;
    ::vorel::pid *pid;        // the dumping thread group's pid (for %F and sockets), referenced
};

// Called once per fatal dumping signal by the thread that dequeued it.
void vfs_coredump(const kernel_siginfo *siginfo);
// The writer's services: 1 when the bytes (or skip) went to the target, 0 on failure.
int dump_emit(dump_params *cprm, const void *addr, int nr);
void dump_skip(dump_params *cprm, size_t nr);
void dump_skip_to(dump_params *cprm, unsigned long to);
int dump_align(dump_params *cprm, int align);
int dump_user_range(dump_params *cprm, unsigned long start, unsigned long len);
// Warns when kernel.core_pattern cannot be used safely with fs.suid_dumpable 2.
void validate_coredump_safety();

// Called by every thread of a dumping group on its way out: reports in to the dumper and waits
// until it is released; returns at once when the group does not dump.
void coredump_task_exit(task_struct *tsk);

// The "coredump_sysctls" table (kernel) and its values.
constexpr unsigned CORENAME_MAX_SIZE = 128;
extern char core_pattern[CORENAME_MAX_SIZE];
extern int core_uses_pid;
extern unsigned int core_pipe_limit;
extern unsigned int core_file_note_size_limit;
extern int core_sort_vma;
extern const ctl_table coredump_sysctls[];
extern const unsigned coredump_sysctls_size;
// The handler of fs.suid_dumpable: the bounded integer, then the safety warning.
int proc_dointvec_minmax_coredump(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

// The target kinds of a dump and the request mask of the socket protocol.
enum coredump_type_t { COREDUMP_FILE = 1, COREDUMP_PIPE = 2, COREDUMP_SOCK = 3, COREDUMP_SOCK_REQ = 4 };
constexpr u64 COREDUMP_KERNEL = 0x1;  // the kernel writes the dump
constexpr u64 COREDUMP_USERSPACE = 0x2; // user space takes it over
constexpr u64 COREDUMP_REJECT = 0x4;  // no dump
constexpr u64 COREDUMP_WAIT = 0x8;    // wait for the receiver
constexpr u32 COREDUMP_ACK_SIZE_VER0 = 16;
constexpr u32 COREDUMP_REQ_SIZE_VER0 = 16;
// The single-word marks sent to the socket server.
constexpr u32 COREDUMP_MARK_REQACK = 0;
constexpr u32 COREDUMP_MARK_MINSIZE = 1;
constexpr u32 COREDUMP_MARK_MAXSIZE = 2;
constexpr u32 COREDUMP_MARK_UNSUPPORTED = 3;
constexpr u32 COREDUMP_MARK_CONFLICTING = 4;

// The request and the acknowledgement of the socket protocol, in the processor's byte order.
struct coredump_req {
    u32 size;
    u32 size_ack;
    u64 mask;
};
static_assert(sizeof(coredump_req) == 16);
struct coredump_ack {
    u32 size;
    u32 spare;
    u64 mask;
};
static_assert(sizeof(coredump_ack) == 16);

// One dump's name and target (private to the dump code; declared here for its tests).
struct dump_name {
    char *corename;
    int used, size;
    unsigned int core_pipe_limit; // the running number of this pipe dump
    bool core_dumped;
    coredump_type_t core_type;
    u64 mask;
};
// Builds the name of the dump from core_pattern; for a pipe, the offsets of the arguments in
// the name (argv, 64 entries, allocated here) and their count.  0 or a negative error.
int format_corename(dump_name *cn, dump_params *cprm, size_t **argv, int *argc);

// The local-socket calls the socket target uses (the kernel-side socket services): connect
// makes a kernel stream socket of the local domain in the initial network namespace, wraps it
// in a file and connects it to path without blocking, accepting only a listener that takes
// kernel dumps; send and recv move kernel bytes with the message flags (0x4000 no SIGPIPE,
// 0x100 wait for all, 0x2 peek); shutdown closes the sending side.
struct coredump_socket_calls {
    int (*connect)(const char *path, struct file **filp);
    int (*send)(struct file *filp, const void *buf, size_t len, unsigned int msg_flags);
    int (*recv)(struct file *filp, void *buf, size_t len, unsigned int msg_flags);
    int (*shutdown)(struct file *filp);
};
// The socket calls in use, installed by the socket layer at its start-up (null before, so a
// socket pattern dumps nothing); connecting fails while no local-socket family is registered.
extern const coredump_socket_calls *coredump_sockets;
// Installs the socket calls (null: none); returns the previous ones.
const coredump_socket_calls *coredump_set_socket_calls(const coredump_socket_calls *calls);

// The request protocol of "@@" patterns over a connected socket: true when the dump may go on,
// with cn->mask taken from the server's acknowledgement.
bool coredump_sock_request(dump_name *cn, dump_params *cprm);

// The memory-area snapshot of the current address space and its release: true when taken.
bool dump_vma_snapshot(dump_params *cprm);
void free_vma_snapshot(dump_params *cprm);

} // namespace vorel
