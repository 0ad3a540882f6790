// Core dumps on the booted kernel: the names kernel.core_pattern gives (a table of patterns,
// command names and settings, with the expected names from the pattern rules), the refusals of
// socket paths with their messages, the checks on writes of the pattern, the request protocol
// of "@@" targets over a scripted stand-in for the socket calls, the memory-area snapshot under
// each core-dump filter bit, and the ELF writer over synthetic snapshots (segment counts past
// 0xffff, the NT_FILE size limit).
#include "../fs/dirops_env.h"

#include <tests/shared/printk_capture.h>
#include <tests/shared/test_kthread.h>
#include <tests/shared/user_mm.h>
#include <vorel/binfmts.h>
#include <vorel/coredump.h>
#include <vorel/file.h>
#include <vorel/mm.h>
#include <vorel/pid.h>
#include <vorel/sched_signal.h>
#include <vorel/ramfs.h>
#include <vorel/shmem_fs.h>
#include <vorel/slab.h>
#include <vorel/sysctl.h>
#include <vorel/uaccess.h>
#include <vorel/init_syscalls.h>
#include <uapi/vorel/mman.h>

#include <cstring>
#include <string>
#include <vector>

using namespace vorel;
using namespace dirops_test;

namespace {

struct coredump : testing::Test {
    char saved_pattern[CORENAME_MAX_SIZE];
    int saved_uses_pid;
    void SetUp() override
    {
        test_kernel::boot();
        std::memcpy(saved_pattern, core_pattern, sizeof saved_pattern);
        saved_uses_pid = core_uses_pid;
    }
    void TearDown() override
    {
        std::memcpy(core_pattern, saved_pattern, sizeof saved_pattern);
        core_uses_pid = saved_uses_pid;
        core_file_note_size_limit = 4194304;
    }
};

void set_pattern(const std::string &p)
{
    ASSERT_LT(p.size(), sizeof(core_pattern));
    std::memset(core_pattern, 0, sizeof(core_pattern));
    std::memcpy(core_pattern, p.data(), p.size());
}

// The name (and for a pipe the arguments, joined by '|') of the pattern for the current task.
struct naming {
    int err;
    coredump_type_t type;
    std::string name;
    std::vector<std::string> args;
    bool pid_taken;
};
naming name_for(const std::string &pattern, const char *comm, int signo = 11, unsigned long mm_flags = 1)
{
    set_pattern(pattern);
    char saved_comm[TASK_COMM_LEN];
    std::memcpy(saved_comm, current->comm, sizeof saved_comm);
    std::memset(current->comm, 0, sizeof current->comm);
    std::strncpy(current->comm, comm, sizeof current->comm - 1);
    kernel_siginfo info = {};
    info.si_signo = signo;
    dump_params cprm = {};
    cprm.siginfo = &info;
    cprm.mm_flags = mm_flags;
    dump_name cn = {};
    size_t *argv = nullptr;
    int argc = 0;
    naming n;
    n.err = format_corename(&cn, &cprm, &argv, &argc);
    n.type = cn.core_type;
    if (cn.corename)
        n.name.assign(cn.corename);
    for (int i = 0; i < argc; i++)
        n.args.push_back(cn.corename + argv[i]);
    n.pid_taken = cprm.pid != nullptr;
    put_pid(cprm.pid);
    kfree(argv);
    kfree(cn.corename);
    std::memcpy(current->comm, saved_comm, sizeof saved_comm);
    return n;
}

std::string tgid() { return std::to_string(__task_pid_nr_ns(current, PIDKIND_TGID, nullptr)); }
std::string tid() { return std::to_string(__task_pid_nr_ns(current, PIDKIND_PID, nullptr)); }

} // namespace

// File names: the pid suffix, the escapes of %e, the dropped specifiers, every specifier's text.
TEST_F(coredump, file_names_follow_the_pattern_rules)
{
    struct row {
        const char *pattern;
        int uses_pid;
        const char *comm;
        std::string want;
    };
    dirops_test::run([&] {
        const unsigned long core_limit = task_rlimit(current, RLIMIT_CORE);
        const std::vector<row> rows = {
            {"core", 1, "prog", "core." + tgid()},
            {"core.%p", 1, "prog", "core." + tgid()},
            {"core", 0, "prog", "core"},
            {"%e", 0, "a/b", "a!b"},
            {"%e", 0, ".", "!"},
            {"%e", 0, "..", "!."},
            {"%e", 0, "...", "..."},
            {"%e", 0, "", "!"},
            {"%e", 0, "//", "!!"},
            {"x%q", 0, "prog", "x"},
            {"x%", 0, "prog", "x"},
            {"x%%y", 0, "prog", "x%y"},
            {"%s-%d", 0, "prog", "11-1"},
            {"%i.%I.%P", 0, "prog", tid() + "." + tid() + "." + tgid()},
            {"%u:%g", 0, "prog", "0:0"},
            {"%C", 0, "prog", "0"},
            {"%c", 0, "prog", std::to_string(core_limit)},
            {"c%F", 0, "prog", "c"},                  // %F means something to a pipe only
            {"%E", 0, "a/b", "a!b (path unknown)"},   // a task without an executable
            {"%f", 0, "x", "x (path unknown)"},
            {"a b\tc", 0, "prog", "a b\tc"},          // white space is kept in file names
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.pattern);
            core_uses_pid = r.uses_pid;
            naming n = name_for(r.pattern, r.comm);
            EXPECT_EQ(n.err, 0);
            EXPECT_EQ(n.type, COREDUMP_FILE);
            EXPECT_EQ(n.name, r.want);
        }
        core_uses_pid = 0;
        // %t: the seconds of the clock, in decimal.
        naming t = name_for("%t", "prog");
        EXPECT_FALSE(t.name.empty());
        EXPECT_EQ(t.name.find_first_not_of("0123456789"), std::string::npos) << t.name;
        // A name past the first buffer grows it.
        naming big = name_for("%e%e%e%e%e%e%e%e%e%e", "fifteen-chars-x");
        EXPECT_EQ(big.name.size(), 150u);
    });
}

