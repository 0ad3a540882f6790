// The ELF format: 32-bit big-endian executables for the PowerPC (machine 20), fixed
// (ET_EXEC) or position-independent (ET_DYN), with or without a program interpreter.  Every
// header value comes from the file and is checked before use; sizes and ends are compared
// without overflow, and nothing is mapped at or above the end of user space.  After
// begin_new_exec any failure ends the process (the caller's search kills it).
#include <asm/cputable.h>
#include <asm/layout.h>
#include <asm/page.h>
#include <asm/switch_to.h>
#include <uapi/vorel/auxvec.h>
#include <vorel/binfmts.h>
#include <vorel/bug.h>
#include <vorel/byteorder.h>
#include <vorel/coredump.h>
#include <vorel/cputime.h>
#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/elf.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/kernel.h>
#include <vorel/mm.h>
#include <vorel/mm_types.h>
#include <vorel/pfn.h>
#include <vorel/pid.h>
#include <vorel/printk.h>
#include <vorel/ptrace.h>
#include <vorel/random.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <vorel/user_namespace.h>
#include <vorel/vdso.h>

namespace vorel {

namespace {

// A program header in host order.
struct phdr {
    // The order is that of the 32-bit file header, with flags after memsz. phdr_of fills the
    // struct by position, so reordering the fields here without changing it would silently swap
    // values.
    u32 type, offset, vaddr, filesz, memsz, flags, align;
};

constexpr u16 ET_EXEC = 2, ET_DYN = 3;
constexpr u16 EM_PPC = 20;
constexpr u32 PT_LOAD = 1, PT_INTERP = 3, PT_GNU_STACK = 0x6474e551;
constexpr u32 PF_X = 1, PF_W = 2, PF_R = 4;
constexpr unsigned long ELF_MIN_ALIGN = PAGE_SIZE;
// Where a position-independent program with an interpreter goes.
constexpr unsigned long ELF_ET_DYN_BASE = 0x400000;
// These three split an address at its page boundary. With 4096-byte pages 0x10010f00 gives the
// start 0x10010000, the offset 0xf00 and the rounded-up value 0x10011000. Rounding up a value
// inside the topmost page of the address range wraps to 0.
constexpr unsigned long ELF_PAGESTART(unsigned long v) { return v & ~(ELF_MIN_ALIGN - 1); }
constexpr unsigned long ELF_PAGEOFFSET(unsigned long v) { return v & (ELF_MIN_ALIGN - 1); }
constexpr unsigned long ELF_PAGEALIGN(unsigned long v) { return (v + ELF_MIN_ALIGN - 1) & ~(ELF_MIN_ALIGN - 1); }
constexpr unsigned long TASK_SIZE = user_addr_limit;
// The personality bits.
constexpr u32 PER_MASK = 0xff;
constexpr u32 MMAP_PAGE_ZERO = 0x100000;
constexpr u32 ADDR_NO_RANDOMIZE_BIT = 0x40000;

// Error values sit at the very top of the address range, so this test is true for them as well.
// load_elf_binary relies on that when it checks the entry point and a failed interpreter load with
// one comparison.
bool bad_addr(unsigned long v) { return v >= TASK_SIZE; }

phdr phdr_of(const elf32_phdr &p)
{
    return {be32_to_cpu(p.p_type),   be32_to_cpu(p.p_offset), be32_to_cpu(p.p_vaddr), be32_to_cpu(p.p_filesz),
            be32_to_cpu(p.p_memsz),  be32_to_cpu(p.p_flags),  be32_to_cpu(p.p_align)};
}

bool elf_check_arch(const elf32_hdr *h)
{
    // The magic is written as two literals because a hex escape takes as many hex digits as
    // follow: in one literal the E of ELF would become part of the escape. The identification
    // bytes are compared as they lie, while the machine number needs the byte-order conversion.
    return memcmp(h->e_ident, "\x7f" "ELF", 4) == 0 && be16_to_cpu(h->e_machine) == EM_PPC;
}

// Exactly one of the two mapping slots.
bool can_mmap_file(struct file *f)
{
    const file_ops *ops = f->f_op;
    if (WARN_ON_ONCE(ops->mmap && ops->mmap_prepare))
        return false;
    return ops->mmap || ops->mmap_prepare;
}

// Reads exactly len bytes at pos: 0, -EIO when short, or the read's error.
int elf_read(struct file *f, void *buf, size_t len, loff_t pos)
{
    ssize_t r = kernel_read(f, buf, len, &pos);
    if (r == ssize_t(len))
        return 0;
    return r < 0 ? int(r) : -EIO;
}

} // namespace

// The program headers, in host order, or null.
static phdr *load_elf_phdrs(const elf32_hdr *h, struct file *f)
{
    // The table is read as an array of elf32_phdr, so a file that declares another entry size
    // would be read at the wrong offsets.
    if (be16_to_cpu(h->e_phentsize) != sizeof(elf32_phdr))
        return nullptr;
    unsigned n = be16_to_cpu(h->e_phnum);
    unsigned size = sizeof(elf32_phdr) * n;
    // The count is a 16-bit value, so the product cannot overflow. With 32-byte entries the limit
    // of 65536 bytes allows 2048 headers, and a file without headers is refused too.
    if (size == 0 || size > 65536)
        return nullptr;
    auto *raw = static_cast<elf32_phdr *>(kmalloc(size, GFP_KERNEL));
    if (!raw)
        return nullptr;
    auto *out = static_cast<phdr *>(kmalloc(sizeof(phdr) * n, GFP_KERNEL));
    // Either failure frees both buffers; kfree accepts the null of a failed second allocation. On
    // success the raw copy goes away and the caller owns the converted array, which it must kfree.
    if (!out || elf_read(f, raw, size, be32_to_cpu(h->e_phoff))) {
        kfree(raw);
        kfree(out);
        return nullptr;
    }
    for (unsigned i = 0; i < n; i++)
        out[i] = phdr_of(raw[i]);
    kfree(raw);
    return out;
}

// The span from the first page of the lowest PT_LOAD segment to the end of the highest one, or 0
// without such a segment, which callers treat as an invalid file. Segments at 0 with memsz 0x1234
// and at 0x1f800 with memsz 0x900 give 0x20100, which elf_map rounds up to whole pages.
static unsigned long total_mapping_size(const phdr *ph, int nr)
{
    unsigned long min_addr = ~0ul, max_addr = 0;
    bool any = false;
    for (int i = 0; i < nr; i++) {
        if (ph[i].type != PT_LOAD)
            continue;
        any = true;
        min_addr = min(min_addr, ELF_PAGESTART(ph[i].vaddr));
        // The sum is formed in 64 bits and cut off at TASK_SIZE because the headers have not all
        // been checked when this runs: the program's later segments and the interpreter's are
        // still unverified, and a 32-bit sum could wrap to a small end.
        max_addr = max(max_addr, (unsigned long)(u64(ph[i].vaddr) + ph[i].memsz > TASK_SIZE
                                                     ? TASK_SIZE
                                                     : ph[i].vaddr + ph[i].memsz));
    }
    return any ? max_addr - min_addr : 0;
}

// The largest power-of-two p_align of the PT_LOAD headers, at least a page.
static unsigned long maximum_alignment(const phdr *ph, int nr)
{
    // Zero and values that are not powers of two are passed over: 0x3000 & 0x2fff leaves 0x2000,
    // so 0x3000 is ignored, while 0x10000 & 0xffff is 0 and counts. The result can therefore be
    // used as a mask by subtracting one.
    unsigned long align = ELF_MIN_ALIGN;
    for (int i = 0; i < nr; i++)
        if (ph[i].type == PT_LOAD && ph[i].align && !(ph[i].align & (ph[i].align - 1)))
            align = max(align, ELF_PAGEALIGN(ph[i].align));
    return align;
}

// Maps the file part of a segment and returns the start of its first page, or an error value.
// Address and file offset are both moved down by the segment's offset within its page, so that
// bytes keep their place: vaddr 0x10010f00 at file offset 0x1f00 maps page 0x10010000 from offset
// 0x1000, with 4096-byte pages. The size grows by the same 0xf00 before it is rounded up.
static unsigned long elf_map(struct file *f, unsigned long addr, const phdr *eppnt, int prot, int type,
                             unsigned long total_size)
{
    unsigned long size = eppnt->filesz + ELF_PAGEOFFSET(eppnt->vaddr);
    unsigned long off = eppnt->offset - ELF_PAGEOFFSET(eppnt->vaddr);
    addr = ELF_PAGESTART(addr);
    size = ELF_PAGEALIGN(size);
    if (!size)
        return addr;
    unsigned long map_addr;
    // The first mapping of a position-independent file reserves the whole span; what lies
    // beyond this segment is given back at once.
    if (total_size) {
        total_size = ELF_PAGEALIGN(total_size);
        // With a span of 0x5000 and a first segment of 0x2000, this maps 0x5000 bytes and then
        // unmaps the upper 0x3000. The point is the address: it was chosen where the whole span
        // fits, so the later segments can be placed at fixed addresses in the gap.
        map_addr = vm_mmap(f, addr, total_size, unsigned(prot), unsigned(type), off);
        if (!IS_ERR_VALUE(map_addr) && total_size > size)
            vm_munmap(map_addr + size, total_size - size);
    } else {
        map_addr = vm_mmap(f, addr, size, unsigned(prot), unsigned(type), off);
    }
    // This reports the collision and nothing more; the error value is still returned for the
    // caller to act on.
    if ((type & MAP_FIXED_EXCL) && map_addr == static_cast<unsigned long>(-EEXIST))
        pr_info("%d (%s): Uhuuh, elf segment at %px requested but the memory is mapped already\n",
                task_pid_nr(current), current->comm, reinterpret_cast<void *>(addr));
    return map_addr;
}

// Zeroes the user bytes from addr to the end of its page.
static int padzero(unsigned long address)
{
    // An address on a page boundary has no partial page behind it, and nothing is cleared. Without
    // this test the subtraction below would give a full page and wipe the page that starts there.
    unsigned long nbyte = ELF_PAGEOFFSET(address);
    if (nbyte) {
        nbyte = ELF_MIN_ALIGN - nbyte;
        if (clear_user(reinterpret_cast<void *>(address), nbyte))
            return -EFAULT;
    }
    return 0;
}

// Maps a segment's file part and then supplies zeroed memory up to memsz. With 4096-byte pages,
// vaddr 0x10010f00, filesz 0x200 and memsz 0x2000: the file part covers 0x10010000 to 0x10012000,
// padzero clears from 0x10011100 to the end of that page, and vm_brk_flags adds the page
// 0x10012000 up to 0x10013000. The result is the start of the first page, not the segment's own
// address, or an error value.
static unsigned long elf_load(struct file *f, unsigned long addr, const phdr *eppnt, int prot, int type,
                              unsigned long total_size)
{
    unsigned long zero_start, zero_end, map_addr;
    if (eppnt->filesz) {
        map_addr = elf_map(f, addr, eppnt, prot, type, total_size);
        if (IS_ERR_VALUE(map_addr))
            return map_addr;
        if (eppnt->memsz > eppnt->filesz) {
            zero_start = map_addr + ELF_PAGEOFFSET(eppnt->vaddr) + eppnt->filesz;
            zero_end = map_addr + ELF_PAGEOFFSET(eppnt->vaddr) + eppnt->memsz;
            // The rest of the last file page reads as zero, not as what follows in the file.
            if (padzero(zero_start) && (prot & PROT_WRITE))
                return static_cast<unsigned long>(-EFAULT);
        }
    } else {
        // A segment without file bytes needs no file mapping. The whole of it becomes zeroed
        // pages, starting at the page that holds addr, and total_size is not used.
        map_addr = zero_start = ELF_PAGESTART(addr);
        zero_end = zero_start + ELF_PAGEOFFSET(eppnt->vaddr) + eppnt->memsz;
    }
    if (eppnt->memsz > eppnt->filesz) {
        // The partial page has been dealt with by now, so both ends move up to page boundaries. If
        // the tail ended inside the last file page they become equal and no memory is added.
        zero_start = ELF_PAGEALIGN(zero_start);
        zero_end = ELF_PAGEALIGN(zero_end);
        if (zero_end > zero_start) {
            int err = vm_brk_flags(zero_start, zero_end - zero_start, (prot & PROT_EXEC) ? VM_EXEC : 0);
            if (err)
                map_addr = static_cast<unsigned long>(long(err));
        }
    }
    return map_addr;
}

// Translates bit by bit because the header numbers its permissions in its own way (execute 1,
// write 2, read 4). A p_flags of 5 becomes PROT_READ with PROT_EXEC.
static int make_prot(u32 p_flags)
{
    int prot = 0;
    if (p_flags & PF_R)
        prot |= PROT_READ;
    if (p_flags & PF_W)
        prot |= PROT_WRITE;
    if (p_flags & PF_X)
        prot |= PROT_EXEC;
    return prot;
}

// A segment's addresses and sizes lie below the end of user space (checked in 64 bits).
static bool segment_fits(const phdr *p)
{
    // A 32-bit sum could wrap: 0xa0000000 + 0x70000000 would read as 0x10000000 and pass. The test
    // of filesz against memsz guarantees that the file part ends no later than the memory part,
    // which the end addresses computed in load_elf_binary depend on.
    return !bad_addr(p->vaddr) && p->filesz <= p->memsz && p->memsz <= TASK_SIZE &&
           u64(p->vaddr) + p->memsz <= TASK_SIZE;
}

// Maps the interpreter: its load address, or an error value.
static unsigned long load_elf_interp(const elf32_hdr *interp_ex, struct file *interpreter, unsigned long no_base,
                                     const phdr *interp_phdata)
{
    u16 type = be16_to_cpu(interp_ex->e_type);
    if (type != ET_EXEC && type != ET_DYN)
        return static_cast<unsigned long>(-EINVAL);
    if (!elf_check_arch(interp_ex) || !can_mmap_file(interpreter))
        return static_cast<unsigned long>(-EINVAL);
    int nr = be16_to_cpu(interp_ex->e_phnum);
    // The interpreter's headers were read by load_elf_phdrs with the same e_phnum, so nr matches
    // the length of the array.
    unsigned long total_size = total_mapping_size(interp_phdata, nr);
    if (!total_size)
        return static_cast<unsigned long>(-EINVAL);
    // This is the difference between addresses in memory and addresses in the file, not the first
    // mapped address. For a fixed interpreter it stays 0 and 0 is returned.
    unsigned long load_addr = 0;
    bool load_addr_set = false;
    unsigned long error = static_cast<unsigned long>(-EINVAL);
    for (int i = 0; i < nr; i++) {
        const phdr *eppnt = &interp_phdata[i];
        if (eppnt->type != PT_LOAD)
            continue;
        int elf_type = MAP_PRIVATE;
        int prot = make_prot(eppnt->flags);
        unsigned long vaddr = eppnt->vaddr;
        // The first segment of a position-independent interpreter goes in without MAP_FIXED, so
        // its address is merely a hint. If the program itself has no bias, the hint is made 0 by
        // setting load_addr to minus vaddr; the unsigned sum below wraps to 0. Once the first
        // segment is placed, the others must keep their distance from it and are fixed.
        if (type == ET_EXEC || load_addr_set)
            elf_type |= MAP_FIXED;
        else if (no_base && type == ET_DYN)
            load_addr = -vaddr;
        unsigned long map_addr = elf_load(interpreter, load_addr + vaddr, eppnt, prot, elf_type, total_size);
        // The span is reserved once. Passing it again would make the next segment map the full
        // span over its neighbours.
        total_size = 0;
        error = map_addr;
        if (IS_ERR_VALUE(map_addr))
            return error;
        if (!load_addr_set && type == ET_DYN) {
            // If the first segment has vaddr 0 and lands at 0x20000000, load_addr becomes
            // 0x20000000, and a second segment with vaddr 0x1f000 is then fixed at 0x2001f000.
            load_addr = map_addr - ELF_PAGESTART(vaddr);
            load_addr_set = true;
        }
        // The same bounds as the program's own segments.
        unsigned long k = load_addr + eppnt->vaddr;
        // The order of the tests matters: memsz is known to be at most TASK_SIZE before it is
        // subtracted, so the subtraction cannot wrap, and comparing the remainder with k avoids a
        // sum that could.
        if (bad_addr(k) || eppnt->filesz > eppnt->memsz || eppnt->memsz > TASK_SIZE ||
            TASK_SIZE - eppnt->memsz < k)
            return static_cast<unsigned long>(-ENOMEM);
    }
    return load_addr;
}

// The initial stack: the platform strings and random bytes below the copied strings, then the
// pointer tables and the auxiliary vector from the stack pointer up.
static int create_elf_tables(binprm *bprm, const elf32_hdr *exec, unsigned long interp_load_addr,
                             unsigned long e_entry, unsigned long phdr_addr)
{
    mm_struct *mm = current->mm;
    unsigned long p = bprm->pos;
    int argc = bprm->argc, envc = bprm->envc;
    p = arch_align_stack(p);

    // Moves p down by the string's length with its NUL and copies it there, returning the user
    // address or 0 on failure. No alignment is needed here, since the stack pointer is rounded
    // down later, below everything pushed.
    auto push_string = [&](const char *s) -> unsigned long {
        size_t len = strlen(s) + 1;
        p -= len;
        if (copy_to_user(reinterpret_cast<void *>(p), s, len))
            return 0;
        return p;
    };
    unsigned long u_platform = 0, u_base_platform = 0;
    const char *k_platform = cur_cpu_spec->platform;
    if (k_platform) {
        u_platform = push_string(k_platform);
        if (!u_platform)
            return -EFAULT;
    }
    // The base platform gets a string and an auxiliary entry of its own just when it differs from
    // the platform, or when there is no platform string.
    if (base_platform && (!k_platform || strcmp(base_platform, k_platform))) {
        u_base_platform = push_string(base_platform);
        if (!u_base_platform)
            return -EFAULT;
    }
    u8 k_rand_bytes[16];
    get_random_bytes(k_rand_bytes, sizeof(k_rand_bytes));
    p -= sizeof(k_rand_bytes);
    unsigned long u_rand_bytes = p;
    if (copy_to_user(reinterpret_cast<void *>(u_rand_bytes), k_rand_bytes, sizeof(k_rand_bytes)))
        return -EFAULT;

    // The vector is built in the mm and copied to the stack at the end of this function. The saved
    // copy stays behind and is what fill_auxv_note takes for a core dump. Clearing it first makes
    // the unused tail zero.
    unsigned long *elf_info = mm->saved_auxv;
    int ei_index = 0;
    memset(elf_info, 0, sizeof(mm->saved_auxv));
    // Appends one pair. The fixed entries with the terminator are 27 pairs and up to three more
    // are conditional, so saved_auxv has to hold at least 60 words; whoever adds an entry must
    // check that size.
    auto new_aux = [&](unsigned long id, unsigned long val) {
        elf_info[ei_index++] = id;
        elf_info[ei_index++] = val;
    };
    const cred *c = current_cred();
    new_aux(AT_IGNOREPPC, AT_IGNOREPPC);
    new_aux(AT_IGNOREPPC, AT_IGNOREPPC);
    new_aux(AT_DCACHEBSIZE, cur_cpu_spec->dcache_bsize);
    new_aux(AT_ICACHEBSIZE, cur_cpu_spec->icache_bsize);
    new_aux(AT_UCACHEBSIZE, 0);
    new_aux(AT_SYSINFO_EHDR, vdso_base(mm));
    new_aux(AT_MINSIGSTKSZ, get_min_sigframe_size());
    new_aux(AT_HWCAP, cur_cpu_spec->cpu_user_features);
    new_aux(AT_PAGESZ, ELF_MIN_ALIGN);
    new_aux(AT_CLKTCK, 100);
    new_aux(AT_PHDR, phdr_addr);
    new_aux(AT_PHENT, sizeof(elf32_phdr));
    new_aux(AT_PHNUM, be16_to_cpu(exec->e_phnum));
    new_aux(AT_BASE, interp_load_addr);
    new_aux(AT_FLAGS, (bprm->name_flags & BINPRM_FLAGS_PRESERVE_ARGV0) ? 1 : 0);
    new_aux(AT_ENTRY, e_entry);
    new_aux(AT_UID, from_kuid_munged(c->user_ns, c->uid));
    new_aux(AT_EUID, from_kuid_munged(c->user_ns, c->euid));
    new_aux(AT_GID, from_kgid_munged(c->user_ns, c->gid));
    new_aux(AT_EGID, from_kgid_munged(c->user_ns, c->egid));
    new_aux(AT_SECURE, bprm->secure_exec);
    new_aux(AT_RANDOM, u_rand_bytes);
    new_aux(AT_HWCAP2, cur_cpu_spec->cpu_user_features2);
    new_aux(AT_EXECFN, bprm->name_addr);
    if (k_platform)
        new_aux(AT_PLATFORM, u_platform);
    if (u_base_platform)
        new_aux(AT_BASE_PLATFORM, u_base_platform);
    if (bprm->pass_execfd)
        new_aux(AT_EXECFD, static_cast<unsigned long>(bprm->exec_fd));
    new_aux(AT_RSEQ_FEATURE_SIZE, 33);
    new_aux(AT_RSEQ_ALIGN, 64);
    new_aux(AT_NULL, 0);
    // The terminating pair included; the rest of the saved copy stays zero.
    int ei_words = ei_index;

    // One word for argc, and one per string plus a NULL for each of the two tables. Two arguments
    // and three environment strings make 3 + 4 + 1 = 8 words.
    unsigned long items = static_cast<unsigned long>(argc + 1) + static_cast<unsigned long>(envc + 1) + 1;
    // The start is rounded down to 16 bytes, so a gap can remain above the vector. With 8 items,
    // 54 vector words of 4 bytes and p at 0x7ffffe93, 248 bytes are subtracted, giving 0x7ffffd9b
    // and then 0x7ffffd90. The tables are then written upwards from there.
    unsigned long sp = (p - ei_words * sizeof(unsigned long) - items * sizeof(unsigned long)) & ~0xful;
    bprm->pos = sp;
    p = sp;

    if (mmap_write_lock_killable(mm))
        return -EINTR;
    // The tables lie below the strings and may reach under the present bottom of the stack area.
    // Extending it here, under the write lock, makes the addresses valid before the copies below.
    vm_area_struct *vma = find_extend_vma_locked(mm, p);
    mmap_write_unlock(mm);
    if (!vma)
        return -EFAULT;

    // Stores one 32-bit word and moves sp up past it. bprm->pos keeps the starting value, which is
    // where the new program's stack pointer will be.
    auto put_word = [&](unsigned long v) -> bool {
        u32 w = u32(v);
        bool ok = !copy_to_user(reinterpret_cast<void *>(sp), &w, sizeof(w));
        sp += sizeof(w);
        return ok;
    };
    if (!put_word(static_cast<unsigned long>(argc)))
        return -EFAULT;
    // The pointers: walk the strings as they lie, from the argument start up; each table ends
    // with a NULL.  0, -EFAULT or -EINVAL (a string that is not there or too long).
    unsigned long s = mm->arg_start;
    auto put_pointers = [&](int n) -> int {
        for (int i = 0; i < n; i++) {
            if (!put_word(s))
                return -EFAULT;
            // The length counts the NUL, so adding it to s leads straight to the next string: "ls"
            // gives 3. A result of 0 means that the string could not be read.
            long len = strnlen_user(reinterpret_cast<const char *>(s), long(MAX_ARG_STRLEN));
            if (!len || static_cast<unsigned long>(len) > MAX_ARG_STRLEN)
                return -EINVAL;
            s += static_cast<unsigned long>(len);
        }
        return put_word(0) ? 0 : -EFAULT;
    };
    spin_lock(&mm->arg_lock);
    // The argument range is empty until the walk has found its end. The strings lie back to back,
    // so the end of the arguments is also the start of the environment, and one walk with s yields
    // both ranges.
    mm->arg_end = mm->arg_start;
    spin_unlock(&mm->arg_lock);
    if (int err = put_pointers(argc))
        return err;
    spin_lock(&mm->arg_lock);
    mm->arg_end = mm->env_start = s;
    spin_unlock(&mm->arg_lock);
    if (int err = put_pointers(envc))
        return err;
    spin_lock(&mm->arg_lock);
    mm->env_end = s;
    spin_unlock(&mm->arg_lock);
    // The vector follows the NULL of the environment table directly. A new program finds it by
    // stepping over that NULL, so nothing may be written in between.
    for (int i = 0; i < ei_words; i++)
        if (!put_word(elf_info[i]))
            return -EFAULT;
    return 0;
}

// Ties the loader and the core writer together as one format. load_elf_binary hands this record to
// set_binfmt for the process it starts.
static constinit binfmt elf_format = {
    .lh = LIST_HEAD_INIT(elf_format.lh),
    .owner = nullptr,
    .load_binary = load_elf_binary,
    .core_dump = elf_core_dump,
    .min_dump_size = ELF_MIN_ALIGN,
};

// Works in two halves. Up to begin_new_exec the files are opened, read and checked, and a failure
// returns with the calling program still intact. After it the stack is set up, the segments and
// the interpreter are mapped, the tables are written and the registers are set. Addresses gathered
// from the headers are file addresses until load_bias is added after the segment loop. The
// interpreter's file, header and program headers are owned here until they are released.
int load_elf_binary(binprm *bprm)
{
    const auto *elf_ex = reinterpret_cast<const elf32_hdr *>(bprm->buf);
    struct file *interpreter = nullptr;
    phdr *elf_phdata = nullptr, *interp_elf_phdata = nullptr;
    elf32_hdr *interp_elf_ex = nullptr;
    char *elf_interpreter = nullptr;
    int executable_stack = EXSTACK_DEFAULT;
    bool has_stack_header = false;
    // The early checks leave with this value, which tells the caller that the file is not of this
    // format and another one may be tried.
    int retval = -ENOEXEC;
    u16 e_type = be16_to_cpu(elf_ex->e_type);
    int nr = be16_to_cpu(elf_ex->e_phnum);
    unsigned long e_entry, elf_entry, phdr_addr = 0, interp_load_addr = 0;
    unsigned long start_code = ~0ul, end_code = 0, start_data = 0, end_data = 0, elf_brk = 0;
    unsigned long load_bias = 0;
    bool first_pt_load = true;
    mm_struct *mm;

    if (memcmp(elf_ex->e_ident, "\x7f" "ELF", 4) != 0)
        goto out;
    if (e_type != ET_EXEC && e_type != ET_DYN)
        goto out;
    if (!elf_check_arch(elf_ex))
        goto out;
    if (!can_mmap_file(bprm->file))
        goto out;
    elf_phdata = load_elf_phdrs(elf_ex, bprm->file);
    if (!elf_phdata)
        goto out;

    for (int i = 0; i < nr; i++) {
        const phdr *p = &elf_phdata[i];
        if (p->type != PT_INTERP)
            continue;
        // A name of 2 to 4096 bytes ending in its NUL.
        retval = -ENOEXEC;
        if (p->filesz > 4096 || p->filesz < 2)
            goto out_free_ph;
        retval = -ENOMEM;
        elf_interpreter = static_cast<char *>(kmalloc(p->filesz, GFP_KERNEL));
        if (!elf_interpreter)
            goto out_free_ph;
        retval = elf_read(bprm->file, elf_interpreter, p->filesz, p->offset);
        if (retval < 0)
            goto out_free_interp;
        retval = -ENOEXEC;
        // open_exec takes a C string. Without a NUL in the last byte it could read on beyond the
        // buffer.
        if (elf_interpreter[p->filesz - 1] != '\0')
            goto out_free_interp;
        interpreter = open_exec(elf_interpreter);
        kfree(elf_interpreter);
        elf_interpreter = nullptr;
        // The value is taken before the test and means something only if the pointer is an error.
        // On success it is overwritten by the -ENOMEM below.
        retval = int(PTR_ERR(interpreter));
        if (IS_ERR(interpreter)) {
            interpreter = nullptr;
            goto out_free_ph;
        }
        would_dump(bprm, interpreter);
        retval = -ENOMEM;
        interp_elf_ex = static_cast<elf32_hdr *>(kmalloc(sizeof(elf32_hdr), GFP_KERNEL));
        if (!interp_elf_ex)
            goto out_free_dentry;
        retval = elf_read(interpreter, interp_elf_ex, sizeof(elf32_hdr), 0);
        if (retval < 0)
            goto out_free_dentry;
        // The first PT_INTERP header decides; later ones are not looked at.
        break;
    }

    // Without a PT_GNU_STACK header executable_stack stays at EXSTACK_DEFAULT, and
    // has_stack_header stays false, which further down switches on READ_IMPLIES_EXEC.
    for (int i = 0; i < nr; i++) {
        if (elf_phdata[i].type == PT_GNU_STACK) {
            has_stack_header = true;
            executable_stack = (elf_phdata[i].flags & PF_X) ? EXSTACK_ENABLE_X : EXSTACK_DISABLE_X;
            break;
        }
    }

    if (interpreter) {
        // The interpreter is examined before begin_new_exec, while a bad one can still be reported
        // as an error to the calling program.
        retval = -ELIBBAD;
        if (!elf_check_arch(interp_elf_ex))
            goto out_free_dentry;
        interp_elf_phdata = load_elf_phdrs(interp_elf_ex, interpreter);
        if (!interp_elf_phdata)
            goto out_free_dentry;
    }

    retval = begin_new_exec(bprm);
    if (retval)
        goto out_free_dentry;

    // The default execution domain; an old program without a stack header expects readable
    // memory to be executable.
    current->personality &= ~PER_MASK;
    if (!has_stack_header)
        current->personality |= u32(READ_IMPLIES_EXEC);
    // The mask above cleared the low 8 bits, so the bit that forbids randomisation has survived
    // from the caller. The flag has to be set before the layout is chosen: the program base and
    // the heap start below both consult it.
    if (!(current->personality & ADDR_NO_RANDOMIZE_BIT) && randomize_va_space)
        current->flags |= PF_RANDOMIZE;

    setup_new_exec(bprm);
    retval = setup_arg_pages(bprm, randomize_stack_top(TASK_SIZE), executable_stack);
    if (retval < 0)
        goto out_free_dentry;
    mm = current->mm;

    for (int i = 0; i < nr; i++) {
        const phdr *p = &elf_phdata[i];
        if (p->type != PT_LOAD)
            continue;
        int prot = make_prot(p->flags);
        int elf_flags = MAP_PRIVATE;
        unsigned long vaddr = p->vaddr;
        unsigned long total_size = 0;
        if (!segment_fits(p)) {
            retval = -EINVAL;
            goto out_free_dentry;
        }
        // The first segment decides where everything lies, so it must not replace an existing
        // mapping; with MAP_FIXED_EXCL a collision fails. Later segments have to land at a set
        // distance from it and use plain MAP_FIXED. Only the first segment of a
        // position-independent program carries a total_size.
        if (!first_pt_load) {
            elf_flags |= MAP_FIXED;
        } else if (e_type == ET_EXEC) {
            elf_flags |= MAP_FIXED_EXCL;
        } else {
            total_size = total_mapping_size(elf_phdata, nr);
            if (!total_size) {
                retval = -EINVAL;
                goto out_free_dentry;
            }
            unsigned long alignment = maximum_alignment(elf_phdata, nr);
            if (interpreter) {
                // With a random offset of 0x123000 and an alignment of 0x10000, 0x400000 becomes
                // 0x523000 and is rounded down to 0x520000.
                load_bias = ELF_ET_DYN_BASE;
                if (current->flags & PF_RANDOMIZE)
                    load_bias += arch_mmap_rnd();
                if (alignment)
                    load_bias &= ~(alignment - 1);
                elf_flags |= MAP_FIXED_EXCL;
            } else if (alignment > ELF_MIN_ALIGN) {
                // The program is itself a loader: let the layout choose, then align.
                unsigned long probe = elf_load(bprm->file, 0, p, prot, elf_flags, total_size);
                if (IS_ERR_VALUE(probe)) {
                    retval = int(long(probe));
                    goto out_free_dentry;
                }
                // The trial mapping served to find a free place. It must be gone before the real
                // one is made, because MAP_FIXED_EXCL would otherwise collide with it.
                vm_munmap(probe, total_size);
                load_bias = probe & ~(alignment - 1);
                elf_flags |= MAP_FIXED_EXCL;
            } else {
                // With no bias and no fixed flag the address passed on is page 0 as a hint, and
                // the memory layout picks the place.
                load_bias = 0;
            }
            // Turns the wanted address into a bias by taking off the first segment's vaddr. For
            // 0x520000 and vaddr 0x10000 it is 0x510000. For a wanted address of 0 it is
            // 0xffff0000, and adding vaddr wraps back to 0, as unsigned arithmetic allows.
            load_bias = ELF_PAGESTART(load_bias - vaddr);
        }
        unsigned long error = elf_load(bprm->file, load_bias + vaddr, p, prot, elf_flags, total_size);
        if (IS_ERR_VALUE(error)) {
            retval = int(long(error));
            goto out_free_dentry;
        }
        if (first_pt_load) {
            first_pt_load = false;
            if (e_type == ET_DYN) {
                // Where it landed decides the bias.
                load_bias += error - ELF_PAGESTART(load_bias + vaddr);
            }
        }
        // The program headers in memory: the segment that holds them in its file range.
        u32 e_phoff = be32_to_cpu(elf_ex->e_phoff);
        // For a segment with offset 0, filesz 0x5000 and vaddr 0x10000, headers at file offset 52
        // are at 0x10034 before the bias. The end is computed in 64 bits because offset is not
        // covered by segment_fits. The result is passed to the new program as AT_PHDR.
        if (p->offset <= e_phoff && e_phoff < u64(p->offset) + p->filesz)
            phdr_addr = e_phoff - p->offset + p->vaddr;
        // Collects the lowest start and the highest file end of the executable segments, the
        // highest start and highest file end over the loaded segments, and the highest memory end,
        // from which the heap begins. The sums cannot wrap, since segment_fits has passed this
        // header.
        unsigned long k = p->vaddr;
        if ((p->flags & PF_X) && k < start_code)
            start_code = k;
        if (start_data < k)
            start_data = k;
        k = p->vaddr + p->filesz;
        if ((p->flags & PF_X) && end_code < k)
            end_code = k;
        if (end_data < k)
            end_data = k;
        k = p->vaddr + p->memsz;
        if (k > elf_brk)
            elf_brk = k;
    }

    e_entry = be32_to_cpu(elf_ex->e_entry) + load_bias;
    phdr_addr += load_bias;
    elf_brk += load_bias;
    start_code += load_bias;
    end_code += load_bias;
    start_data += load_bias;
    end_data += load_bias;

    if (interpreter) {
        // On success the value is first the interpreter's load address, which is kept for AT_BASE,
        // and becomes the entry point once e_entry is added. The process starts in the
        // interpreter, while the program's own entry is passed on as AT_ENTRY.
        elf_entry = load_elf_interp(interp_elf_ex, interpreter, load_bias, interp_elf_phdata);
        if (!IS_ERR_VALUE(elf_entry)) {
            interp_load_addr = elf_entry;
            elf_entry += be32_to_cpu(interp_elf_ex->e_entry);
        }
        if (bad_addr(elf_entry)) {
            retval = IS_ERR_VALUE(elf_entry) ? int(long(elf_entry)) : -EINVAL;
            goto out_free_dentry;
        }
        // Write access is given back while the file reference is still held. The pointers are set
        // to null after release because the failures further down go through out_free_dentry,
        // which would release them a second time.
        exe_file_allow_write_access(interpreter);
        fput(interpreter);
        interpreter = nullptr;
        kfree(interp_elf_ex);
        interp_elf_ex = nullptr;
        kfree(interp_elf_phdata);
        interp_elf_phdata = nullptr;
    } else {
        elf_entry = e_entry;
        if (bad_addr(elf_entry)) {
            retval = -EINVAL;
            goto out_free_dentry;
        }
    }

    set_binfmt(&elf_format);
    // This has to come before create_elf_tables, which puts vdso_base of the same mm into the
    // auxiliary vector.
    retval = arch_setup_additional_pages(bprm, interp_load_addr != 0);
    if (retval < 0)
        goto out_free_dentry;
    retval = create_elf_tables(bprm, elf_ex, interp_load_addr, e_entry, phdr_addr);
    if (retval < 0)
        goto out_free_dentry;

    mm->end_code = end_code;
    mm->start_code = start_code;
    mm->start_data = start_data;
    mm->end_data = end_data;
    // create_elf_tables has moved bprm->pos down to the argc word, so this must follow it. The
    // same value is given to start_thread as the stack pointer.
    mm->start_stack = bprm->pos;
    // The heap starts on the page after the highest segment end: with 4096-byte pages an end of
    // 0x10012345 gives 0x10013000, and 0x10014000 once the extra page below is added. start_brk
    // and brk are set together because the heap is empty.
    mm->start_brk = mm->brk = ELF_PAGEALIGN(elf_brk);
    if ((current->flags & PF_RANDOMIZE) && randomize_va_space > 1) {
        // Room for one page past the program, then a random place above it.
        mm->brk = mm->start_brk = mm->brk + PAGE_SIZE;
        mm->brk = mm->start_brk = arch_randomize_brk(mm);
        current->brk_randomized = 1;
    }
    if (current->personality & MMAP_PAGE_ZERO) {
        // Old programs that read through null pointers expect a readable page zero.
        vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_EXEC, MAP_FIXED | MAP_PRIVATE, 0);
    }
    finalize_exec(bprm);
    start_thread(current->thread.regs, elf_entry, bprm->pos);
    kfree(elf_phdata);
    return 0;
out:
    return retval;

// The labels fall through, undoing things in reverse order. kfree takes the nulls of what was not
// allocated or already released; the file needs its own test.
out_free_dentry:
    kfree(interp_elf_ex);
    kfree(interp_elf_phdata);
    if (interpreter) {
        exe_file_allow_write_access(interpreter);
        fput(interpreter);
    }
out_free_ph:
    kfree(elf_phdata);
    return retval;

// Used while the name is held and the interpreter is not yet open, so it can skip the file and
// rejoin at the program headers.
out_free_interp:
    kfree(elf_interpreter);
    goto out_free_ph;
}

