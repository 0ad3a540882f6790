// Executions on the booted kernel that are refused before the point of no return: crafted ELF
// files and "#!" scripts written to a tmpfs root and run by kernel_execve from a user task,
// which gets the error back and goes on.  (A run that got through would leave for user space
// through the test's user-program driver, which records what the new program found and ends
// the task.)  The files are built byte by byte here from the ELF format's own layout; the
// runs that succeed are shown on the console (tests/system/exec_test.cpp).  Seeded mutations of
// linked programs are refused or run, never fault.
#include "../fs/dirops_env.h"

#include <asm/cputable.h>
#include <asm/traps.h>
#include <hosted/syscall.h>
#include <hosted/task.h>
#include <hosted/uaccess.h>
#include <tests/shared/initcalls.h>
#include <tests/shared/mutate.h>
#include <tests/shared/printk_capture.h>
#include <tests/shared/test_kthread.h>
#include <tests/shared/warn_capture.h>
#include <uapi/vorel/auxvec.h>
#include <uapi/vorel/unistd.h>
#include <vorel/binfmts.h>
#include <vorel/file.h>
#include <vorel/mm.h>
#include <vorel/shmem_fs.h>
#include <vorel/uaccess.h>

#include <cstring>
#include <map>

using namespace vorel;
using namespace dirops_test;

namespace {

// The hosted start-up runs no initcalls: the two formats are registered here once, in the
// order the core level's tables give.
struct exec_run : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        static bool formats = false;
        if (!formats) {
            init_script_binfmt();
            init_elf_binfmt();
            formats = true;
        }
    }
};

TEST_F(exec_run, the_formats_register_by_core_initcalls_scripts_first)
{
    EXPECT_TRUE(test_initcalls::in_level(1, false, init_script_binfmt));
    EXPECT_TRUE(test_initcalls::in_level(1, true, init_elf_binfmt));
}

// ---- ELF images ----

void be16_at(std::string &img, size_t off, unsigned v)
{
    img[off] = char(v >> 8);
    img[off + 1] = char(v);
}
void be32_at(std::string &img, size_t off, unsigned long v)
{
    for (int i = 0; i < 4; i++)
        img[off + size_t(i)] = char(v >> (24 - 8 * i));
}

struct seg {
    unsigned long type, offset, vaddr, filesz, memsz, flags, align;
};

constexpr unsigned long PT_LOAD = 1, PT_INTERP = 3, PT_GNU_STACK = 0x6474e551;

// An image of size bytes filled with 0xaa past the headers: the ELF header (machine 20,
// big-endian), then the program headers at 52.
std::string elf_image(unsigned type, unsigned long entry, const std::vector<seg> &segs, size_t size = 0x1000,
                      unsigned machine = 20)
{
    std::string img(size, char(0xaa));
    std::fill(img.begin(), img.begin() + 52 + 32 * long(segs.size()), '\0');
    img[0] = 0x7f, img[1] = 'E', img[2] = 'L', img[3] = 'F', img[4] = 1, img[5] = 2, img[6] = 1;
    be16_at(img, 16, type);
    be16_at(img, 18, machine);
    be32_at(img, 20, 1);
    be32_at(img, 24, entry);
    be32_at(img, 28, 52);
    be16_at(img, 40, 52);
    be16_at(img, 42, 32);
    be16_at(img, 44, unsigned(segs.size()));
    for (size_t i = 0; i < segs.size(); i++) {
        size_t p = 52 + 32 * i;
        const seg &s = segs[i];
        be32_at(img, p, s.type);
        be32_at(img, p + 4, s.offset);
        be32_at(img, p + 8, s.vaddr);
        be32_at(img, p + 12, s.vaddr);
        be32_at(img, p + 16, s.filesz);
        be32_at(img, p + 20, s.memsz);
        be32_at(img, p + 24, s.flags);
        be32_at(img, p + 28, s.align);
    }
    return img;
}

// The plain program: one writable and executable segment at 0x10000000 whose file part ends at
// 0x180 and whose memory runs to 0x3000, and a stack header.
std::string plain_program()
{
    return elf_image(2, 0x10000080,
                     {{PT_LOAD, 0, 0x10000000, 0x180, 0x3000, 7, 0x1000}, {PT_GNU_STACK, 0, 0, 0, 0, 6, 16}});
}