// A helper's pattern: white space splits arguments, %F gives 3 and takes the pid; an empty
// command fails.
TEST_F(coredump, pipe_patterns_split_into_arguments)
{
    dirops_test::run([&] {
        naming n = name_for("|/bin/dumper %p %e %%", "prog");
        EXPECT_EQ(n.err, 0);
        EXPECT_EQ(n.type, COREDUMP_PIPE);
        EXPECT_EQ(n.args, (std::vector<std::string>{"/bin/dumper", tgid(), "prog", "%"}));
        EXPECT_FALSE(n.pid_taken);
        n = name_for("|   /bin/h  \t a%eb   %F  ", "x/y");
        EXPECT_EQ(n.args, (std::vector<std::string>{"/bin/h", "ax!yb", "3"}));
        EXPECT_TRUE(n.pid_taken);
        n = name_for("|", "prog");
        EXPECT_NE(n.err, 0);
        // The longest pattern with the most arguments: 63 of one letter after the bar.
        std::string many = "|a";
        while (many.size() + 2 <= CORENAME_MAX_SIZE - 1)
            many += " b";
        n = name_for(many, "prog");
        EXPECT_EQ(n.err, 0);
        EXPECT_EQ(n.args.size(), (many.size() - 1 + 1) / 2);
        EXPECT_EQ(n.args.back(), "b");
        // Only spaces after the bar: an empty first argument.
        n = name_for("|     ", "prog");
        EXPECT_EQ(n.err, 0);
        EXPECT_EQ(n.args, (std::vector<std::string>{""}));
    });
}

// Socket patterns: copied as they stand, checked, and reported when refused.
TEST_F(coredump, socket_paths_are_checked_and_refusals_reported)
{
    struct row {
        std::string pattern;
        int err;
        coredump_type_t type;
        const char *message; // the text that follows the "coredump: <pid>(<comm>): " prefix
    };
    const std::string long_path = "/" + std::string(107, 'x'); // 108 bytes
    const std::vector<row> rows = {
        {"@/run/sock", 0, COREDUMP_SOCK, nullptr},
        {"@@/run/sock", 0, COREDUMP_SOCK_REQ, nullptr},
        {"@/run/%p", 0, COREDUMP_SOCK, nullptr},
        {"@@", -EINVAL, COREDUMP_SOCK, nullptr},
        {"@", -EINVAL, COREDUMP_SOCK, nullptr},
        {"@run/sock", -EINVAL, COREDUMP_SOCK, nullptr},
        {"@/run/a b", -EINVAL, COREDUMP_SOCK, "Coredump socket may not /run/a b contain spaces"},
        {"@/run/../sock", -EINVAL, COREDUMP_SOCK, "Coredump socket may not /run/../sock contain '..' spaces"},
        {"@@/run/..", -EINVAL, COREDUMP_SOCK_REQ, "Coredump socket may not /run/.. contain '..' spaces"},
        {"@/run/..x", 0, COREDUMP_SOCK, nullptr},
        {"@" + long_path, -ENAMETOOLONG, COREDUMP_SOCK, "too long"},
        {"@" + long_path.substr(0, 107), 0, COREDUMP_SOCK, nullptr},
    };
    dirops_test::run([&] {
        for (const row &r : rows) {
            SCOPED_TRACE(r.pattern);
            test_log::clear();
            naming n = name_for(r.pattern, "prog");
            EXPECT_EQ(n.err, r.err);
            EXPECT_EQ(n.type, r.type);
            if (!r.err)
                EXPECT_EQ(n.name, r.pattern.substr(r.type == COREDUMP_SOCK_REQ ? 2 : 1));
            std::string log = test_log::plain();
            if (r.message) {
                EXPECT_NE(log.find("coredump: " + tgid() + "(prog): "), std::string::npos) << log;
                EXPECT_NE(log.find(r.message), std::string::npos) << log;
            } else {
                EXPECT_EQ(log.find("Coredump socket"), std::string::npos) << log;
            }
        }
        test_log::clear();
        naming n = name_for("@" + long_path, "prog");
        EXPECT_NE(test_log::plain().find("Coredump socket path " + long_path + " too long"), std::string::npos);
    });
}

