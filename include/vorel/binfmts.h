// Program execution (fs/exec.cpp): the record of one execution attempt, the list of binary
// formats that may load a file, the services a format's loader calls once it has accepted the
// file, and the dump mode of an address space (the two low bits of its flags).
#pragma once

#include <vorel/list.h>
#include <vorel/signal.h>
#include <vorel/types.h>

namespace vorel {

struct mm_struct;
struct vm_area_struct;
struct file;
struct cred;
struct filename;
struct module;
struct task_struct;
struct dump_params;
struct pt_regs;
struct ctl_table;

// The longest argument or environment string, its NUL included.
constexpr unsigned long MAX_ARG_STRLEN = 0x20000;
// The first bytes of the file, read for the formats to recognise it.
constexpr unsigned BINPRM_BUF_SIZE = 256;
// The most format rounds one execution runs (a script naming a script ...).
constexpr int MAX_EXEC_ROUNDS = 6;

// execveat's flag that checks executability and runs nothing.
constexpr int AT_EXECVE_CHECK = 0x10000;

// binprm.name_flags.
constexpr unsigned BINPRM_FLAGS_ENFORCE_NONDUMP = 0x1; // the executable is not readable
constexpr unsigned BINPRM_FLAGS_PATH_INACCESSIBLE = 0x4; // its /dev/fd name goes away at exec
constexpr unsigned BINPRM_FLAGS_PRESERVE_ARGV0 = 0x8; // keep argument 0 (AT_FLAGS)
// binprm.unsafe_bits.
constexpr int LSM_UNSAFE_SHARE = 1;
constexpr int LSM_UNSAFE_PTRACE = 2;
constexpr int LSM_UNSAFE_NO_NEW_PRIVS = 4;
// The personality bits a set-id execution clears.
constexpr unsigned long PER_CLEAR_ON_SETID = 0x740000;

// One execution attempt: allocated zero-filled by alloc_bprm, freed by free_bprm.
struct binprm {
    vm_area_struct *stack_vma;  // the stack area of the new address space
    unsigned long stack_pages;  // its pages charged to the new address space so far
    unsigned long stack_floor;  // the lowest address the strings may reach
    mm_struct *new_mm;          // the new address space; null once installed
    unsigned long pos;          // the top of the string area (strings go below it)
    unsigned pass_execfd : 1;   // hand the interpreter a descriptor of the executable
    unsigned creds_from_executable : 1;
    unsigned secure_exec : 1;   // the execution gains privilege (AT_SECURE)
    unsigned committed : 1;     // the point of no return was passed
    unsigned name_from_dentry : 1; // the command name comes from the file's entry
    unsigned check_only : 1;    // check executability, run nothing
    struct file *executable;    // the executable kept for the interpreter (pass_execfd)
    struct file *interpreter_file; // the file a loader asked to run next
    struct file *file;          // the file being loaded
    cred *new_cred;             // the credentials under preparation; null once committed
    int unsafe_bits;            // LSM_UNSAFE_ bits
    unsigned long personality_clear;
    int argc, envc;
    const char *prog_name;      // the name users see
    const char *interp_name;    // the file really run; owned when it differs from prog_name
    char *fd_path;              // "/dev/fd/N[/name]" of a descriptor-based execution, owned
    unsigned name_flags;        // BINPRM_FLAGS_ bits
    int exec_fd;                // the descriptor installed for the interpreter
    unsigned long name_addr;    // user address of the file name on the new stack
    rlimit stack_limit;         // the caller's stack limit, used throughout and written back
    char buf[BINPRM_BUF_SIZE];  // the first bytes of file, zero-padded
};

// A binary format.  The records belong to their loaders; the list is read under a lock and a
// loader runs with its module pinned.
struct binfmt {
    list_head lh;
    module *owner; // the owning module
    int (*load_binary)(binprm *bprm);
    int (*core_dump)(dump_params *cprm);   // null: the format cannot dump
    unsigned long min_dump_size;             // the smallest core limit a dump is tried with
};

// Links the format at the head (insert nonzero) or the tail of the list.
void __register_binfmt(binfmt *fmt, int insert);
inline void register_binfmt(binfmt *fmt) { __register_binfmt(fmt, 0); }
void unregister_binfmt(binfmt *fmt);

// The system calls: execve (11) and execveat (362).
long sys_execve(const pt_regs *regs);
long sys_execveat(const pt_regs *regs);
int do_execveat_common(int fd, filename *name, const char *const *argv, const char *const *envp, int flags);

// Replaces the calling thread's program from the kernel (arrays of kernel strings): on success
// the thread returns to user space in the new program; otherwise a negative error.
int kernel_execve(const char *filename, const char *const *argv, const char *const *envp);

// The executable opened for execution with writers denied (do_close_execat undoes both), or an
// error pointer.
struct file *open_exec(const char *name);
struct file *do_open_execat(int fd, filename *name, int flags);
void do_close_execat(struct file *file);

binprm *alloc_bprm(int fd, filename *name, int flags);
void free_bprm(binprm *bprm);
// The string space of the execution: 0, or -E2BIG when the pointers alone do not fit.
int bprm_stack_limits(binprm *bprm);
// Strings pushed below bprm->pos, from the last to the first: 0 or a negative error.
int copy_string_kernel(const char *arg, binprm *bprm);
int copy_strings_kernel(int argc, const char *const *argv, binprm *bprm);
// The page of the new stack holding pos, referenced (put_page), or null.
struct page *get_arg_page(binprm *bprm, unsigned long pos, int write);
// Drops argument 0 from the stack image: 0 or -EFAULT.
int remove_arg_zero(binprm *bprm);
// interp_name becomes a private copy of interp: 0 or -ENOMEM.
int bprm_change_interp(const char *interp, binprm *bprm);
int bprm_execve(binprm *bprm);

// The loader's services after it accepted the file, in the order it calls them.
int begin_new_exec(binprm *bprm);
void setup_new_exec(binprm *bprm);
// executable_stack: EXSTACK_DEFAULT, EXSTACK_DISABLE_X or EXSTACK_ENABLE_X.
constexpr int EXSTACK_DEFAULT = 0;
constexpr int EXSTACK_DISABLE_X = 1;
constexpr int EXSTACK_ENABLE_X = 2;
int setup_arg_pages(binprm *bprm, unsigned long stack_top, int executable_stack);
void set_binfmt(binfmt *new_fmt);
void finalize_exec(binprm *bprm);
// Marks the execution not dumpable when the caller may not read the file.
void would_dump(binprm *bprm, struct file *file);

// Dump modes: not dumpable, dumpable by the user, dumpable only as root.
constexpr int SUID_DUMP_DISABLE = 0;
constexpr int SUID_DUMP_USER = 1;
constexpr int SUID_DUMP_ROOT = 2;
constexpr unsigned long MMF_DUMPABLE_MASK = 3;
// The mode of processes whose credentials changed to privileged ones (fs.suid_dumpable).
extern int suid_dumpable;
// Replaces the address space's mode; a mode above 2 warns and changes nothing.
void set_dumpable(mm_struct *mm, int value);
// The address space's mode.
int get_dumpable(const mm_struct *mm);

// The loaders' entry points (fs/binfmt_script.cpp, fs/binfmt_elf.cpp), and their formats'
// registrations at the list's tail: core initcalls, the script format's first.
int load_script(binprm *bprm);
int load_elf_binary(binprm *bprm);
// The ELF format's core writer (the format's core_dump slot): nonzero once the headers were
// built, 0 when the notes could not be prepared.
int elf_core_dump(dump_params *cprm);
int init_script_binfmt();
int init_elf_binfmt();

// The exec sysctls, "fs_exec_sysctls" (fs: suid_dumpable).
extern const ctl_table fs_exec_sysctls[];
extern const unsigned fs_exec_sysctls_size;

// The capability side of an execution's credentials (security/commoncap.cpp): 0 or -EPERM.
int cap_bprm_creds_from_file(binprm *bprm, const struct file *file);

} // namespace vorel