void write_file(tree &t, const char *name, const std::string &data, umode_t mode = 0755)
{
    path root = {t.mnt(), t.R};
    struct file *f = file_open_root(&root, name, O_CREAT | O_TRUNC | O_WRONLY, mode);
    ASSERT_FALSE(IS_ERR(f)) << name;
    loff_t pos = 0;
    ASSERT_EQ(kernel_write(f, data.data(), data.size(), &pos), vorel::ssize_t(data.size()));
    fput(f);
    // The writer's access goes with the final release.
    task_work_run();
    flush_delayed_fput();
}

// ---- runs ----

// What the new program found: its registers, its stack from the stack pointer up and a range
// of its memory.
struct exec_snapshot {
    int result = 1; // kernel_execve's error, or 0 once the driver ran
    unsigned long nip = 0, sp = 0;
    std::vector<std::string> argv, envp;
    std::vector<std::pair<unsigned long, unsigned long>> aux;
    std::string execfn, platform, memory;
    unsigned long start_brk = 0, arg_start = 0, env_end = 0;
    u32 personality = 0;
    char comm[16] = {};
};

struct run_request {
    const char *path;
    const char *const *argv;
    const char *const *envp;
    unsigned long mem_from, mem_len;
    exec_snapshot snap;
    bool done;
};
run_request *active;

std::string user_string(unsigned long addr)
{
    std::string s;
    for (;; addr++) {
        char c;
        if (copy_from_user(&c, reinterpret_cast<const void *>(addr), 1))
            return s + "<fault>";
        if (!c)
            return s;
        s += c;
    }
}

unsigned long user_word(unsigned long addr)
{
    u32 w = 0;
    EXPECT_EQ(copy_from_user(&w, reinterpret_cast<const void *>(addr), 4), 0ul) << std::hex << addr;
    return w;
}

// The user-program driver: the exec'd task's first return to user space.
void read_new_program(pt_regs *regs)
{
    exec_snapshot &s = active->snap;
    s.result = 0;
    s.nip = regs->nip;
    s.sp = regs->gpr[1];
    unsigned long p = s.sp;
    unsigned long argc = user_word(p);
    p += 4;
    for (unsigned long i = 0; i < argc; i++, p += 4)
        s.argv.push_back(user_string(user_word(p)));
    EXPECT_EQ(user_word(p), 0ul);
    for (p += 4; user_word(p); p += 4)
        s.envp.push_back(user_string(user_word(p)));
    for (p += 4;; p += 8) {
        s.aux.push_back({user_word(p), user_word(p + 4)});
        if (s.aux.back().first == AT_EXECFN)
            s.execfn = user_string(s.aux.back().second);
        if (s.aux.back().first == AT_PLATFORM)
            s.platform = user_string(s.aux.back().second);
        if (!s.aux.back().first)
            break;
    }
    // Through a buffer on this task's stack: the user copy takes a host heap address below the
    // kernel window for a user one.
    for (unsigned long off = 0; off < active->mem_len;) {
        char buf[256];
        unsigned long n = min(active->mem_len - off, (unsigned long)sizeof buf);
        EXPECT_EQ(copy_from_user(buf, reinterpret_cast<const void *>(active->mem_from + off), n), 0ul)
            << std::hex << active->mem_from + off;
        s.memory.append(buf, n);
        off += n;
    }
    s.start_brk = current->mm->start_brk;
    s.arg_start = current->mm->arg_start;
    s.env_end = current->mm->env_end;
    s.personality = current->personality;
    std::memcpy(s.comm, current->comm, sizeof s.comm);
    WRITE_ONCE(active->done, true);
    // Then the program's first words: the exit call with status 0.
    pt_regs u = *regs;
    u.gpr[0] = __NR_exit;
    u.gpr[3] = 0;
    u.nip += 12;
    hosted_syscall(&u);
}

// A run that got through returns to the new program, which the user-program driver above
// stands for; a refused one reports its error and ends.
int exec_task(void *)
{
    run_request *r = active;
    int err = kernel_execve(r->path, r->argv, r->envp);
    if (!err)
        return 0;
    r->snap.result = err;
    WRITE_ONCE(r->done, true);
    do_exit(0);
}

exec_snapshot run(const char *path, const char *const *argv, const char *const *envp, unsigned long mem_from = 0,
             unsigned long mem_len = 0)
{
    static run_request r;
    r = {path, argv, envp, mem_from, mem_len, {}, false};
    active = &r;
    hosted_user_return = read_new_program;
    // User accesses that miss take the page-fault path, as the console's do.
    hosted_page_fault_handler = do_page_fault;
    task_struct *t = test_kthread(exec_task, nullptr, true, "exec-run", true);
    EXPECT_NE(t, nullptr);
    while (!READ_ONCE(r.done))
        schedule_timeout_uninterruptible(1);
    // Let it finish its exit.
    schedule_timeout_uninterruptible(2);
    put_task_struct(t);
    hosted_user_return = nullptr;
    hosted_page_fault_handler = nullptr;
    return r.snap;
}