// Writes of kernel.core_pattern: socket patterns are checked, a refused one keeps the old
// pattern; a relative pattern with fs.suid_dumpable 2 warns.
TEST_F(coredump, pattern_writes_are_checked_and_unsafe_settings_warned)
{
    const ctl_table *entry = nullptr;
    for (unsigned i = 0; i < coredump_sysctls_size; i++)
        if (!std::strcmp(coredump_sysctls[i].procname, "core_pattern"))
            entry = &coredump_sysctls[i];
    ASSERT_NE(entry, nullptr);
    auto write = [&](const std::string &text) {
        std::string buf = text;
        size_t len = buf.size();
        loff_t pos = 0;
        return entry->proc_handler(entry, 1, buf.data(), &len, &pos);
    };
    set_pattern("core");
    struct row {
        std::string text;
        int result;
        const char *stored;
    };
    const std::string long_path = "/" + std::string(107, 'x');
    const std::vector<row> rows = {
        {"@relative/path", -EINVAL, "core"},
        {"@@/run/sock", 0, "@@/run/sock"},
        {"@/run/../x", -EINVAL, "@@/run/sock"},
        {"@" + long_path, -EINVAL, "@@/run/sock"},
        {"@" + long_path.substr(0, 107), 0, nullptr},
        {"|/bin/helper %p", 0, "|/bin/helper %p"},
        {"core", 0, "core"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(write(r.text), r.result);
        EXPECT_EQ(std::string(core_pattern), r.stored ? std::string(r.stored) : r.text.substr(0));
    }
    // A socket pattern from another mount namespace is refused.
    dirops_test::run([&] {
        tree t(&shmem_fs_type);
        EXPECT_EQ(write("@@/run/sock"), -EINVAL);
        EXPECT_EQ(std::string(core_pattern), "core");
    });
    // The safety warning: fs.suid_dumpable 2 with a relative pattern, not with an absolute one.
    int saved = suid_dumpable;
    suid_dumpable = 2;
    test_log::clear();
    validate_coredump_safety();
    EXPECT_NE(test_log::plain().find("Unsafe core_pattern used with fs.suid_dumpable=2: pipe handler or fully "
                                     "qualified core dump path required. Set kernel.core_pattern before "
                                     "fs.suid_dumpable."),
              std::string::npos);
    set_pattern("/var/core");
    test_log::clear();
    validate_coredump_safety();
    EXPECT_EQ(test_log::plain().find("Unsafe"), std::string::npos);
    suid_dumpable = saved;
}

// ---- the request protocol ----

namespace {

// The server side of a connection: what the kernel sent, and the acknowledgement it reads.
struct scripted_server {
    std::string sent;     // every byte the kernel sent, in order
    std::string reply;    // what the kernel's receives take, in order
    size_t taken = 0;
    int send_limit = -1;  // a send of more bytes than this is cut short
};
scripted_server server;

int fake_send(struct file *, const void *buf, size_t len, unsigned flags)
{
    EXPECT_TRUE(flags & MSG_NOSIGNAL);
    if (server.send_limit >= 0 && len > size_t(server.send_limit))
        len = size_t(server.send_limit);
    server.sent.append(static_cast<const char *>(buf), len);
    return int(len);
}
int fake_recv(struct file *, void *buf, size_t len, unsigned flags)
{
    size_t avail = server.reply.size() - server.taken;
    size_t n = len < avail ? len : avail;
    std::memcpy(buf, server.reply.data() + server.taken, n);
    if (!(flags & MSG_PEEK))
        server.taken += n;
    return int(n);
}
int fake_connect(const char *, struct file **) { return -ECONNREFUSED; }
int fake_shutdown(struct file *) { return 0; }
constexpr coredump_socket_calls fake_calls = {fake_connect, fake_send, fake_recv, fake_shutdown};

std::string ack(u32 size, u32 spare, u64 mask)
{
    std::string s(size < 16 ? 16 : size, '\0');
    std::memcpy(&s[0], &size, 4);
    std::memcpy(&s[4], &spare, 4);
    std::memcpy(&s[8], &mask, 8);
    return s;
}
std::string word(u32 v) { return std::string(reinterpret_cast<const char *>(&v), 4); }

} // namespace

TEST_F(coredump, the_request_protocol_takes_one_mode_or_sends_the_refusal_mark)
{
    coredump_req req = {};
    struct row {
        const char *what;
        std::string reply;
        bool ok;
        int mark; // the mark sent after the request, -1 for none
        u64 mask;
    };
    const std::vector<row> rows = {
        {"the kernel writes", ack(16, 0, 0x1), true, 0, 0x1},
        {"the kernel writes and waits", ack(16, 0, 0x9), true, 0, 0x9},
        {"user space takes it", ack(16, 0, 0x2), true, 0, 0x2},
        {"rejected", ack(16, 0, 0x4), true, 0, 0x4},
        {"acknowledgement of 8 bytes", ack(8, 0, 0x1), false, 1, 0},
        {"acknowledgement of 24 bytes", ack(24, 0, 0x1), false, 2, 0},
        {"two modes", ack(16, 0, 0x3), false, 4, 0},
        {"no mode", ack(16, 0, 0x8), false, 4, 0},
        {"no bits", ack(16, 0, 0), false, 4, 0},
        {"an unknown bit", ack(16, 0, 0x11), false, 3, 0},
        {"bit 0x10 alone", ack(16, 0, 0x10), false, 3, 0},
        {"a spare word", ack(16, 1, 0x1), false, 3, 0},
        {"the peer closed at once", "", false, -1, 0},
        {"a short acknowledgement", ack(16, 0, 0x1).substr(0, 10), false, -1, 0},
    };
    const coredump_socket_calls *old = coredump_set_socket_calls(&fake_calls);
    struct file *dummy = reinterpret_cast<struct file *>(0x1000);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        server = {};
        server.reply = r.reply;
        dump_name cn = {};
        cn.core_type = COREDUMP_SOCK_REQ;
        cn.mask = COREDUMP_KERNEL;
        dump_params cprm = {};
        cprm.file = dummy;
        EXPECT_EQ(coredump_sock_request(&cn, &cprm), r.ok);
        // The request: {16, 16, 0xf} in the processor's byte order.
        ASSERT_GE(server.sent.size(), 16u);
        std::memcpy(&req, server.sent.data(), 16);
        EXPECT_EQ(req.size, 16u);
        EXPECT_EQ(req.size_ack, 16u);
        EXPECT_EQ(req.mask, 0xfu);
        EXPECT_EQ(server.sent.substr(16), r.mark < 0 ? std::string() : word(u32(r.mark)));
        if (r.ok)
            EXPECT_EQ(cn.mask, r.mask);
        else
            EXPECT_EQ(cn.mask, COREDUMP_KERNEL);
    }
    // A request the socket takes only in part: nothing more is sent.
    server = {};
    server.reply = ack(16, 0, 0x1);
    server.send_limit = 10;
    dump_name cn = {};
    cn.core_type = COREDUMP_SOCK_REQ;
    dump_params cprm = {};
    cprm.file = dummy;
    EXPECT_FALSE(coredump_sock_request(&cn, &cprm));
    EXPECT_EQ(server.sent.size(), 10u);
    // Plain "@" targets use no protocol.
    server = {};
    cn.core_type = COREDUMP_SOCK;
    EXPECT_TRUE(coredump_sock_request(&cn, &cprm));
    EXPECT_TRUE(server.sent.empty());
    coredump_set_socket_calls(old);
}