// ---- the core file writer ---------------------------------------------------------------------

namespace {

constexpr u16 ET_CORE = 4;
constexpr u32 PT_NOTE = 4;
constexpr u32 PN_XNUM = 0xffff; // e_phnum of a core with more segments: the count is in sh_info
constexpr u32 NT_PRSTATUS = 1, NT_PRFPREG = 2, NT_PRPSINFO = 3, NT_AUXV = 6;
constexpr u32 NT_SIGINFO = 0x53494749, NT_FILE = 0x46494c45;
constexpr unsigned ELF_NGREG = 48;
constexpr unsigned ELF_NFPREG = 33;


struct elf_timeval32 {
    be32 tv_sec, tv_usec;
};

// The status of one thread.
struct elf_prstatus {
    // Multi-byte fields are stored big-endian and can be written out as they lie. Readers of core
    // files expect fixed offsets, which the assertion below pins down.
    be32 si_signo, si_code, si_errno;
    be16 pr_cursig;
    // Brings pr_sigpend to offset 16: pr_cursig takes bytes 12 and 13 and these two fill the word.
    u8 pad[2];
    be32 pr_sigpend, pr_sighold;
    be32 pr_pid, pr_ppid, pr_pgrp, pr_sid;
    elf_timeval32 pr_utime, pr_stime, pr_cutime, pr_cstime;
    be32 pr_reg[ELF_NGREG];
    be32 pr_fpvalid;
};
static_assert(sizeof(elf_prstatus) == 268 && offsetof(elf_prstatus, pr_cursig) == 12 &&
              offsetof(elf_prstatus, pr_pid) == 24 && offsetof(elf_prstatus, pr_utime) == 40 &&
              offsetof(elf_prstatus, pr_reg) == 72 && offsetof(elf_prstatus, pr_fpvalid) == 264);

// The process: its state, ids, name and the start of its arguments.
struct elf_prpsinfo {
    u8 pr_state;
    char pr_sname;
    u8 pr_zomb;
    s8 pr_nice;
    be32 pr_flag;
    be32 pr_uid, pr_gid;
    be32 pr_pid, pr_ppid, pr_pgrp, pr_sid;
    char pr_fname[16];
    char pr_psargs[80];
};
static_assert(sizeof(elf_prpsinfo) == 128 && offsetof(elf_prpsinfo, pr_flag) == 4 &&
              offsetof(elf_prpsinfo, pr_pid) == 16 && offsetof(elf_prpsinfo, pr_fname) == 32 &&
              offsetof(elf_prpsinfo, pr_psargs) == 48);

struct elf_fpregset {
    be64 fpr[ELF_NFPREG];
};
static_assert(sizeof(elf_fpregset) == 264);

constexpr unsigned SIGINFO_NOTE_SIZE = 128;
constexpr unsigned SIGINFO_COPIED = 32;

// One note to write: its owner, type and descriptor.
struct memelfnote {
    const char *name;
    u32 type;
    unsigned datasz;
    void *data;
};

// A thread's notes: the status first, then its other register sets.
struct elf_thread_core_info {
    // The list owns these records but not the tasks. notes[0] points at prstatus inside the same
    // record, so a record must not be copied or moved after it is filled.
    elf_thread_core_info *next;
    task_struct *task;
    elf_prstatus prstatus;
    memelfnote notes[2];
};

struct elf_note_info {
    // size is the sum of notesize over the notes and must be final before the file header is
    // written, because the offsets after the notes depend on it. signote points into csigdata, so
    // this struct has to stay in place too.
    elf_thread_core_info *thread;
    memelfnote psinfo, signote, auxv, files;
    u8 csigdata[SIGINFO_NOTE_SIZE];
    int thread_notes;
    size_t size;
};

// Notes are padded to 4 bytes: 5 becomes 8 and 268 stays 268.
constexpr unsigned round4(unsigned v) { return (v + 3) & ~3u; }

// Stores the pointers without copying, so name and data must live until the note is written.
void fill_note(memelfnote *note, const char *name, u32 type, unsigned sz, void *data)
{
    note->name = name;
    note->type = type;
    note->datasz = sz;
    note->data = data;
}

// 1500000000 ns becomes 1 second and 500000 microseconds; fractions of a microsecond are dropped.
elf_timeval32 ns_to_timeval32(u64 ns)
{
    u32 rem;
    u64 sec = div_u64_rem(ns, 1000000000u, &rem);
    return {cpu_to_be32(u32(sec)), cpu_to_be32(rem / 1000)};
}

// Fills the fields apart from the registers and pr_fpvalid, which fill_thread_core_info adds. The
// pending set is the thread's own, and the children's times come from the shared signal record, so
// they are the same in each thread's status.
void fill_prstatus(elf_prstatus *prs, task_struct *p, long signr)
{
    prs->si_signo = cpu_to_be32(u32(signr));
    prs->pr_cursig = cpu_to_be16(u16(signr));
    prs->pr_sigpend = cpu_to_be32(u32(p->pending.signal));
    prs->pr_sighold = cpu_to_be32(u32(p->blocked));
    // real_parent may change while it is looked at; the read lock keeps the parent's task valid
    // until its id has been taken.
    rcu_read_lock();
    prs->pr_ppid = cpu_to_be32(u32(__task_pid_nr_ns(rcu_dereference(p->real_parent), PIDKIND_TGID, nullptr)));
    rcu_read_unlock();
    prs->pr_pid = cpu_to_be32(u32(__task_pid_nr_ns(p, PIDKIND_PID, nullptr)));
    prs->pr_pgrp = cpu_to_be32(u32(__task_pid_nr_ns(p, PIDKIND_PGID, nullptr)));
    prs->pr_sid = cpu_to_be32(u32(__task_pid_nr_ns(p, PIDKIND_SID, nullptr)));
    u64 ut, st;
    // The leader carries the group's totals; the other threads their own.
    if (thread_group_leader(p))
        thread_group_cputime_adjusted(p, &ut, &st);
    else
        task_cputime_adjusted(p, &ut, &st);
    prs->pr_utime = ns_to_timeval32(ut);
    prs->pr_stime = ns_to_timeval32(st);
    prs->pr_cutime = ns_to_timeval32(p->signal->cutime);
    prs->pr_cstime = ns_to_timeval32(p->signal->cstime);
}

// The arguments are read from user memory and can fail with -EFAULT, after which fill_note_info
// clears the record and writes it empty. A reversed argument range counts as empty, and at most 79
// bytes are taken to leave room for the NUL.
int fill_psinfo(elf_prpsinfo *psinfo, task_struct *p, mm_struct *mm)
{
    memset(psinfo, 0, sizeof(*psinfo));
    unsigned long len = mm->arg_end - mm->arg_start;
    if (mm->arg_end < mm->arg_start)
        len = 0;
    if (len >= sizeof(psinfo->pr_psargs))
        len = sizeof(psinfo->pr_psargs) - 1;
    if (copy_from_user(psinfo->pr_psargs, reinterpret_cast<const void *>(mm->arg_start), len))
        return -EFAULT;
    // The strings are separated by NULs, which would end the text after the first argument. The 6
    // bytes of "ls" and "-l" become "ls -l " with a trailing space.
    for (unsigned long i = 0; i < len; i++)
        if (psinfo->pr_psargs[i] == 0)
            psinfo->pr_psargs[i] = ' ';
    psinfo->pr_psargs[len] = 0;
    rcu_read_lock();
    psinfo->pr_ppid = cpu_to_be32(u32(__task_pid_nr_ns(rcu_dereference(p->real_parent), PIDKIND_TGID, nullptr)));
    rcu_read_unlock();
    psinfo->pr_pid = cpu_to_be32(u32(__task_pid_nr_ns(p, PIDKIND_PID, nullptr)));
    psinfo->pr_pgrp = cpu_to_be32(u32(__task_pid_nr_ns(p, PIDKIND_PGID, nullptr)));
    psinfo->pr_sid = cpu_to_be32(u32(__task_pid_nr_ns(p, PIDKIND_SID, nullptr)));
    u32 state = READ_ONCE(p->state) | p->exit_state;
    // The lowest set bit picks the letter: a state of 0 gives index 0 and R, a state of 4 has its
    // lowest bit at 2, giving index 3 and T. An index above 5 has no letter and shows a dot.
    unsigned i = state ? unsigned(__builtin_ctz(state)) + 1 : 0;
    psinfo->pr_state = u8(i);
    psinfo->pr_sname = i > 5 ? '.' : "RSDTZW"[i];
    psinfo->pr_zomb = psinfo->pr_sname == 'Z';
    psinfo->pr_nice = s8(task_nice(p));
    psinfo->pr_flag = cpu_to_be32(p->flags);
    rcu_read_lock();
    const cred *c = rcu_dereference(p->real_cred);
    psinfo->pr_uid = cpu_to_be32(from_kuid_munged(c->user_ns, c->uid));
    psinfo->pr_gid = cpu_to_be32(from_kgid_munged(c->user_ns, c->gid));
    rcu_read_unlock();
    memcpy(psinfo->pr_fname, p->comm, sizeof(psinfo->pr_fname));
    return 0;
}

// The signal information as user space sees it: its first words, the rest zero.
void fill_siginfo_note(memelfnote *note, u8 *csigdata, const kernel_siginfo *siginfo)
{
    memset(csigdata, 0, SIGINFO_NOTE_SIZE);
    u32 words[SIGINFO_COPIED / 4];
    static_assert(sizeof(kernel_siginfo) >= SIGINFO_COPIED);
    memcpy(words, siginfo, SIGINFO_COPIED);
    // The kernel record and the user one agree word for word; the note is big-endian.
    for (unsigned i = 0; i < SIGINFO_COPIED / 4; i++) {
        be32 w = cpu_to_be32(words[i]);
        memcpy(csigdata + 4 * i, &w, 4);
    }
    fill_note(note, "CORE", NT_SIGINFO, SIGINFO_NOTE_SIZE, csigdata);
}

void fill_auxv_note(memelfnote *note, mm_struct *mm)
{
    // Steps over pairs until an id of 0 and then counts that pair as well. A terminator at word 52
    // makes 54 words and a note of 216 bytes. The bound keeps the walk inside the array if no
    // terminator is found.
    unsigned i = 0;
    while (i + 1 < AT_VECTOR_SIZE && mm->saved_auxv[i] != 0)
        i += 2;
    unsigned words = i + 2 <= AT_VECTOR_SIZE ? i + 2 : AT_VECTOR_SIZE;
    // Converted in place order-wise when the note is written.
    fill_note(note, "CORE", NT_AUXV, words * 4, mm->saved_auxv);
}

// The mapped files: count, page size, one {start, end, page offset} triple per file area, then
// the NUL-terminated paths.  0, or a negative error (the note is then left out).
int fill_files_note(memelfnote *note, dump_params *cprm)
{
    unsigned count = 0;
    for (int i = 0; i < cprm->vma_count; i++)
        if (cprm->vma_meta[i].file)
            count++;
    // Room for the header words and the triples: the number of areas is an upper bound.
    unsigned long estimate = 64ul * unsigned(cprm->vma_count);
    if (estimate >= READ_ONCE(core_file_note_size_limit)) {
        pr_warn_once("coredump Note size too large: %lu (does kernel.core_file_note_size_limit sysctl need "
                     "adjustment?\n", estimate);
        return -EINVAL;
    }
    unsigned long size = PAGE_ALIGN(estimate ? estimate : 64);
    for (;;) {
        auto *data = static_cast<u8 *>(kvmalloc(size, GFP_KERNEL));
        if (!data)
            return -ENOMEM;
        // The names start after two header words and room for three words per counted file: with 3
        // files at byte 44. The triples are filled in front while the names grow behind them.
        const unsigned long names_ofs = (2 + 3ul * count) * 4;
        u8 *name_base = data + names_ofs;
        u8 *name_curpos = name_base;
        unsigned long remaining = size > names_ofs ? size - names_ofs : 0;
        be32 *start_end_ofs = reinterpret_cast<be32 *>(data) + 2;
        unsigned n = 0;
        bool retry = false;
        for (int i = 0; i < cprm->vma_count && remaining; i++) {
            const core_vma_metadata *m = &cprm->vma_meta[i];
            if (!m->file)
                continue;
            char *filename = file_path(m->file, reinterpret_cast<char *>(name_curpos), int(remaining));
            if (IS_ERR(filename)) {
                // Too little room for a name means starting over with a larger buffer. Other
                // errors skip this file alone, and n then ends up below count.
                if (PTR_ERR(filename) == -ENAMETOOLONG) {
                    retry = true;
                    break;
                }
                continue;
            }
            // file_path builds at the end of the room: move the name down.
            size_t len = strlen(filename) + 1;
            memmove(name_curpos, filename, len);
            name_curpos += len;
            remaining -= len;
            start_end_ofs[3 * n] = cpu_to_be32(u32(m->start));
            start_end_ofs[3 * n + 1] = cpu_to_be32(u32(m->end));
            start_end_ofs[3 * n + 2] = cpu_to_be32(u32(m->pgoff));
            n++;
        }
        // Running out of room exactly at the end of a name stops the loop without an error from
        // file_path, so it is detected here. The buffer grows by a quarter, as from 4096 to 5120,
        // until the names fit or the limit is reached.
        if (retry || (remaining == 0 && n < count)) {
            kvfree(data);
            size = size * 5 / 4;
            if (size >= READ_ONCE(core_file_note_size_limit))
                return -EINVAL;
            continue;
        }
        reinterpret_cast<be32 *>(data)[0] = cpu_to_be32(n);
        reinterpret_cast<be32 *>(data)[1] = cpu_to_be32(u32(PAGE_SIZE));
        // Files whose path could not be built leave unused triples: close the gap.
        unsigned shift = (count - n) * 3 * 4;
        if (shift)
            memmove(name_base - shift, name_base, size_t(name_curpos - name_base));
        // With 3 files counted and 2 written, the names move down 12 bytes and the note is 12
        // bytes shorter. The header holds n, not count, so a reader finds the names right after
        // the triples.
        unsigned long sz = (unsigned long)(name_curpos - data) - shift;
        fill_note(note, "CORE", NT_FILE, unsigned(sz), data);
        return 0;
    }
}

// Must give exactly the number of bytes that writenote emits, padding included. A status note
// takes 12 for the header, 8 for "CORE" with its NUL and 268 for the data, together 288.
size_t notesize(const memelfnote *en)
{
    return sizeof(elf32_note) + round4(unsigned(strlen(en->name)) + 1) + round4(en->datasz);
}

bool writenote(const memelfnote *men, dump_params *cprm)
{
    elf32_note en;
    en.n_namesz = cpu_to_be32(u32(strlen(men->name)) + 1);
    en.n_descsz = cpu_to_be32(men->datasz);
    en.n_type = cpu_to_be32(men->type);
    // The padding follows the position in the file, not the note's length. It agrees with notesize
    // because the notes begin at a multiple of 4.
    return dump_emit(cprm, &en, sizeof(en)) && dump_emit(cprm, men->name, int(strlen(men->name)) + 1) &&
           dump_align(cprm, 4) && dump_emit(cprm, men->data, int(men->datasz)) && dump_align(cprm, 4);
}

// The register sets of one thread: the general set into the status, the others as notes.
bool fill_thread_core_info(elf_thread_core_info *t, const user_regset_view *view, long signr, elf_note_info *info)
{
    fill_prstatus(&t->prstatus, t->task, signr);
    u32 regs[ELF_NGREG] = {};
    // Set 0 is the general registers, which fill_note_info has checked by its note type. The array
    // starts out zero, so registers that are not supplied read as 0.
    regset_get(t->task, &view->regsets[0], sizeof(regs), regs);
    for (unsigned i = 0; i < ELF_NGREG; i++)
        t->prstatus.pr_reg[i] = cpu_to_be32(regs[i]);
    fill_note(&t->notes[0], "CORE", NT_PRSTATUS, sizeof(t->prstatus), &t->prstatus);
    info->size += notesize(&t->notes[0]);
    // Bounded by the notes array as well as by the view: with two slots, set 1 is the last one
    // stored. A set that is skipped leaves data null from the zeroed allocation, and writing
    // passes over it.
    for (unsigned i = 1; i < view->n && i < ARRAY_SIZE(t->notes); i++) {
        const user_regset *regset = &view->regsets[i];
        if (!regset->core_note_type)
            continue;
        unsigned size = regset->n * regset->size;
        void *data = nullptr;
        int ret = regset_get_alloc(t->task, regset, size, &data);
        if (ret < 0)
            continue;
        if (regset->core_note_type == NT_PRFPREG) {
            // The registers in the file's byte order.
            auto *words = static_cast<u64 *>(data);
            for (unsigned k = 0; k < size / 8; k++) {
                be64 w = cpu_to_be64(words[k]);
                memcpy(&words[k], &w, 8);
            }
            // The status note was prepared above, but it refers to prstatus and does not copy it,
            // so this late change still reaches the file.
            t->prstatus.pr_fpvalid = cpu_to_be32(1);
        }
        fill_note(&t->notes[i], regset->core_note_type == NT_PRFPREG ? "CORE" : "VOREL", regset->core_note_type,
                  size, data);
        info->size += notesize(&t->notes[i]);
    }
    return true;
}

// Also works on a partly filled record, since unset pointers are null. notes[0] is left out
// because its data is part of t; the signal and auxiliary vector notes point into info and the mm,
// and are not freed either.
void free_note_info(elf_note_info *info)
{
    elf_thread_core_info *threads = info->thread;
    while (threads) {
        elf_thread_core_info *t = threads;
        threads = t->next;
        for (unsigned i = 1; i < ARRAY_SIZE(t->notes); i++)
            kfree(t->notes[i].data);
        kfree(t);
    }
    kfree(info->psinfo.data);
    kvfree(info->files.data);
}

bool fill_note_info(elf_note_info *info, dump_params *cprm)
{
    task_struct *dump_task = current;
    const user_regset_view *view = task_user_regset_view(dump_task);
    if (WARN_ON_ONCE(view->n < 1 || view->regsets[0].core_note_type != NT_PRSTATUS))
        return false;
    info->thread_notes = 0;
    for (unsigned i = 0; i < view->n; i++)
        if (view->regsets[i].core_note_type)
            info->thread_notes++;
    auto *psinfo = static_cast<elf_prpsinfo *>(kmalloc(sizeof(elf_prpsinfo), GFP_KERNEL));
    if (!psinfo)
        return false;
    // Attached to info before it is filled, so that free_note_info releases it if a later step
    // fails.
    fill_note(&info->psinfo, "CORE", NT_PRPSINFO, sizeof(*psinfo), psinfo);
    // The dumper first, then the stopped threads in the order of the list (the last to report
    // comes first).
    elf_thread_core_info **tail = &info->thread;
    auto add_thread = [&](task_struct *task) {
        auto *t = static_cast<elf_thread_core_info *>(kzalloc(sizeof(elf_thread_core_info), GFP_KERNEL));
        if (!t)
            return false;
        t->task = task;
        *tail = t;
        tail = &t->next;
        return true;
    };
    if (!add_thread(dump_task))
        return false;
    if (core_state *cs = dump_task->signal->core_state)
        for (core_thread *ct = cs->dumper.next; ct; ct = ct->next)
            if (!add_thread(ct->task))
                return false;
    for (elf_thread_core_info *t = info->thread; t; t = t->next)
        if (!fill_thread_core_info(t, view, cprm->siginfo->si_signo, info))
            return false;
    // The ids and name come from the group leader, the arguments from the dumper's mm. Failure
    // here costs the contents of this note but not the dump; its size is counted either way.
    if (fill_psinfo(psinfo, dump_task->group_leader, dump_task->mm))
        memset(psinfo, 0, sizeof(*psinfo));
    info->size += notesize(&info->psinfo);
    fill_siginfo_note(&info->signote, info->csigdata, cprm->siginfo);
    info->size += notesize(&info->signote);
    fill_auxv_note(&info->auxv, dump_task->mm);
    info->size += notesize(&info->auxv);
    if (fill_files_note(&info->files, cprm) == 0)
        info->size += notesize(&info->files);
    return true;
}

// The notes in their order: the dumper's status, the process notes, the dumper's other sets,
// then each other thread's status and sets.
bool write_note_info(elf_note_info *info, dump_params *cprm)
{
    bool first = true;
    for (elf_thread_core_info *t = info->thread; t; t = t->next, first = false) {
        if (!writenote(&t->notes[0], cprm))
            return false;
        if (first) {
            if (!writenote(&info->psinfo, cprm) || !writenote(&info->signote, cprm))
                return false;
            // The saved vector in the file's byte order.
            u32 words[AT_VECTOR_SIZE];
            // The words are converted into a local copy, leaving the vector in the mm in host
            // order. src advances by unsigned long while the note counts 4-byte words, so the two
            // sizes have to agree.
            const auto *src = static_cast<const unsigned long *>(info->auxv.data);
            for (unsigned i = 0; i < info->auxv.datasz / 4; i++) {
                be32 w = cpu_to_be32(u32(src[i]));
                memcpy(&words[i], &w, 4);
            }
            memelfnote auxv = info->auxv;
            auxv.data = words;
            if (!writenote(&auxv, cprm))
                return false;
            if (info->files.data && !writenote(&info->files, cprm))
                return false;
        }
        for (unsigned i = 1; i < ARRAY_SIZE(t->notes); i++)
            if (t->notes[i].data && !writenote(&t->notes[i], cprm))
                return false;
    }
    return true;
}

} // namespace