const char *const no_env[] = {nullptr};

} // namespace

// Refusals before the point of no return return the error and leave the caller as it was.
TEST_F(exec_run, bad_elf_files_are_refused_before_the_commit)
{
    dirops_test::run([] {
        tree t(&shmem_fs_type);
        std::string text(100, 'z');
        write_file(t, "notelf", text);
        struct row {
            const char *what;
            std::string image;
            int want;
        };
        std::string long_phnum = plain_program();
        be16_at(long_phnum, 44, 2049);
        std::string no_phnum = plain_program();
        be16_at(no_phnum, 44, 0);
        std::string bad_entsize = plain_program();
        be16_at(bad_entsize, 42, 56);
        std::string phdrs_past_end = plain_program();
        be32_at(phdrs_past_end, 28, 0xff0);
        auto with_interp = [](const char *name, unsigned long filesz) {
            std::string img = elf_image(2, 0x10000080,
                                        {{PT_LOAD, 0, 0x10000000, 0x180, 0x3000, 7, 0x1000},
                                         {PT_INTERP, 0x200, 0, filesz, filesz, 4, 1}},
                                        0x3000);
            std::fill(img.begin() + 0x200, img.begin() + 0x200 + 4100, 'x');
            std::memcpy(&img[0x200], name, std::strlen(name) + 1);
            return img;
        };
        std::vector<row> rows = {
            {"e_phnum 0", no_phnum, -ENOEXEC},
            {"e_phnum 2049", long_phnum, -ENOEXEC},
            {"program headers of another size", bad_entsize, -ENOEXEC},
            {"program headers past the end of the file", phdrs_past_end, -ENOEXEC},
            {"another machine", elf_image(2, 0x10000080, {{PT_LOAD, 0, 0x10000000, 0x180, 0x1000, 5, 0x1000}}, 0x1000, 3),
             -ENOEXEC},
            {"an object file", elf_image(1, 0, {{PT_LOAD, 0, 0x10000000, 0x180, 0x1000, 5, 0x1000}}), -ENOEXEC},
            {"no ELF magic", std::string(0x1000, 'q'), -ENOEXEC},
            {"PT_INTERP of 1 byte", with_interp("", 1), -ENOEXEC},
            {"PT_INTERP of 4097 bytes", with_interp("/notelf", 4097), -ENOEXEC},
            {"PT_INTERP without its NUL", with_interp("/notelf", 7), -ENOEXEC},
            {"an interpreter that is not ELF", with_interp("/notelf", 8), -ELIBBAD},
            {"a missing interpreter", with_interp("/none", 6), -ENOENT},
        };
        const char *const argv[] = {"bad", nullptr};
        for (const row &r : rows) {
            SCOPED_TRACE(r.what);
            write_file(t, "bad", r.image);
            EXPECT_EQ(run("/bad", argv, no_env).result, r.want);
        }
    });
}

// "#!" lines that cannot be read whole, or name nothing that runs, are refused before the
// point of no return; a chain of six scripts is too deep.
TEST_F(exec_run, bad_scripts_and_deep_chains_are_refused)
{
    dirops_test::run([] {
        tree t(&shmem_fs_type);
        const char *const argv[] = {"script", "one", "two", nullptr};
        struct row {
            const char *what;
            std::string body;
            int want;
        } rows[] = {
            {"#! and 254 blanks", "#!" + std::string(254, ' '), -ENOEXEC},
            {"a path reaching byte 255", "#!/" + std::string(253, 'a'), -ENOEXEC},
            {"no interpreter", "#!\n", -ENOEXEC},
            {"blanks only", "#! \t \n", -ENOEXEC},
            {"a missing interpreter", "#!/none\n", -ENOENT},
            {"an interpreter that is not executable", "#!/s\n", -ELOOP},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.what);
            write_file(t, "s", r.body);
            EXPECT_EQ(run("/s", argv, no_env).result, r.want);
        }
        // c1 names a text file, cN names c(N-1): six rounds of scripts end in -ELOOP before the
        // text file is even read.
        write_file(t, "c0", std::string(100, 'z'));
        write_file(t, "c1", "#!/c0\n");
        for (int i = 2; i <= 6; i++)
            write_file(t, ("c" + std::to_string(i)).c_str(), "#!/c" + std::to_string(i - 1) + "\n");
        EXPECT_EQ(run("/c5", argv, no_env).result, -ENOEXEC) << "five scripts and a file no format takes";
        EXPECT_EQ(run("/c6", argv, no_env).result, -ELOOP);
    });
}