// ---- the snapshot and the writer ----

namespace {

// A tmpfs file of one page with the text, opened read-write; unlinked when asked.
struct file *tmpfs_file(tree &t, const char *name, const std::string &data, umode_t mode, bool unlinked)
{
    path root = {t.mnt(), t.R};
    struct file *f = file_open_root(&root, name, O_CREAT | O_TRUNC | O_RDWR, mode);
    EXPECT_FALSE(IS_ERR(f)) << name;
    if (IS_ERR(f))
        return nullptr;
    loff_t pos = 0;
    EXPECT_EQ(kernel_write(f, data.data(), data.size(), &pos), vorel::ssize_t(data.size()));
    if (unlinked)
        EXPECT_EQ(init_unlink(name), 0);
    return f;
}

} // namespace

// Each filter bit selects its kind of area; do-not-dump areas are never dumped; the ELF header
// page of a file area at offset 0 depends on its execute bit or its magic.
TEST_F(coredump, the_snapshot_follows_the_filter_bits)
{
    dirops_test::run([&] {
        tree t(&shmem_fs_type);
        std::string elf_page = "\x7f" "ELF" + std::string(4092, 'e');
        std::string data_page(8192, 'd');
        struct file *plain = tmpfs_file(t, "plain", data_page, 0644, false);
        struct file *elf = tmpfs_file(t, "elf", elf_page, 0644, false);
        struct file *exe = tmpfs_file(t, "exe", data_page, 0755, false);
        ASSERT_TRUE(plain && elf && exe);
        user_mm um;
        um.use();
        // The user-copy path walks the tables of this address space.
        const unsigned long saved_pgdir = current->thread.pgdir;
        current->thread.pgdir = reinterpret_cast<unsigned long>(um.mm.pgd);
        // Faults on user addresses are a user task's.
        const bool was_kthread = current->flags & PF_KTHREAD;
        current->flags &= ~PF_KTHREAD;
        constexpr unsigned long P = 4096;
        struct area {
            const char *what;
            unsigned long start, pages, prot, flags;
            struct file *file;
            unsigned long offset;
            bool touch;
        };
        const unsigned long RW = PROT_READ | PROT_WRITE, PRIV = MAP_PRIVATE | MAP_FIXED, SHARED = MAP_SHARED | MAP_FIXED;
        const std::vector<area> areas = {
            {"anonymous private, touched", 0x10000000, 2, RW, PRIV | MAP_ANONYMOUS, nullptr, 0, true},
            {"anonymous private, untouched", 0x10010000, 2, RW, PRIV | MAP_ANONYMOUS, nullptr, 0, false},
            {"anonymous shared", 0x10020000, 1, RW, SHARED | MAP_ANONYMOUS, nullptr, 0, false},
            {"file private at page 1", 0x10030000, 1, PROT_READ, PRIV, plain, P, false},
            {"file shared", 0x10040000, 1, RW, SHARED, plain, 0, false},
            {"file private at 0 with the ELF magic", 0x10050000, 1, PROT_READ, PRIV, elf, 0, false},
            {"executable file at 0", 0x10060000, 1, PROT_READ, PRIV, exe, 0, false},
            {"file private at 0 without the magic", 0x10070000, 1, PROT_READ, PRIV, plain, 0, false},
            {"do not dump", 0x10080000, 1, RW, PRIV | MAP_ANONYMOUS, nullptr, 0, true},
        };
        for (const area &a : areas) {
            unsigned long r = vm_mmap(a.file, a.start, a.pages * P, a.prot, a.flags, a.offset);
            ASSERT_EQ(r, a.start) << a.what;
            if (a.touch) {
                mmap_read_lock(&um.mm);
                EXPECT_EQ(handle_mm_fault(find_vma(&um.mm, a.start), a.start, FAULT_REQ_WRITE, nullptr), 0u) << a.what;
                mmap_read_unlock(&um.mm);
            }
        }
        // The header test reads the file's first word through the user-copy path: the page is
        // mapped first, so that the copy finds it.
        mmap_read_lock(&um.mm);
        EXPECT_EQ(handle_mm_fault(find_vma(&um.mm, 0x10050000), 0x10050000, 0, nullptr) & VM_FAULT_ERROR_MASK, 0u);
        mmap_read_unlock(&um.mm);
        mmap_write_lock(&um.mm);
        find_vma(&um.mm, 0x10080000)->flags |= VM_DONTDUMP;
        mmap_write_unlock(&um.mm);
        struct row {
            unsigned long filter;
            std::vector<unsigned long> pages; // the expected dump size of each area, in pages
        };
        const std::vector<row> rows = {
            {0x00, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
            {0x04, {2, 0, 0, 0, 0, 0, 0, 0, 0}},
            {0x08, {0, 0, 1, 0, 0, 0, 0, 0, 0}},
            {0x10, {0, 0, 0, 1, 0, 1, 1, 1, 0}},
            {0x20, {0, 0, 0, 0, 1, 0, 0, 0, 0}},
            {0x40, {0, 0, 0, 0, 0, 1, 1, 0, 0}},
            {0x7c, {2, 0, 1, 1, 1, 1, 1, 1, 0}},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.filter);
            dump_params cprm = {};
            cprm.mm_flags = 1 | r.filter;
            ASSERT_TRUE(dump_vma_snapshot(&cprm));
            ASSERT_EQ(cprm.vma_count, int(areas.size()));
            unsigned long total = 0;
            for (size_t i = 0; i < areas.size(); i++) {
                SCOPED_TRACE(areas[i].what);
                EXPECT_EQ(cprm.vma_meta[i].start, areas[i].start);
                EXPECT_EQ(cprm.vma_meta[i].end, areas[i].start + areas[i].pages * P);
                EXPECT_EQ(cprm.vma_meta[i].dump_size, r.pages[i] * P);
                if (areas[i].file) {
                    EXPECT_EQ(cprm.vma_meta[i].file, areas[i].file);
                    EXPECT_EQ(cprm.vma_meta[i].pgoff, areas[i].offset / P);
                }
                total += r.pages[i] * P;
            }
            EXPECT_EQ(cprm.vma_data_size, total);
            free_vma_snapshot(&cprm);
            EXPECT_EQ(cprm.vma_meta, nullptr);
        }
        // kernel.core_sort_vma: the smallest dumps first.
        core_sort_vma = 1;
        dump_params cprm = {};
        cprm.mm_flags = 1 | 0x7c;
        ASSERT_TRUE(dump_vma_snapshot(&cprm));
        core_sort_vma = 0;
        for (int i = 1; i < cprm.vma_count; i++)
            EXPECT_LE(cprm.vma_meta[i - 1].dump_size, cprm.vma_meta[i].dump_size);
        EXPECT_EQ(cprm.vma_meta[cprm.vma_count - 1].dump_size, 2 * P);
        free_vma_snapshot(&cprm);
        current->thread.pgdir = saved_pgdir;
        if (was_kthread)
            current->flags |= PF_KTHREAD;
        for (struct file *f : {plain, elf, exe})
            fput(f);
    });
}

