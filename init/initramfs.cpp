// The unpacker of the initial root file system.  An input buffer holds cpio "newc" archives
// ("070701", or "070702" with a data checksum), plain or compressed, joined with zero padding;
// the parser is a state machine fed with byte runs, straight from the buffer or from a
// decompressor's output, so that an entry may straddle any number of runs.  Each entry becomes
// a file, directory, link or node of the calling task's root through the boot-time file
// operations; directory times are set once everything exists, and repeated inode numbers become
// hard links.  The built-in archive is unpacked first, then the boot loader's RAM disk, on an
// asynchronous worker.
#include <asm/layout.h>
#include <vorel/async.h>
#include <vorel/decompress.h>
#include <vorel/hexdump.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/kernel.h>
#include <vorel/init_syscalls.h>
#include <vorel/initramfs.h>
#include <vorel/kstrtox.h>
#include <vorel/list.h>
#include <vorel/memblock.h>
#include <vorel/mmzone.h>
#include <vorel/namei.h>
#include <vorel/of_fdt.h>
#include <vorel/panic.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/stat.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>
#include <vorel/task_work.h>
#include <vorel/time64.h>
#include <vorel/umh.h>
#include <vorel/vmstat.h>
#include <uapi/vorel/fcntl.h>

namespace vorel {

// Turns a memory image into files by running small state handlers over shared static variables.
// unpack_to_rootfs gives plain bytes to write_buffer, or starts a decompressor whose output
// reaches write_buffer through flush_buffer; write_buffer then calls the handler of the current
// state until one asks to stop. Handlers take input through eat, which keeps the read pointer, the
// offset and the remaining count in step. Failures go to error, and the loops end once a message
// is set. As the state is static, two unpackings must not overlap; do_populate_rootfs runs its two
// in sequence.
constexpr int O_LARGEFILE_FLAG = 0x10000;
// Six characters of magic and 13 fields of 8 characters: 6 + 104 = 110.
constexpr unsigned CPIO_HDRLEN = 110;

// The name field's length with its padding: header and name together end on 4 bytes.
constexpr unsigned long N_ALIGN(unsigned long len) { return ((len + 1) & ~3ul) + 2; }

// ---- Parser state (one unpack_to_rootfs call at a time) ------------------------------------------

static constinit const char *message = nullptr;

// Keeps the first message and drops later ones. Just the pointer is stored, and unpack_to_rootfs
// returns it, so the text must outlive the unpacking.
static void error(const char *x)
{
    if (!message)
        message = x;
}

[[noreturn]] static void panic_show_mem(const char *text)
{
    __show_mem(0, nullptr, MAX_NR_ZONES - 1);
    panic("%s", text);
}

static constinit char *victim = nullptr;
static constinit unsigned long byte_count = 0;
// Despite its name, this_header is the offset of the next unread byte, moved on by eat;
// next_header is the 4-byte aligned offset where the current entry ends. Inside a compressed
// stream both count unpacked bytes.
static constinit loff_t this_header = 0, next_header = 0;
// Where the current entry's body ends (the padding after it excluded).
static constinit loff_t body_end = 0;

// The order must match the actions table, which is indexed by these values.
enum parse_state { Start, Collect, GotHeader, SkipIt, GotName, CopyFile, GotSymlink, Reset };
// next_state is where Collect and SkipIt go once they are done.
static constinit parse_state state = Start, next_state = Start;

static constinit char *collected = nullptr;
static constinit long remains = 0;
static constinit char *collect = nullptr;

static constinit unsigned long ino, major, minor, nlink;
static constinit u16 mode;
static constinit unsigned long body_len, name_len;
static constinit u32 uid, gid;
static constinit unsigned rdev;
static constinit u32 hdr_csum;
static constinit time64_t mtime;
static constinit bool csum_present;
static constinit u32 io_csum;

// Not null just while a regular file's body is being copied; unpack_to_rootfs closes a file left
// over by a cut-off archive.
static constinit struct file *wfile = nullptr;
static constinit loff_t wfile_pos = 0;

static constinit char *header_buf = nullptr, *symlink_buf = nullptr, *name_buf = nullptr;

// n must not exceed byte_count, which is unsigned and would wrap.
static void eat(unsigned long n)
{
    victim += n;
    this_header += loff_t(n);
    byte_count -= n;
}

// ---- Hard links ----------------------------------------------------------------------------------

struct link_hash {
    unsigned long ino, minor, major;
    u16 mode;
    link_hash *next;
    char name[N_ALIGN(PATH_MAX)];
};
static constinit link_hash *head[32];
static constinit bool hash_used = false;

// Device 8:1 with inode 100 gives 100 + 1 + 64 = 165; adding 165 >> 5 = 5 makes 170, and 170 & 31
// selects bucket 10.
static unsigned hash(unsigned long maj, unsigned long min, unsigned long i)
{
    unsigned long tmp = i + min + (maj << 3);
    tmp += tmp >> 5;
    return unsigned(tmp & 31);
}

// The first name of the file with this key, or null after recording name as that first name.
static const char *find_link(unsigned long maj, unsigned long min, unsigned long i, u16 m, const char *name)
{
    link_hash **p;
    // p points at the link and not at the entry, so after a fruitless walk it is the null slot, in
    // head or in the last entry, where the new record is hung.
    for (p = head + hash(maj, min, i); *p; p = &(*p)->next) {
        if ((*p)->ino != i || (*p)->minor != min || (*p)->major != maj)
            continue;
        if (((*p)->mode ^ m) & S_IFMT)
            continue;
        return (*p)->name;
    }
    auto *q = static_cast<link_hash *>(kmalloc(sizeof(link_hash), GFP_KERNEL));
    if (!q)
        panic_show_mem("can't allocate link hash entry");
    q->major = maj;
    q->minor = min;
    q->ino = i;
    q->mode = m;
    strscpy(q->name, name, sizeof(q->name));
    q->next = nullptr;
    *p = q;
    hash_used = true;
    return nullptr;
}

// Runs at a trailer as well as at the end of the unpacking: inode numbers have a meaning within
// one archive, and the next one may use them again.
static void free_hash()
{
    if (!hash_used)
        return;
    for (link_hash *&h : head) {
        while (h) {
            link_hash *q = h;
            h = q->next;
            kfree(q);
        }
    }
    hash_used = false;
}

// ---- Times ---------------------------------------------------------------------------------------

static void do_utime(const char *filename, time64_t t)
{
    timespec64 ts[2] = {{t, 0}, {t, 0}};
    init_utimes(filename, ts);
}

static void do_utime_path(const path *p, time64_t t)
{
    timespec64 ts[2] = {{t, 0}, {t, 0}};
    vfs_utimes(p, ts);
}

struct dir_entry {
    list_head list;
    time64_t mtime;
    char name[];
};
static constinit LIST_HEAD(dir_list);

static void dir_add(const char *name, time64_t t)
{
    size_t nlen = strlen(name) + 1;
    auto *de = static_cast<dir_entry *>(kmalloc(sizeof(dir_entry) + nlen, GFP_KERNEL));
    if (!de)
        panic_show_mem("can't allocate dir_entry buffer");
    INIT_LIST_HEAD(&de->list);
    memcpy(de->name, name, nlen);
    de->mtime = t;
    // Adding at the front makes dir_utime handle later directories first. The times wait because
    // creating an entry changes the time of the directory it is put in.
    list_add(&de->list, &dir_list);
}

static void dir_utime()
{
    while (!list_empty(&dir_list)) {
        dir_entry *de = list_first_entry(&dir_list, &dir_entry::list);
        list_del(&de->list);
        do_utime(de->name, de->mtime);
        kfree(de);
    }
}

// ---- Header --------------------------------------------------------------------------------------

// One 8-character field: a leading 0x is skipped, and the number ends at the first character
// that is no hexadecimal digit.
static unsigned long parse_field(const char *s)
{
    unsigned i = 0;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        i = 2;
    unsigned long v = 0;
    for (; i < 8; i++) {
        int d = hex_to_bin(s[i]);
        if (d < 0)
            break;
        // The field 000081A4 becomes 0x81a4, a regular file with permissions 0644.
        v = v << 4 | unsigned(d);
    }
    return v;
}

// Field i starts at 6 + 8 * i, so the name length, field 11, is at 94 and the checksum at 102. The
// fields have no terminator; parse_field stops after 8 characters.
static void parse_header(const char *s)
{
    unsigned long parsed[12];
    for (unsigned i = 0; i < 12; i++)
        parsed[i] = parse_field(s + 6 + i * 8);
    ino = parsed[0];
    mode = u16(parsed[1]);
    uid = u32(parsed[2]);
    gid = u32(parsed[3]);
    nlink = parsed[4];
    mtime = time64_t(u32(parsed[5]));
    body_len = parsed[6];
    major = parsed[7];
    minor = parsed[8];
    rdev = new_encode_dev(MKDEV(unsigned(parsed[9]), unsigned(parsed[10])));
    name_len = parsed[11];
    hdr_csum = u32(parse_field(s + 6 + 12 * 8));
}

// ---- The state machine ---------------------------------------------------------------------------

static void read_into(char *buf, unsigned long size, parse_state next)
{
    // With enough bytes at hand nothing is copied, and the next handler reads the input in place.
    // Otherwise do_collect fills buf over as many runs as it takes, so buf must hold size bytes.
    if (byte_count >= size) {
        collected = victim;
        eat(size);
        state = next;
    } else {
        collect = collected = buf;
        remains = long(size);
        next_state = next;
        state = Collect;
    }
}

static int do_start()
{
    read_into(header_buf, CPIO_HDRLEN, GotHeader);
    return 0;
}

static int do_collect()
{
    unsigned long n = min(static_cast<unsigned long>(remains), byte_count);
    memcpy(collect, victim, n);
    eat(n);
    collect += n;
    // Returning 1 stops write_buffer until the next run; the state stays Collect, and the copy
    // resumes where it left off.
    if ((remains -= long(n)) != 0)
        return 1;
    state = next_state;
    return 0;
}

static int do_header()
{
    if (!memcmp(collected, "070701", 6)) {
        csum_present = false;
    } else if (!memcmp(collected, "070702", 6)) {
        csum_present = true;
    } else {
        if (!memcmp(collected, "070707", 6))
            error("incorrect cpio method used: use -H newc option");
        else
            error("no cpio magic");
        return 1;
    }
    parse_header(collected);
    // eat has already passed the header, so this_header is where the name starts. With a header at
    // 0, a name length of 5 and a body of 7 bytes this gives 110 + 6 + 7 = 123, and the next
    // header is at 124.
    body_end = this_header + loff_t(N_ALIGN(name_len)) + loff_t(body_len);
    next_header = (body_end + 3) & ~loff_t(3);
    // Skipping is the default that the cases below override. An entry with no name, or with a name
    // or link target over PATH_MAX, is passed over without an error, which also keeps it from
    // overrunning the buffers.
    state = SkipIt;
    next_state = Reset;
    if (name_len == 0 || name_len > PATH_MAX)
        return 0;
    if (S_ISLNK(mode)) {
        if (body_len > PATH_MAX)
            return 0;
        // Name and target are copied even if the run holds them whole, because do_symlink writes a
        // terminator behind the target, which in the input would hit the next entry.
        collect = collected = symlink_buf;
        remains = long(N_ALIGN(name_len) + body_len);
        next_state = GotSymlink;
        state = Collect;
        return 0;
    }
    if (S_ISREG(mode) || !body_len)
        read_into(name_buf, N_ALIGN(name_len), GotName);
    return 0;
}

static int do_skip()
{
    // The goal is an offset and not a count, so it holds wherever in the entry the skip begins and
    // over however many runs it goes.
    if (this_header + loff_t(byte_count) < next_header) {
        eat(byte_count);
        return 1;
    }
    eat(static_cast<unsigned long>(next_header - this_header));
    state = next_state;
    return 0;
}

static int do_reset()
{
    while (byte_count && *victim == '\0')
        eat(1);
    if (byte_count && (this_header & 3))
        error("broken padding");
    // This stops write_buffer in both cases: at a nonzero byte its caller decides what comes next,
    // and at the end of the run more input is needed.
    return 1;
}

// Removes what stands at the name when its type differs from fmode's (0: always).
static void clean_path(const char *p, u16 fmode)
{
    stat_attrs st;
    // The link itself is looked at, not its target. A directory standing where a directory is
    // wanted stays, with its contents.
    if (!init_stat(p, &st, AT_SYMLINK_NOFOLLOW) && ((st.mode ^ fmode) & S_IFMT)) {
        if (S_ISDIR(st.mode))
            init_rmdir(p);
        else
            init_unlink(p);
    }
}

// 1 when the entry became a hard link to an earlier name, -1 when that link failed, 0 when
// the entry is to be made as itself.
static int maybe_link()
{
    if (nlink >= 2) {
        const char *old = find_link(major, minor, ino, mode, collected);
        if (old) {
            clean_path(collected, 0);
            return init_link(old, collected) < 0 ? -1 : 1;
        }
    }
    return 0;
}

// Goes on after short writes and retries interrupted ones. Returns the bytes written, fewer than
// count after a later error, or the error itself when nothing was written; do_copy compares with
// the full length to catch both.
static ssize_t xwrite(struct file *f, const char *p, size_t count, loff_t *pos)
{
    ssize_t out = 0;
    while (count) {
        ssize_t rv = kernel_write(f, p, count, pos);
        if (rv < 0) {
            if (rv == -EINTR || rv == -EAGAIN)
                continue;
            return out ? out : rv;
        }
        if (rv == 0)
            break;
        if (csum_present)
            for (ssize_t i = 0; i < rv; i++)
                io_csum += u8(p[i]);
        p += rv;
        out += rv;
        count -= size_t(rv);
    }
    return out;
}

static int do_name()
{
    state = SkipIt;
    next_state = Reset;
    if (collected[name_len - 1] != '\0') {
        pr_err("initramfs name without nulterm: %.*s\n", int(name_len), collected);
        error("malformed archive");
        return 1;
    }
    if (!strcmp(collected, "TRAILER!!!")) {
        free_hash();
        return 0;
    }
    clean_path(collected, mode);
    if (S_ISREG(mode)) {
        int ml = maybe_link();
        // The body may come with a later one of a file's names. A linked file is therefore opened
        // too, but without O_TRUNC, so that an entry with no body leaves the contents an earlier
        // name brought.
        if (ml >= 0) {
            int openflags = O_WRONLY | O_CREAT | O_LARGEFILE_FLAG;
            if (ml != 1)
                openflags |= O_TRUNC;
            struct file *f = filp_open(collected, openflags, mode);
            if (IS_ERR(f))
                return 0;
            wfile = f;
            wfile_pos = 0;
            io_csum = 0;
            // The owner goes first, since changing it can clear the set-id bits that the mode then
            // sets again.
            vfs_fchown(wfile, uid, gid);
            vfs_fchmod(wfile, mode);
            // The size is set ahead of the data; a body that turns out shorter is cut back at the
            // end of unpack_to_rootfs.
            if (body_len)
                vfs_truncate(&wfile->f_path, loff_t(body_len));
            state = CopyFile;
        }
    } else if (S_ISDIR(mode)) {
        init_mkdir(collected, mode);
        init_chown(collected, uid, gid, 0);
        init_chmod(collected, mode);
        dir_add(collected, mtime);
    } else if (S_ISBLK(mode) || S_ISCHR(mode) || (mode & S_IFMT) == S_IFIFO || (mode & S_IFMT) == S_IFSOCK) {
        if (maybe_link() == 0) {
            init_mknod(collected, mode, rdev);
            init_chown(collected, uid, gid, 0);
            init_chmod(collected, mode);
            do_utime(collected, mtime);
        }
    }
    return 0;
}

static void close_wfile()
{
    fput(wfile);
    wfile = nullptr;
}

static int do_copy()
{
    // The rest of the body is in this run. An empty body takes this branch too, so that the file
    // is closed.
    if (byte_count >= body_len) {
        if (xwrite(wfile, victim, body_len, &wfile_pos) != ssize_t(body_len))
            error("write error");
        // This comes after the last write, which would set the time anew.
        do_utime_path(&wfile->f_path, mtime);
        close_wfile();
        if (csum_present && io_csum != hdr_csum)
            error("bad data checksum");
        eat(body_len);
        state = SkipIt;
        return 0;
    }
    if (xwrite(wfile, victim, byte_count, &wfile_pos) != ssize_t(byte_count))
        error("write error");
    body_len -= byte_count;
    eat(byte_count);
    return 1;
}

static int do_symlink()
{
    if (collected[name_len - 1] != '\0') {
        pr_err("initramfs symlink without nulterm: %.*s\n", int(name_len), collected);
        error("malformed archive");
        return 1;
    }
    // The target has no terminator in the archive; symlink_buf has one byte to spare for it.
    collected[N_ALIGN(name_len) + body_len] = '\0';
    clean_path(collected, 0);
    init_symlink(collected + N_ALIGN(name_len), collected);
    init_chown(collected, uid, gid, AT_SYMLINK_NOFOLLOW);
    do_utime(collected, mtime);
    state = SkipIt;
    next_state = Reset;
    return 0;
}

// A handler returns 0 to let the next state run, and 1 to stop: for lack of input, after an error,
// or to let the caller decide.
static int (*const actions[])() = {
    do_start, do_collect, do_header, do_skip, do_name, do_copy, do_symlink, do_reset,
};

// Returns the bytes consumed. The state is kept between calls, so the next run can carry on in the
// middle of an entry.
static unsigned long write_buffer(char *buf, unsigned long len)
{
    byte_count = len;
    victim = buf;
    while (!actions[state]())
        ;
    return len - byte_count;
}

static long flush_buffer(void *bufv, unsigned long len)
{
    auto *buf = static_cast<char *>(bufv);
    long orig_len = long(len);
    if (message)
        return -1;
    unsigned long written;
    // Bytes are left over when do_reset met something other than padding, or after an error. The
    // character '0' starts another archive in the same stream.
    while ((written = write_buffer(buf, len)) < len && !message) {
        char c = buf[written];
        if (c == '0') {
            buf += written;
            len -= written;
            state = Start;
        } else if (c == 0) {
            buf += written;
            len -= written;
            state = Reset;
        } else {
            error("junk within compressed archive");
        }
    }
    // The whole run is reported as taken even after an error; the next call then returns -1.
    return orig_len;
}

// Whether the input ended inside an entry: in a header, name or link target being gathered, in
// a body being copied, or in a skipped entry's body (only the padding after a body may be
// missing).
static bool ended_inside_entry()
{
    switch (state) {
    case Collect:
    case CopyFile:
        return true;
    case SkipIt:
        // With a body ending at 123 and the next header at 124, input that stops at 123 is
        // accepted.
        return this_header < body_end;
    default:
        return false;
    }
}

struct unpack_buffers {
    char header[CPIO_HDRLEN];
    char symlink[PATH_MAX + N_ALIGN(PATH_MAX) + 1];
    char name[N_ALIGN(PATH_MAX)];
};
static_assert(sizeof(unpack_buffers) == 12403);

// Returns null or the first error message. What was made before the error stays, and directory
// times are set in that case too.
const char *unpack_to_rootfs(char *buf, unsigned long len)
{
    auto *bufs = static_cast<unpack_buffers *>(kmalloc(sizeof(unpack_buffers), GFP_KERNEL));
    if (!bufs)
        panic_show_mem("can't allocate buffers");
    header_buf = bufs->header;
    symlink_buf = bufs->symlink;
    name_buf = bufs->name;

    state = Start;
    this_header = 0;
    body_end = 0;
    message = nullptr;
    while (!message && len) {
        loff_t saved_offset = this_header;
        if (*buf == '0' && !(this_header & 3)) {
            state = Start;
            unsigned long written = write_buffer(buf, len);
            buf += written;
            len -= written;
            continue;
        }
        if (!*buf) {
            buf++;
            len--;
            this_header++;
            continue;
        }
        // The unpacked stream counts its own offsets from 0, because its alignment is relative to
        // its start; the position in the outer input comes back from saved_offset.
        this_header = 0;
        const char *compress_name = nullptr;
        decompress_fn decompress = decompress_method(reinterpret_cast<unsigned char *>(buf), long(len), &compress_name);
        long my_inptr = 0;
        if (decompress) {
            pr_debug("Detected %s compressed data\n", compress_name);
            int res = decompress(reinterpret_cast<unsigned char *>(buf), long(len), nullptr, flush_buffer, nullptr,
                                 &my_inptr, error);
            if (res)
                error("decompressor failed");
        } else if (compress_name) {
            pr_err("compression method %s not configured\n", compress_name);
            error("decompressor failed");
        } else {
            error("invalid magic at start of compressed archive");
        }
        // A complete archive ends in Reset; another state means the stream stopped inside an entry
        // or gave no data.
        if (state != Reset)
            error("junk at the end of compressed archive");
        // A stream always takes its magic at least: this guards the loop's progress.
        if (my_inptr <= 0 || static_cast<unsigned long>(my_inptr) > len)
            error("decompressor failed");
        if (message)
            break;
        this_header = saved_offset + my_inptr;
        buf += my_inptr;
        len -= static_cast<unsigned long>(my_inptr);
    }
    if (!message && ended_inside_entry())
        error("malformed archive");
    if (wfile) {
        // A body cut short: the file keeps what was written, not the length it was given.
        vfs_truncate(&wfile->f_path, wfile_pos);
        close_wfile();
    }
    dir_utime();
    free_hash();
    kfree(bufs);
    header_buf = symlink_buf = name_buf = nullptr;
    return message;
}

// ---- Boot parameters -----------------------------------------------------------------------------

static constinit bool retain_initrd = false;
static constinit bool initramfs_async = true;

static int retain_initrd_param(char *str)
{
    if (*str)
        return 0;
    retain_initrd = true;
    return 1;
}
__setup("retain_initrd", retain_initrd_param);

static int initramfs_async_setup(char *str)
{
    return kstrtobool(str, &initramfs_async) == 0;
}
__setup("initramfs_async=", initramfs_async_setup);

static int initramfs_options_setup(char *str)
{
    initramfs_options = str;
    return 1;
}
__setup("initramfs_options=", initramfs_options_setup);

// ---- The boot step -------------------------------------------------------------------------------

static constinit sysfs_bin_attribute bin_attr_initrd = {
    .attr = {.name = "initrd", .mode = 0440},
    .size = 0,
    .private_ = nullptr,
    .f_mapping = nullptr,
    .read = sysfs_bin_attr_simple_read,
    .write = nullptr,
    .llseek = nullptr,
    .mmap = nullptr,
};

void free_initrd_mem(unsigned long start, unsigned long end)
{
    // The boot code reserved the region's whole pages; they hold nothing else.
    unsigned long first = start & ~(PAGE_SIZE - 1), last = (end + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
    free_reserved_area(reinterpret_cast<void *>(first), reinterpret_cast<void *>(last), 0xcc, "initrd");
}

constinit ASYNC_DOMAIN(initramfs_domain);
constinit async_cookie_t initramfs_cookie = 0;

// The initial root's unpacking is scheduled by the last "fs" initcall; until then there is
// nothing to wait for.
void wait_for_initramfs()
{
    if (!initramfs_cookie) {
        printk_once(KERN_WARNING "wait_for_initramfs() called before rootfs_initcalls\n");
        return;
    }
    // Up to and including the unpacking's own call.
    async_synchronize_cookie_domain(initramfs_cookie + 1, &initramfs_domain);
}

static void do_populate_rootfs(void *, async_cookie_t)
{
    const char *err = unpack_to_rootfs(__initramfs_start, static_cast<unsigned long>(__initramfs_end - __initramfs_start));
    // A bad built-in archive is fatal, while an error in the boot loader's image is logged and
    // start-up goes on.
    if (err)
        panic_show_mem(err);
    if (initrd_start) {
        pr_info("Trying to unpack rootfs image as initramfs...\n");
        err = unpack_to_rootfs(reinterpret_cast<char *>(initrd_start), initrd_end - initrd_start);
        if (err)
            pr_emerg("Initramfs unpacking failed: %s\n", err);
        if (retain_initrd) {
            // The sysfs file reads the image where it lies, so the memory is kept in this case,
            // even if the file cannot be made.
            bin_attr_initrd.size = u32(initrd_end - initrd_start);
            bin_attr_initrd.private_ = reinterpret_cast<void *>(initrd_start);
            if (sysfs_create_bin_file(firmware_kobj, &bin_attr_initrd))
                pr_err("Failed to create initrd sysfs file");
        } else {
            free_initrd_mem(initrd_start, initrd_end);
        }
    }
    initrd_start = 0;
    initrd_end = 0;
    // Every file written above is closed before anyone is told the root is complete.
    flush_delayed_fput();
    task_work_run();
}

int populate_rootfs()
{
    initramfs_cookie = async_schedule_domain(do_populate_rootfs, nullptr, &initramfs_domain);
    usermodehelper_enable();
    // With initramfs_async=0 the work is still scheduled in the domain, and this initcall waits
    // for it.
    if (!initramfs_async)
        wait_for_initramfs();
    return 0;
}
fs_initcall_sync(populate_rootfs);

} // namespace vorel