// The clear of the rest of the last file page: the bytes after a segment's file data read as
// zero; when that page lies past the end of the file it cannot be reached (a bus error), which
// ends the execution with -EFAULT for a writable segment and is let pass for one that is not.
// (The seeded mutations below meet the first kind: a writable segment's offset or file size
// moved past the end of the image.)
TEST_F(exec_run, the_bss_clear_zeroes_the_last_file_page_and_faults_past_the_file_end)
{
    dirops_test::run([] {
        tree t(&shmem_fs_type);
        const char *const argv[] = {"bss", nullptr};
        struct row {
            const char *what;
            unsigned long offset, filesz, memsz, flags;
            int want;
        } rows[] = {
            {"file data inside the file", 0, 0x180, 0x3000, 7, 0},
            {"a writable segment whose file page is past the end", 0x3000, 0x180, 0x3000, 7, -EFAULT},
            {"file data running past the end of the file", 0, 0x1200, 0x3000, 6, -EFAULT},
            {"a read-only segment whose file page is past the end", 0x3000, 0x180, 0x3000, 5, 0},
            {"a writable segment past the end without bss", 0x3000, 0x180, 0x180, 7, 0},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.what);
            write_file(t, "bss",
                       elf_image(2, 0x10000080,
                                 {{PT_LOAD, r.offset, 0x10000000, r.filesz, r.memsz, r.flags, 0x1000},
                                  {PT_GNU_STACK, 0, 0, 0, 0, 6, 16}}));
            // Only the image whose file page is there is read back: past the headers the file
            // bytes (0xaa) up to 0x180, then zeroes to the end of the memory.
            bool readable = r.offset == 0 && r.filesz == 0x180;
            exec_snapshot s = run("/bss", argv, no_env, 0x10000000, readable ? 0x3000 : 0);
            EXPECT_EQ(s.result, r.want);
            if (readable && s.result == 0) {
                ASSERT_EQ(s.memory.size(), 0x3000u);
                EXPECT_EQ(s.memory.substr(52 + 64, 0x180 - 52 - 64), std::string(0x180 - 52 - 64, char(0xaa)));
                EXPECT_EQ(s.memory.substr(0x180), std::string(0x3000 - 0x180, '\0'));
            }
        }
    });
}

// ---- Mutated programs ----

namespace {

// A small PowerPC program linked by the host's clang and ld.lld (text, read-only data, data
// and bss segments; static or position-independent): its bytes, or "" when the tools failed.
std::string linked_program(bool pie)
{
    char dir[] = "/tmp/vorel-elf-XXXXXX";
    if (!mkdtemp(dir))
        return "";
    std::string d = dir;
    std::string src = d + "/p.S", obj = d + "/p.o", out = d + "/p";
    FILE *f = fopen(src.c_str(), "w");
    if (!f)
        return "";
    fputs(".text\n.globl _start\n_start:\n li 0,1\n li 3,0\n sc\n b _start\n"
          ".section .rodata\n.asciz \"constant text\"\n"
          ".data\n.long 1,2,3,4\n"
          ".bss\n.space 20000\n",
          f);
    fclose(f);
    std::string cmd = "clang --target=powerpc-unknown-none-elf -mcpu=750 -c " + src + " -o " + obj + " && ld.lld -m elf32ppc " +
                      (pie ? std::string("-pie --no-dynamic-linker ") : std::string("-static ")) + obj + " -o " + out +
                      " >/dev/null 2>&1";
    std::string img;
    if (system(cmd.c_str()) == 0) {
        FILE *in = fopen(out.c_str(), "rb");
        if (in) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, in)) > 0)
                img.append(buf, n);
            fclose(in);
        }
    }
    (void)!system(("rm -rf " + d).c_str());
    return img;
}

unsigned long be32_of(const std::string &img, size_t off)
{
    unsigned long v = 0;
    for (int i = 0; i < 4; i++)
        v = v << 8 | (unsigned char)img[off + size_t(i)];
    return v;
}

} // namespace