namespace {

u32 rd32(const std::string &s, size_t off)
{
    return u32(u8(s[off])) << 24 | u32(u8(s[off + 1])) << 16 | u32(u8(s[off + 2])) << 8 | u8(s[off + 3]);
}
u32 rd16(const std::string &s, size_t off) { return u32(u8(s[off])) << 8 | u8(s[off + 1]); }

// The notes of a core: (type, descriptor size) in order.
std::vector<std::pair<u32, u32>> note_list(const std::string &core)
{
    std::vector<std::pair<u32, u32>> v;
    u32 off = rd32(core, 52 + 4), size = rd32(core, 52 + 16);
    for (u32 pos = off; pos + 12 <= off + size;) {
        u32 namesz = rd32(core, pos), descsz = rd32(core, pos + 4);
        v.push_back({rd32(core, pos + 8), descsz});
        EXPECT_EQ(core.substr(pos + 12, namesz), std::string("CORE", 5));
        pos += 12 + ((namesz + 3) & ~3u) + ((descsz + 3) & ~3u);
    }
    return v;
}

// Runs the writer over a snapshot of count empty areas into a tmpfs file; the core's bytes.
std::string write_synthetic(tree &t, int count, unsigned long area_size)
{
    kernel_siginfo info = {};
    info.si_signo = 6;
    dump_params cprm = {};
    cprm.siginfo = &info;
    cprm.limit = RLIM_INFINITY;
    path root = {t.mnt(), t.R};
    cprm.file = file_open_root(&root, "core", O_CREAT | O_TRUNC | O_RDWR, 0600);
    EXPECT_FALSE(IS_ERR(cprm.file));
    if (IS_ERR(cprm.file))
        return "";
    cprm.vma_count = count;
    cprm.vma_meta = static_cast<core_vma_metadata *>(kvmalloc(sizeof(core_vma_metadata) * size_t(count), GFP_KERNEL));
    for (int i = 0; i < count; i++)
        cprm.vma_meta[i] = {0x20000000ul + unsigned(i) * area_size, 0x20000000ul + unsigned(i) * area_size + area_size,
                            VM_READ | VM_WRITE, 0, 0, nullptr};
    EXPECT_NE(elf_core_dump(&cprm), 0);
    kvfree(cprm.vma_meta);
    loff_t size = i_size_read(cprm.file->f_inode);
    std::string core(size_t(size), '\0');
    loff_t pos = 0;
    EXPECT_EQ(kernel_read(cprm.file, core.data(), core.size(), &pos), vorel::ssize_t(size));
    fput(cprm.file);
    return core;
}

} // namespace