// Writes the file front to back: header, one program header for the notes and one per area, the
// notes, padding to a page, the areas' contents, and last the section header if one is needed.
// Offsets are computed beforehand, so each part must come out at exactly the size assumed for it.
// Returns 0 if the notes could not be gathered, and 1 once writing has been attempted.
int elf_core_dump(dump_params *cprm)
{
    const int segs = cprm->vma_count + 1; // the note segment and one per area
    // With too many segments for e_phnum, a section header holds the count.
    const bool extnum = segs >= int(PN_XNUM);
    const u16 e_phnum = extnum ? u16(PN_XNUM) : u16(segs);
    elf_note_info info = {};
    int has_dumped = 0;
    if (!fill_note_info(&info, cprm)) {
        free_note_info(&info);
        return 0;
    }
    has_dumped = 1;
    {
        const u32 phoff = sizeof(elf32_hdr);
        const unsigned long notes_ofs = phoff + sizeof(elf32_phdr) * unsigned(segs);
        // For three segments the notes start at 52 + 3 * 32 = 148. Rounding the end of the notes
        // up to a page makes the areas' file offsets match the page alignment announced in
        // p_align.
        const unsigned long data_ofs = PAGE_ALIGN(notes_ofs + info.size);
        const unsigned long e_shoff = data_ofs + cprm->vma_data_size;

        elf32_hdr elf = {};
        memcpy(elf.e_ident, "\x7f" "ELF\x01\x02\x01", 7);
        elf.e_type = cpu_to_be16(ET_CORE);
        elf.e_machine = cpu_to_be16(u16(task_user_regset_view(current)->e_machine));
        elf.e_version = cpu_to_be32(1);
        elf.e_phoff = cpu_to_be32(phoff);
        elf.e_ehsize = cpu_to_be16(sizeof(elf32_hdr));
        elf.e_phentsize = cpu_to_be16(sizeof(elf32_phdr));
        elf.e_phnum = cpu_to_be16(e_phnum);
        if (extnum) {
            elf.e_shoff = cpu_to_be32(u32(e_shoff));
            elf.e_shentsize = cpu_to_be16(sizeof(elf32_shdr));
            elf.e_shnum = cpu_to_be16(1);
        }
        if (!dump_emit(cprm, &elf, sizeof(elf)))
            goto end;
        elf32_phdr note = {};
        note.p_type = cpu_to_be32(PT_NOTE);
        note.p_offset = cpu_to_be32(u32(notes_ofs));
        note.p_filesz = cpu_to_be32(u32(info.size));
        note.p_align = cpu_to_be32(4);
        if (!dump_emit(cprm, &note, sizeof(note)))
            goto end;
        // Runs along with the areas' dumped sizes, in the same order in which their contents are
        // written below. An area with nothing dumped still has a header: its p_filesz is 0 and its
        // p_memsz shows the full extent.
        unsigned long offset = data_ofs;
        for (int i = 0; i < cprm->vma_count; i++) {
            const core_vma_metadata *m = &cprm->vma_meta[i];
            elf32_phdr ph = {};
            ph.p_type = cpu_to_be32(PT_LOAD);
            ph.p_offset = cpu_to_be32(u32(offset));
            ph.p_vaddr = cpu_to_be32(u32(m->start));
            ph.p_filesz = cpu_to_be32(u32(m->dump_size));
            ph.p_memsz = cpu_to_be32(u32(m->end - m->start));
            offset += m->dump_size;
            u32 flags = (m->flags & VM_READ ? PF_R : 0) | (m->flags & VM_WRITE ? PF_W : 0) |
                        (m->flags & VM_EXEC ? PF_X : 0);
            ph.p_flags = cpu_to_be32(flags);
            ph.p_align = cpu_to_be32(u32(ELF_MIN_ALIGN));
            if (!dump_emit(cprm, &ph, sizeof(ph)))
                goto end;
        }
        if (!write_note_info(&info, cprm))
            goto end;
        // Fills the gap between the last note and the page boundary, where the first area's
        // p_offset points.
        dump_skip_to(cprm, data_ofs);
        for (int i = 0; i < cprm->vma_count; i++) {
            const core_vma_metadata *m = &cprm->vma_meta[i];
            if (!dump_user_range(cprm, m->start, m->dump_size))
                goto end;
        }
        if (extnum) {
            elf32_shdr shdr = {};
            shdr.sh_size = cpu_to_be32(1);
            // Lands at e_shoff, right behind the dumped areas. A reader that sees 0xffff in
            // e_phnum takes the real count from sh_info.
            shdr.sh_info = cpu_to_be32(u32(segs));
            if (!dump_emit(cprm, &shdr, sizeof(shdr)))
                goto end;
        }
    }
end:
    // Reached by success and failure alike, so the notes are freed once on either path.
    free_note_info(&info);
    return has_dumped;
}

int init_elf_binfmt()
{
    register_binfmt(&elf_format);
    return 0;
}
// After the script format's core initcall: scripts are recognised first.
core_initcall_sync(init_elf_binfmt);

} // namespace vorel