// The linked programs themselves run: the new program starts at its entry with its arguments,
// the platform string and the name it was run by on its stack.  (The platform string is the
// kernel's own constant data, copied out to the new stack.)
TEST_F(exec_run, linked_programs_start_at_their_entry_with_their_stack_tables)
{
    std::string exec_img = linked_program(false), pie_img = linked_program(true);
    ASSERT_FALSE(exec_img.empty());
    ASSERT_FALSE(pie_img.empty());
    dirops_test::run([&] {
        tree t(&shmem_fs_type);
        const char *const argv[] = {"linked", "arg", nullptr};
        const char *const envp[] = {"K=V", nullptr};
        struct row {
            const char *what;
            const std::string *img;
        } rows[] = {{"static", &exec_img}, {"position-independent", &pie_img}};
        for (const row &r : rows) {
            SCOPED_TRACE(r.what);
            write_file(t, "linked", *r.img);
            exec_snapshot s = run("/linked", argv, envp);
            ASSERT_EQ(s.result, 0);
            if (r.img == &exec_img)
                EXPECT_EQ(s.nip, be32_of(exec_img, 24)) << "the entry of a fixed-address program";
            EXPECT_EQ(s.argv, (std::vector<std::string>{"linked", "arg"}));
            EXPECT_EQ(s.envp, (std::vector<std::string>{"K=V"}));
            EXPECT_EQ(s.execfn, "/linked");
            ASSERT_NE(cur_cpu_spec->platform, nullptr);
            EXPECT_EQ(s.platform, cur_cpu_spec->platform);
            EXPECT_EQ(std::string(s.comm), "linked");
        }
    });
}

// Seeded mutations of the ELF header and program headers of linked programs (static, and
// position-independent, alone and as the interpreter of a program naming it) end with an error
// or a started program; none gives a sanitizer report, a warning or a hang.
TEST_F(exec_run, mutated_elf_headers_are_refused_or_run_never_fault)
{
    std::string exec_img = linked_program(false), pie_img = linked_program(true);
    ASSERT_FALSE(exec_img.empty());
    ASSERT_FALSE(pie_img.empty());
    EXPECT_EQ(exec_img[16 + 1], 2) << "ET_EXEC";
    EXPECT_EQ(pie_img[16 + 1], 3) << "ET_DYN";
    // A program whose PT_INTERP names /interp: the plain program with an interpreter header.
    std::string with_interp = elf_image(2, 0x10000080,
                                        {{PT_LOAD, 0, 0x10000000, 0x180, 0x3000, 7, 0x1000},
                                         {PT_INTERP, 0x200, 0, 8, 8, 4, 1}},
                                        0x1000);
    std::memcpy(&with_interp[0x200], "/interp", 8);
    dirops_test::run([&] {
        tree t(&shmem_fs_type);
        const char *const argv[] = {"fuzzed", nullptr};
        struct base {
            const char *name;
            const std::string *img;
            bool as_interp;
        } bases[] = {{"static", &exec_img, false}, {"pie", &pie_img, false}, {"interpreter", &pie_img, true}};
        write_file(t, "prog", with_interp);
        const uint32_t seed = 0x454c4631u;
        for (unsigned k = 0; k < 600; k++) {
            mutate::mutator m(seed ^ (k * 0x9e3779b9u));
            const base &b = bases[m.below(3)];
            std::vector<uint8_t> img(b.img->begin(), b.img->end());
            size_t phoff = be32_of(*b.img, 28), phnum = size_t((unsigned char)(*b.img)[44] << 8 | (unsigned char)(*b.img)[45]);
            std::string what = m.below(10) == 0 ? m.cut(img)
                                                : m.edits(img, {{0, 52}, {phoff, phnum * 32}, {phoff, phnum * 32}}, 3, true);
            SCOPED_TRACE(std::string(b.name) + " case " + std::to_string(k) + " of seed " + std::to_string(seed) + ": " +
                         what);
            if (getenv("VOREL_FUZZ_VERBOSE"))
                fprintf(stderr, "elf %s case %u: %s\n", b.name, k, what.c_str());
            write_file(t, b.as_interp ? "interp" : "fuzzed", std::string(img.begin(), img.end()));
            size_t reports = test_log::unexpected_reports().size();
            test_log::clear();
            exec_snapshot s = run(b.as_interp ? "/prog" : "/fuzzed", argv, no_env);
            if (getenv("VOREL_FUZZ_VERBOSE"))
                fprintf(stderr, "  result %d\n", s.result);
            EXPECT_LE(s.result, 0);
            EXPECT_TRUE(test_log::warnings().empty()) << test_log::plain();
            EXPECT_EQ(test_log::unexpected_reports().size(), reports) << test_log::plain();
            if (HasFailure())
                break;
        }
    });
}