// Past 0xfffe areas e_phnum is 0xffff and a section header at the end holds the real count;
// below, the count is in e_phnum and there is no section header.
TEST_F(coredump, the_writer_counts_segments_past_0xffff_in_a_section_header)
{
    dirops_test::run([&] {
        tree t(&shmem_fs_type);
        user_mm um;
        um.use();
        // Room for the file note of every count here.
        core_file_note_size_limit = 16777216;
        struct row {
            int areas;
            bool extended;
        };
        for (row r : {row{3, false}, row{0xfffd, false}, row{0xfffe, true}, row{0x10005, true}}) {
            SCOPED_TRACE(r.areas);
            std::string core = write_synthetic(t, r.areas, 4096);
            ASSERT_GE(core.size(), 52u);
            EXPECT_EQ(core.substr(0, 7), std::string("\x7f" "ELF\x01\x02\x01", 7));
            EXPECT_EQ(rd16(core, 16), 4u);
            EXPECT_EQ(rd16(core, 18), 20u);
            EXPECT_EQ(rd32(core, 28), 52u);
            const u32 segs = u32(r.areas) + 1;
            EXPECT_EQ(rd16(core, 44), r.extended ? 0xffffu : segs);
            if (r.extended) {
                u32 shoff = rd32(core, 32);
                EXPECT_EQ(rd16(core, 46), 40u);
                EXPECT_EQ(rd16(core, 48), 1u);
                EXPECT_EQ(rd16(core, 50), 0u);
                ASSERT_EQ(core.size(), size_t(shoff) + 40);
                EXPECT_EQ(rd32(core, shoff + 20), 1u);    // sh_size
                EXPECT_EQ(rd32(core, shoff + 28), segs);  // sh_info
                EXPECT_EQ(core.substr(shoff, 20), std::string(20, '\0'));
            } else {
                EXPECT_EQ(rd32(core, 32), 0u);
                EXPECT_EQ(rd16(core, 48), 0u);
            }
            // The note segment first, then a load segment per area at the data offset.
            EXPECT_EQ(rd32(core, 52), 4u);
            EXPECT_EQ(rd32(core, 52 + 4), 52 + 32 * segs);
            u32 data = rd32(core, 52 + 32 + 4);
            EXPECT_EQ(data % 4096, 0u);
            EXPECT_EQ(data, (52 + 32 * segs + rd32(core, 52 + 16) + 4095) & ~4095u);
            EXPECT_EQ(rd32(core, 52 + 32), 1u);
            EXPECT_EQ(rd32(core, 52 + 32 + 20), 4096u); // memsz
            EXPECT_EQ(rd32(core, 52 + 32 + 16), 0u);    // filesz
            EXPECT_EQ(rd32(core, 52 + 32 + 24), 6u);    // PF_R | PF_W
        }
    });
}

// When 64 bytes per area reach kernel.core_file_note_size_limit the core has no NT_FILE note,
// and the warning is printed once.
TEST_F(coredump, the_file_note_is_left_out_past_its_size_limit_with_one_warning)
{
    dirops_test::run([&] {
        tree t(&shmem_fs_type);
        user_mm um;
        um.use();
        const int limit_areas = 4194304 / 64;
        test_log::clear();
        std::vector<std::pair<u32, u32>> notes = note_list(write_synthetic(t, limit_areas - 1, 4096));
        bool has_file = false;
        for (auto &n : notes)
            has_file |= n.first == 0x46494c45;
        EXPECT_TRUE(has_file);
        EXPECT_EQ(test_log::plain().find("coredump Note size too large"), std::string::npos);
        for (int round = 0; round < 2; round++) {
            notes = note_list(write_synthetic(t, limit_areas, 4096));
            ASSERT_FALSE(notes.empty());
            EXPECT_EQ(notes[0].first, 1u);
            EXPECT_EQ(notes[0].second, 268u);
            for (auto &n : notes)
                EXPECT_NE(n.first, 0x46494c45u);
        }
        std::string log = test_log::plain();
        size_t at = log.find("coredump Note size too large: 4194304 (does kernel.core_file_note_size_limit sysctl need "
                             "adjustment?");
        EXPECT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find("coredump Note size too large", at + 1), std::string::npos) << log;
        // A larger limit takes the note again.
        core_file_note_size_limit = 16777216;
        notes = note_list(write_synthetic(t, limit_areas, 4096));
        has_file = false;
        for (auto &n : notes)
            has_file |= n.first == 0x46494c45;
        EXPECT_TRUE(has_file);
    });
}

// ---- whole dumps ----

namespace {

constinit binfmt test_elf_format = {};

// One dumping process: it starts helper threads of its own when asked, then takes the fatal
// signal's path (the dump, then the group exit).
struct dump_run {
    int threads = 0;      // other threads, each sleeping until it is killed
    int exited = 0;       // threads that ended
    long limit = -1;      // RLIMIT_CORE (-1: unlimited)
};

int sleeper(void *arg)
{
    auto *r = static_cast<dump_run *>(arg);
    while (!fatal_signal_pending(current))
        schedule_timeout_interruptible(1);
    WRITE_ONCE(r->exited, r->exited + 1);
    do_exit(0);
}

int dumper(void *arg)
{
    auto *r = static_cast<dump_run *>(arg);
    current->signal->rlim[RLIMIT_CORE].rlim_cur = r->limit < 0 ? RLIM_INFINITY : u32(r->limit);
    for (int i = 0; i < r->threads; i++) {
        task_struct *t = test_user_task(sleeper, r, "sleeper", true);
        EXPECT_NE(t, nullptr);
        if (t)
            put_task_struct(t);
    }
    schedule_timeout_interruptible(2); // the threads reach their sleep
    kernel_siginfo info = {};
    info.si_signo = SIGSEGV;
    info.si_code = 1;
    vfs_coredump(&info);
    do_group_exit(SIGSEGV);
}

// Runs a dumping process over the test's address space: its exit code.
int run_dump(user_mm &um, dump_run &r)
{
    test_elf_format.core_dump = elf_core_dump;
    test_elf_format.min_dump_size = 4096;
    um.mm.binfmt = &test_elf_format;
    um.mm.flags = (um.mm.flags & ~MMF_DUMPABLE_MASK) | SUID_DUMP_USER | 0x7c;
    task_struct *p = test_user_task(dumper, &r, "dumper");
    EXPECT_NE(p, nullptr);
    if (!p)
        return -1;
    for (int i = 0; i < 20000 && !test_kthread_ended(p); i++)
        schedule_timeout_uninterruptible(1);
    EXPECT_TRUE(test_kthread_ended(p));
    int code = p->exit_code;
    put_task_struct(p);
    um.mm.binfmt = nullptr;
    return code;
}

std::string read_all(tree &t, const char *name)
{
    path root = {t.mnt(), t.R};
    struct file *f = file_open_root(&root, name, O_RDONLY, 0);
    if (IS_ERR(f))
        return "<none>";
    loff_t size = i_size_read(f->f_inode), pos = 0;
    std::string s(size_t(size), '\0');
    EXPECT_EQ(kernel_read(f, s.data(), s.size(), &pos), vorel::ssize_t(size));
    fput(f);
    return s;
}

// The socket the scripted server answers on: the dump stream goes to a tmpfs file.
tree *sock_tree;
int sock_connect_result;
int file_connect(const char *, struct file **filp)
{
    if (sock_connect_result)
        return sock_connect_result;
    path root = {sock_tree->mnt(), sock_tree->R};
    *filp = file_open_root(&root, "stream", O_CREAT | O_TRUNC | O_RDWR, 0600);
    return IS_ERR(*filp) ? int(PTR_ERR(*filp)) : 0;
}
int scripted_recv(struct file *f, void *buf, size_t len, unsigned flags)
{
    // After the acknowledgement: the end of the stream, or what the script says.
    if (server.taken >= server.reply.size() && server.send_limit == -2)
        return -ECONNRESET;
    return fake_recv(f, buf, len, flags);
}
constexpr coredump_socket_calls file_calls = {file_connect, fake_send, scripted_recv, fake_shutdown};

} // namespace

// A whole dump of a process with two more threads into a file: the group stops, the notes of
// all three threads are written, the exit code carries 0x80; a core limit below one page
// writes nothing.
TEST_F(coredump, a_process_dumps_with_its_threads_stopped)
{
    dirops_test::run([&] {
        tree t(&shmem_fs_type);
        user_mm um;
        um.use();
        ASSERT_EQ(vm_mmap(nullptr, 0x10000000, 0x3000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS, 0),
                  0x10000000ul);
        mmap_read_lock(&um.mm);
        EXPECT_EQ(handle_mm_fault(find_vma(&um.mm, 0x10000000), 0x10000000, FAULT_REQ_WRITE, nullptr) &
                      VM_FAULT_ERROR_MASK,
                  0u);
        mmap_read_unlock(&um.mm);
        set_pattern("core");
        core_uses_pid = 0;
        dump_run r;
        r.threads = 2;
        EXPECT_EQ(run_dump(um, r), 0x80 | SIGSEGV);
        EXPECT_EQ(r.exited, 2);
        std::string core = read_all(t, "core");
        ASSERT_GT(core.size(), 4096u);
        std::vector<std::pair<u32, u32>> notes = note_list(core);
        int prstatus = 0;
        for (auto &n : notes)
            prstatus += n.first == 1;
        EXPECT_EQ(prstatus, 3);
        EXPECT_EQ(notes[1].first, 3u);          // PRPSINFO after the dumper's status
        EXPECT_EQ(notes[2].first, 0x53494749u); // SIGINFO
        // The touched page is in the file, the two untouched ones are a hole of zeros.
        EXPECT_EQ(rd32(core, 52 + 32 + 8), 0x10000000u);
        u32 data = rd32(core, 52 + 32 + 4);
        EXPECT_EQ(rd32(core, 52 + 32 + 16), 0x3000u);
        ASSERT_GE(core.size(), size_t(data) + 0x3000);
        EXPECT_EQ(core.substr(data + 0x1000, 0x2000), std::string(0x2000, '\0'));
        EXPECT_EQ(init_unlink("core"), 0);

        r = {};
        r.limit = 4095;
        EXPECT_EQ(run_dump(um, r), SIGSEGV);
        EXPECT_EQ(read_all(t, "core"), "<none>");
    });
}

// The socket targets over the scripted server: the mode the server picks decides what is
// written and whether the process counts as dumped; the wait for the end of the stream reports
// data or an error.
TEST_F(coredump, socket_targets_follow_the_servers_mode)
{
    dirops_test::run([&] {
        tree t(&shmem_fs_type);
        sock_tree = &t;
        user_mm um;
        um.use();
        ASSERT_EQ(vm_mmap(nullptr, 0x10000000, 0x1000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS, 0),
                  0x10000000ul);
        const coredump_socket_calls *old = coredump_set_socket_calls(&file_calls);
        struct row {
            const char *what;
            const char *pattern;
            u64 mask;          // the server's answer (0: none expected)
            int connect;       // the connect result
            int after;         // what the wait reads: 0 the end, 1 a byte, -1 an error
            bool written;
            bool dumped;
            const char *message;
        };
        const std::vector<row> rows = {
            {"plain socket", "@/run/sock", 0, 0, 0, true, true, nullptr},
            {"the kernel writes", "@@/run/sock", 0x1, 0, 0, true, true, nullptr},
            {"rejected", "@@/run/sock", 0x4, 0, 0, false, false, nullptr},
            {"user space takes it", "@@/run/sock", 0x2, 0, 0, false, true, nullptr},
            {"two modes", "@@/run/sock", 0x3, 0, 0, false, false, nullptr},
            {"wait, then the end", "@@/run/sock", 0x9, 0, 0, true, true, nullptr},
            {"wait, then data", "@@/run/sock", 0x9, 0, 1, true, true, "Coredump socket had unexpected data"},
            {"wait, then an error", "@@/run/sock", 0x9, 0, -1, true, true, "Coredump socket failed"},
            {"a full queue", "@/run/sock", 0, -EAGAIN, 0, false, false, "Coredump socket /run/sock receive queue full"},
            {"refused", "@/run/sock", 0, -ECONNREFUSED, 0, false, false,
             "Coredump socket connection /run/sock failed -111"},
        };
        for (const row &c : rows) {
            SCOPED_TRACE(c.what);
            server = {};
            if (c.mask)
                server.reply = ack(16, 0, c.mask);
            if (c.after == 1)
                server.reply += "x";
            if (c.after == -1)
                server.send_limit = -2;
            sock_connect_result = c.connect;
            set_pattern(c.pattern);
            test_log::clear();
            dump_run r;
            EXPECT_EQ(run_dump(um, r), (c.dumped ? 0x80 : 0) | SIGSEGV);
            std::string stream = read_all(t, "stream");
            if (c.connect)
                EXPECT_EQ(stream, "<none>");
            else if (c.written)
                EXPECT_EQ(stream.substr(0, 4), "\x7f" "ELF");
            else
                EXPECT_EQ(stream, "");
            if (c.message)
                EXPECT_NE(test_log::plain().find(c.message), std::string::npos) << test_log::plain();
            init_unlink("stream");
        }
        coredump_set_socket_calls(old);
        sock_tree = nullptr;
    });
}

// A file the dump cannot trust is refused with its message: here the creation mask takes the
// owner's write bit away (ramfs applies it), so the new file's mode is not 0600.
TEST_F(coredump, a_core_file_with_other_permission_bits_is_refused)
{
    dirops_test::run([&] {
        tree t(&ramfs_fs_type);
        user_mm um;
        um.use();
        set_pattern("core");
        core_uses_pid = 0;
        const int saved_umask = current->fs->umask;
        current->fs->umask = 0277;
        test_log::clear();
        dump_run r;
        EXPECT_EQ(run_dump(um, r), SIGSEGV);
        current->fs->umask = saved_umask;
        EXPECT_NE(test_log::plain().find("(dumper): Core dump to core aborted: cannot preserve file permissions"),
                  std::string::npos)
            << test_log::plain();
        EXPECT_EQ(read_all(t, "core"), "");
        init_unlink("core");
        // With the usual mask the same target takes the core.
        r = {};
        EXPECT_EQ(run_dump(um, r), 0x80 | SIGSEGV);
        EXPECT_EQ(read_all(t, "core").substr(0, 4), "\x7f" "ELF");
        init_unlink("core");
    });
}
