// The memory devices, the misc registry and the random devices through their nodes on the
// booted kernel: the major's open per minor, /dev/mem's positions, ranges and capability,
// /dev/zero, /dev/null and /dev/full with a pending signal between pieces, the maps of /dev/zero
// and /dev/mem; misc minors fixed and
// allocated, the module request of an unregistered fixed minor, /proc/misc's order, NVRAM over
// test hooks; getrandom's flags and lengths, the random ioctls with and without capability,
// poll before and after readiness, and the urandom warnings' limits.
#include "char_env.h"
#include "drivers/char/random_state.h"

#include <asm/machdep.h>
#include <asm/reg.h>
#include <asm/test_points.h>
#include <hosted/clock.h>
#include <tests/shared/printk_capture.h>
#include <tests/shared/user_mm.h>
#include <tests/shared/user_memory.h>
#include <vorel/capability.h>
#include <vorel/delay.h>
#include <vorel/mm.h>
#include <vorel/mman.h>
#include <vorel/mmzone.h>
#include <vorel/nvram.h>
#include <vorel/poll.h>
#include <vorel/pgtable.h>
#include <vorel/random.h>
#include <vorel/shmem_fs.h>
#include <vorel/uio.h>
#include <vorel/vdso_datapage.h>

using namespace char_test;
using namespace vorel::random_state;

namespace {

struct char_devices : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        fs_test::run([] { devices_up(); });
        test_log::clear();
    }
    void TearDown() override { hosted_tb_read_hook = nullptr; }
};

struct opened {
    node_dir nodes;
    struct file *f = nullptr;
    long err = 0;
    opened(u32 dev, int flags = O_RDWR)
    {
        dentry *d = nodes.mknod("n", dev);
        EXPECT_FALSE(IS_ERR(d));
        struct file *r = nodes.open(d, flags);
        if (IS_ERR(r))
            err = PTR_ERR(r);
        else
            f = r;
    }
    ~opened()
    {
        if (f)
            tty_test::close_file(f);
    }
};

vorel::ssize_t uread(struct file *f, void *ubuf, size_t n, loff_t pos = 0) { return vfs_read(f, static_cast<char *>(ubuf), n, &pos); }
vorel::ssize_t uwrite(struct file *f, const void *ubuf, size_t n, loff_t pos = 0)
{
    return vfs_write(f, static_cast<const char *>(ubuf), n, &pos);
}

void reset_generator()
{
    mix_pool_bytes("", 0);
    input_pool.init_bits = 0;
    crng_init = CRNG_EMPTY;
    if (static_key_enabled(&crng_is_ready))
        static_key_disable(&crng_is_ready.key);
    vdso_rng_page->is_ready = 0;
    urandom_warnings_missed = 0;
    urandom_warnings_left = 10;
    ratelimit_disable = 0;
}

std::vector<std::string> requested;
int record_request(const char *name, bool)
{
    requested.push_back(name);
    return -ENOENT;
}

// A counter that never changes: the jitter collector gives up at once.
void coarse_counter() { hosted_tb_write_lower(0x1234); }

} // namespace

// Minors with a device open to their operations; empty ones and those above 11 give -ENXIO.
TEST_F(char_devices, the_major_opens_each_named_minor)
{
    fs_test::run([] {
        struct row {
            unsigned minor;
            long err;
        } rows[] = {{0, -ENXIO}, {1, 0}, {2, -ENXIO}, {3, 0}, {4, -ENXIO}, {5, 0}, {6, -ENXIO}, {7, 0},
                    {8, 0},      {9, 0}, {10, -ENXIO}, {11, 0}, {12, -ENXIO}, {255, -ENXIO}};
        for (const row &r : rows) {
            opened o(MKDEV(1, r.minor));
            EXPECT_EQ(o.err, r.err) << r.minor;
        }
        {
            opened z(MKDEV(1, 5));
            ASSERT_NE(z.f, nullptr);
            EXPECT_TRUE(z.f->f_mode & FMODE_NOWAIT);
            opened full(MKDEV(1, 7));
            EXPECT_FALSE(full.f->f_mode & FMODE_NOWAIT);
        }
        // /dev/mem needs the raw-I/O capability.
        without_cap no(CAP_SYS_RAWIO);
        opened m(MKDEV(1, 1));
        EXPECT_EQ(m.err, -EPERM);
    });
}

// Seeks refuse the positions that read as error numbers; reads and writes above 32 bits and
// ranges beyond the direct mapping.
TEST_F(char_devices, dev_mem_positions_and_ranges)
{
    fs_test::run([] {
        opened m(MKDEV(1, 1));
        ASSERT_NE(m.f, nullptr);
        struct row {
            u64 offset;
            int whence;
            loff_t result;
        } rows[] = {
            {0xFFFFFFFFFFFFF001ull, SEEK_SET, -EOVERFLOW},
            {0xFFFFFFFFFFFFF000ull, SEEK_SET, loff_t(0xFFFFFFFFFFFFF000ull)},
            {0x1000, SEEK_SET, 0x1000},
            {0x10, SEEK_CUR, 0x1010},
            {0, SEEK_END, -EINVAL},
            {0, 7, -EINVAL},
        };
        for (const row &r : rows)
            EXPECT_EQ(vfs_llseek(m.f, loff_t(r.offset), r.whence), r.result) << std::hex << r.offset;

        void *ubuf = test_user::place(nullptr, 8192);
        EXPECT_EQ(uread(m.f, ubuf, 16, loff_t(1) << 32), 0);
        EXPECT_EQ(uwrite(m.f, ubuf, 16, loff_t(1) << 32), -EFBIG);
        loff_t end = loff_t(__pa(reinterpret_cast<unsigned long>(high_memory) - 1)) + 1;
        EXPECT_EQ(uread(m.f, ubuf, 16, end - 8), -EFAULT);
        EXPECT_EQ(uwrite(m.f, ubuf, 16, end - 8), -EFAULT);
        EXPECT_EQ(uread(m.f, ubuf, 0, end), 0);
        // RAM reads back what the direct mapping holds.
        u8 *page = static_cast<u8 *>(kmalloc(4096, GFP_KERNEL));
        std::memset(page, 0x3c, 4096);
        page[100] = 0xa7;
        loff_t phys = loff_t(__pa(reinterpret_cast<unsigned long>(page)));
        EXPECT_EQ(uread(m.f, ubuf, 4096 + 200, phys), 4096 + 200);
        EXPECT_EQ(test_user::read(ubuf, 101).back(), char(0xa7));
        // A fault in the user buffer: -EFAULT for a read, the bytes done for a write.
        void *tail = test_user::place(std::string(100, 'w').data(), 100, true);
        EXPECT_EQ(uread(m.f, tail, 200, phys), -EFAULT);
        test_user::write(tail, std::string(100, 'w').data(), 100);
        EXPECT_EQ(uwrite(m.f, tail, 200, phys + 8), 100);
        EXPECT_EQ(page[8], 'w');
        EXPECT_EQ(page[107], 'w');
        EXPECT_EQ(page[108], 0x3c);
        kfree(page);
    });
}

// /dev/zero and /dev/full read zeros; /dev/full refuses writes; /dev/null takes everything and
// reads nothing; a pending signal ends a long zero read after its first piece.
TEST_F(char_devices, zero_null_and_full)
{
    fs_test::run([] {
        opened z(MKDEV(1, 5)), n(MKDEV(1, 3)), f(MKDEV(1, 7));
        void *ubuf = test_user::place(std::string(10000, 'x').data(), 10000);
        EXPECT_EQ(uread(z.f, ubuf, 10000), 10000);
        EXPECT_EQ(test_user::read(ubuf, 10000), std::string(10000, '\0'));
        test_user::write(ubuf, std::string(10000, 'x').data(), 10000);
        EXPECT_EQ(uread(f.f, ubuf, 5000), 5000);
        EXPECT_EQ(test_user::read(ubuf, 5001), std::string(5000, '\0') + "x");
        EXPECT_EQ(uwrite(f.f, ubuf, 10), -ENOSPC);
        EXPECT_EQ(uwrite(n.f, ubuf, 10000), 10000);
        EXPECT_EQ(uread(n.f, ubuf, 10000), 0);
        EXPECT_EQ(vfs_llseek(z.f, 12345, SEEK_SET), 0);
        // A read into a buffer that ends early: the bytes cleared, or -EFAULT for none.
        void *tail = test_user::place(std::string(100, 'y').data(), 100, true);
        EXPECT_EQ(uread(z.f, tail, 300), 100);
        EXPECT_EQ(uread(z.f, test_user::unmapped(), 300), -EFAULT);

        test_user::write(ubuf, std::string(10000, 'x').data(), 10000);
        set_tsk_thread_flag(current, tif_sigpending);
        vorel::ssize_t got = uread(z.f, ubuf, 10000);
        clear_tsk_thread_flag(current, tif_sigpending);
        EXPECT_EQ(got, 4096);
        EXPECT_EQ(test_user::read(ubuf, 4097), std::string(4096, '\0') + "x");
    });
}

// Maps of the memory devices, prepared before their areas exist: a shared map of /dev/zero is a
// shared-memory object of its own (a file of the area's, released with it), a private one plain
// anonymous memory once made; /dev/mem maps the frames from its offset as a raw-frame area, and
// refuses offsets beyond 32-bit physical addresses.
TEST_F(char_devices, zero_and_mem_maps_are_prepared_before_their_areas_exist)
{
    fs_test::run([] {
        opened z(MKDEV(1, 5)), m(MKDEV(1, 1));
        ASSERT_NE(z.f, nullptr);
        ASSERT_NE(m.f, nullptr);
        user_mm u;
        u.use();
        constexpr unsigned long SHARED = 0x40000000, PRIV = 0x50000000, MEM = 0x60000000;
        auto map = [&](struct file *f, unsigned long at, unsigned long len, unsigned long flags,
                       unsigned long pgoff) {
            unsigned long populate;
            mmap_write_lock(&u.mm);
            unsigned long r = do_mmap(f, at, len, PROT_READ | PROT_WRITE, flags | MAP_FIXED, 0, pgoff, &populate,
                                      nullptr);
            mmap_write_unlock(&u.mm);
            return r;
        };
        ASSERT_EQ(map(z.f, SHARED, 2 * PAGE_SIZE, MAP_SHARED, 0), SHARED);
        ASSERT_EQ(map(z.f, PRIV, PAGE_SIZE, MAP_PRIVATE, 0), PRIV);
        u8 *ram = static_cast<u8 *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
        const unsigned long pfn = __pa(reinterpret_cast<unsigned long>(ram)) >> PAGE_SHIFT;
        ASSERT_EQ(map(m.f, MEM, PAGE_SIZE, MAP_SHARED, pfn), MEM);
        EXPECT_EQ(map(m.f, MEM + PAGE_SIZE, PAGE_SIZE, MAP_SHARED, 1ul << 20), (unsigned long)-EINVAL);

        mmap_read_lock(&u.mm);
        vm_area_struct *sv = vma_lookup(&u.mm, SHARED), *pv = vma_lookup(&u.mm, PRIV), *mv = vma_lookup(&u.mm, MEM);
        ASSERT_TRUE(sv && pv && mv);
        struct file *shm = sv->file;
        EXPECT_NE(shm, z.f);
        EXPECT_TRUE(shmem_mapping(shm->f_mapping));
        EXPECT_EQ(sv->ops, &shmem_anon_vm_ops);
        EXPECT_EQ(i_size_read(shm->f_inode), loff_t(2 * PAGE_SIZE));
        EXPECT_EQ(pv->file, z.f);
        EXPECT_TRUE(vma_is_anonymous(pv));
        EXPECT_EQ(mv->flags & (VM_IO | VM_PFNMAP), VM_IO | VM_PFNMAP);
        EXPECT_EQ(pte_pfn(u.pte(MEM)), pfn);
        mmap_read_unlock(&u.mm);
        get_file(shm);
        EXPECT_EQ(file_ref_count(&shm->f_ref), 2u) << "the area's and ours";
        EXPECT_EQ(vm_munmap(SHARED, 2 * PAGE_SIZE), 0);
        flush_delayed_fput();
        EXPECT_EQ(file_ref_count(&shm->f_ref), 1u);
        fput(shm);
        EXPECT_EQ(vm_munmap(PRIV, PAGE_SIZE), 0);
        EXPECT_EQ(vm_munmap(MEM, PAGE_SIZE), 0);
        kfree(ram);
    });
}

// Dynamic minors from 256, reused after deregistration; a fixed minor taken twice; fixed minors
// above 255 refused; the node's mode and name from the record; /proc/misc newest first.
TEST_F(char_devices, misc_minors_and_registration)
{
    fs_test::run([] {
        static constexpr file_ops fops = {};
        miscdevice a = {}, b = {}, c = {}, n1 = {}, n2 = {}, bad = {};
        a = {MISC_DYNAMIC_MINOR, "misc-a", &fops, {}, nullptr, nullptr, nullptr, nullptr, 0600};
        b = {MISC_DYNAMIC_MINOR, "misc-b", &fops, {}, nullptr, nullptr, nullptr, "sub/misc-b", 0};
        c = {MISC_DYNAMIC_MINOR, "misc-c", &fops, {}, nullptr, nullptr, nullptr, nullptr, 0};
        ASSERT_EQ(misc_register(&a), 0);
        ASSERT_EQ(misc_register(&b), 0);
        EXPECT_EQ(a.minor, 256);
        EXPECT_EQ(b.minor, 257);
        umode_t mode = 0;
        const char *tmp = nullptr;
        const char *name = device_get_devnode(a.this_device, &mode, nullptr, nullptr, &tmp);
        EXPECT_EQ(mode, 0600);
        EXPECT_STREQ(name, "misc-a");
        kfree(const_cast<char *>(tmp));
        tmp = nullptr;
        name = device_get_devnode(b.this_device, &mode, nullptr, nullptr, &tmp);
        EXPECT_STREQ(name, "sub/misc-b");
        kfree(const_cast<char *>(tmp));
        misc_deregister(&a);
        EXPECT_EQ(a.minor, MISC_DYNAMIC_MINOR);
        ASSERT_EQ(misc_register(&c), 0);
        EXPECT_EQ(c.minor, 256);

        n1 = {NVRAM_MINOR, "fixed-1", &fops, {}, nullptr, nullptr, nullptr, nullptr, 0};
        n2 = {NVRAM_MINOR, "fixed-2", &fops, {}, nullptr, nullptr, nullptr, nullptr, 0};
        EXPECT_EQ(misc_register(&n1), 0);
        EXPECT_EQ(misc_register(&n2), -EBUSY);
        bad = {256, "bad", &fops, {}, nullptr, nullptr, nullptr, nullptr, 0};
        EXPECT_EQ(misc_register(&bad), -EINVAL);
        EXPECT_NE(test_log::plain().find("Invalid fixed minor 256 for miscdevice 'bad'\n"), std::string::npos);

        // Opens: the registered device's operations; an unregistered fixed minor asks for its
        // module alias first, one of 255 or more asks for nothing.
        {
            opened o(MKDEV(10, 256));
            EXPECT_EQ(o.err, 0);
            EXPECT_EQ(o.f->f_op, &fops);
            EXPECT_EQ(o.f->private_data, &c);
        }
        requested.clear();
        hosted_request_module = record_request;
        {
            opened missing(MKDEV(10, 77));
            EXPECT_EQ(missing.err, -ENODEV);
            opened missing_dyn(MKDEV(10, 300));
            EXPECT_EQ(missing_dyn.err, -ENODEV);
        }
        hosted_request_module = nullptr;
        EXPECT_EQ(requested, std::vector<std::string>{"char-major-10-77"});

        misc_deregister(&n1);
        misc_deregister(&b);
        misc_deregister(&c);
    });
}

// NVRAM over a test machine's hooks: a 64-byte store read and written byte by byte, the size as
// the end, exclusive opens, the ioctls.
namespace {
u8 nv_store[64];
int nv_syncs = 0;
unsigned char nv_read(int addr) { return nv_store[addr]; }
void nv_write(int addr, unsigned char v) { nv_store[addr] = v; }
vorel::ssize_t nv_size() { return sizeof nv_store; }
void nv_sync() { nv_syncs++; }
} // namespace

TEST_F(char_devices, nvram_over_test_hooks)
{
    fs_test::run([] {
        machine_desc_ops saved = ppc_md;
        // Without a size hook (the Wii's description): no device.
        ppc_md.nvram_size = nullptr;
        EXPECT_EQ(nvram_module_init(), -ENODEV);
        ppc_md.nvram_read_val = nv_read;
        ppc_md.nvram_write_val = nv_write;
        ppc_md.nvram_size = nv_size;
        ppc_md.nvram_sync = nv_sync;
        for (unsigned i = 0; i < sizeof nv_store; i++)
            nv_store[i] = u8(i);
        ASSERT_EQ(nvram_module_init(), 0);
        EXPECT_NE(test_log::plain().find("Non-volatile memory driver v1.3\n"), std::string::npos);
        {
            opened o(MKDEV(10, 144));
            ASSERT_EQ(o.err, 0);
            void *ubuf = test_user::place(nullptr, 128);
            EXPECT_EQ(uread(o.f, ubuf, 128, 60), 4);
            EXPECT_EQ(test_user::read(ubuf, 4), std::string("\x3c\x3d\x3e\x3f"));
            EXPECT_EQ(uread(o.f, ubuf, 10, 64), 0);
            test_user::write(ubuf, "AB", 2);
            EXPECT_EQ(uwrite(o.f, ubuf, 2, 10), 2);
            EXPECT_EQ(nv_store[10], 'A');
            EXPECT_EQ(nv_store[11], 'B');
            EXPECT_EQ(vfs_llseek(o.f, -4, SEEK_END), 60);
            EXPECT_EQ(o.f->f_op->ioctl(o.f, 0x20007043, 0), 0);
            EXPECT_EQ(nv_syncs, 1);
            EXPECT_EQ(o.f->f_op->ioctl(o.f, 0xC0047042, 0), -EINVAL);
            EXPECT_EQ(o.f->f_op->ioctl(o.f, 0xC0047040, 0), -EINVAL);
            EXPECT_NE(test_log::plain().find("nvram: Using obsolete PMAC_NVRAM_GET_OFFSET ioctl\n"), std::string::npos);
            EXPECT_EQ(o.f->f_op->ioctl(o.f, 0x1234, 0), -ENOTTY);
            // A second plain open works; an exclusive one does not while another is open.
            opened o2(MKDEV(10, 144), O_RDONLY);
            EXPECT_EQ(o2.err, 0);
            opened ex(MKDEV(10, 144), O_RDONLY | O_EXCL);
            EXPECT_EQ(ex.err, -EBUSY);
        }
        {
            opened ex(MKDEV(10, 144), O_RDONLY | O_EXCL);
            EXPECT_EQ(ex.err, 0);
            opened other(MKDEV(10, 144), O_RDONLY);
            EXPECT_EQ(other.err, -EBUSY);
        }
        misc_deregister(&nvram_misc);
        ppc_md = saved;
    });
}

// getrandom's flags and lengths before and after readiness.
TEST_F(char_devices, getrandom_flags_and_lengths)
{
    fs_test::run([] {
        reset_generator();
        char *ubuf = static_cast<char *>(test_user::place(nullptr, 64));
        struct row {
            unsigned flags;
            size_t len;
            long before, after;
        } rows[] = {
            {GRND_NONBLOCK, 16, -EAGAIN, 16},
            {GRND_NONBLOCK, 0, -EAGAIN, 0},
            {GRND_INSECURE, 16, 16, 16},
            {GRND_INSECURE, 0, 0, 0},
            {GRND_RANDOM | GRND_INSECURE, 16, -EINVAL, -EINVAL},
            {8, 16, -EINVAL, -EINVAL},
            {0x80000000u, 16, -EINVAL, -EINVAL},
            {GRND_NONBLOCK | GRND_RANDOM, 33, -EAGAIN, 33},
        };
        for (const row &r : rows)
            EXPECT_EQ(sys_getrandom(ubuf, r.len, r.flags), r.before) << r.flags << " " << r.len;
        credit_init_bits(256);
        for (const row &r : rows)
            EXPECT_EQ(sys_getrandom(ubuf, r.len, r.flags), r.after) << r.flags << " " << r.len;
        EXPECT_EQ(sys_getrandom(ubuf, 0, 0), 0);
        EXPECT_EQ(sys_getrandom(static_cast<char *>(test_user::unmapped()), 16, 0), -EFAULT);
        // A buffer that ends part-way: the bytes that fit.
        char *tail = static_cast<char *>(test_user::place(nullptr, 100, true));
        EXPECT_EQ(sys_getrandom(tail, 300, 0), 100);
    });
}

// The ioctls: the count for anyone, the rest with CAP_SYS_ADMIN; negative counts; a short
// add-entropy buffer credits nothing; a forced reseed only once ready; unknown numbers.
TEST_F(char_devices, random_ioctls)
{
    fs_test::run([] {
        reset_generator();
        opened r(MKDEV(1, 8));
        ASSERT_EQ(r.err, 0);
        auto ioctl = [&](unsigned cmd, void *arg) { return r.f->f_op->ioctl(r.f, cmd, reinterpret_cast<unsigned long>(arg)); };
        int *cnt = static_cast<int *>(test_user::place(nullptr, 4));
        int v = 40;
        test_user::write(cnt, &v, 4);
        EXPECT_EQ(ioctl(0x80045201, cnt), 0);
        EXPECT_EQ(ioctl(0x40045200, cnt), 0);
        EXPECT_EQ(test_user::read(cnt, 4), std::string(reinterpret_cast<const char *>(&v), 4));
        v = -1;
        test_user::write(cnt, &v, 4);
        EXPECT_EQ(ioctl(0x80045201, cnt), -EINVAL);
        EXPECT_EQ(ioctl(0x40045200, test_user::unmapped()), -EFAULT);
        EXPECT_EQ(ioctl(0x80045201, test_user::unmapped()), -EFAULT);

        // Add entropy: {bits, length, bytes}; the length reaches past the mapped bytes.
        int hdr[2] = {64, 100};
        std::string rec(reinterpret_cast<const char *>(hdr), 8);
        rec += std::string(40, 'e');
        void *shortbuf = test_user::place(rec.data(), rec.size(), true);
        EXPECT_EQ(ioctl(0x80085203, shortbuf), -EFAULT);
        EXPECT_EQ(input_pool.init_bits, 40u);
        hdr[1] = 40;
        rec.replace(0, 8, reinterpret_cast<const char *>(hdr), 8);
        void *whole = test_user::place(rec.data(), rec.size());
        EXPECT_EQ(ioctl(0x80085203, whole), 0);
        EXPECT_EQ(input_pool.init_bits, 104u);
        hdr[0] = -3;
        rec.replace(0, 8, reinterpret_cast<const char *>(hdr), 8);
        void *neg = test_user::place(rec.data(), rec.size());
        EXPECT_EQ(ioctl(0x80085203, neg), -EINVAL);

        EXPECT_EQ(ioctl(0x20005204, nullptr), 0);
        EXPECT_EQ(ioctl(0x20005206, nullptr), 0);
        EXPECT_EQ(ioctl(0x20005207, nullptr), -ENODATA);
        EXPECT_EQ(ioctl(0x12345678, nullptr), -EINVAL);
        EXPECT_EQ(ioctl(0x40045201, nullptr), -EINVAL);
        {
            without_cap no(CAP_SYS_ADMIN);
            EXPECT_EQ(ioctl(0x40045200, cnt), 0);
            for (unsigned cmd : {0x80045201u, 0x80085203u, 0x20005204u, 0x20005206u, 0x20005207u})
                EXPECT_EQ(ioctl(cmd, whole), -EPERM) << std::hex << cmd;
        }
        EXPECT_EQ(input_pool.init_bits, 104u);
        credit_init_bits(256);
        unsigned long gen = base_crng.generation;
        EXPECT_EQ(ioctl(0x20005207, nullptr), 0);
        EXPECT_EQ(base_crng.generation, gen + 1);
        // Writes mix and credit nothing.
        EXPECT_EQ(uwrite(r.f, whole, 48), 48);
    });
}

// Poll: writable before readiness, readable after; /dev/random without blocking before
// readiness gives -EAGAIN.
TEST_F(char_devices, random_poll_and_nonblocking_read)
{
    fs_test::run([] {
        reset_generator();
        opened r(MKDEV(1, 8), O_RDONLY | O_NONBLOCK);
        ASSERT_EQ(r.err, 0);
        EXPECT_EQ(r.f->f_op->poll(r.f, nullptr), POLLOUT | POLLWRNORM);
        void *ubuf = test_user::place(nullptr, 64);
        EXPECT_EQ(uread(r.f, ubuf, 16), -EAGAIN);
        credit_init_bits(256);
        EXPECT_EQ(r.f->f_op->poll(r.f, nullptr), POLLIN | POLLRDNORM);
        EXPECT_EQ(uread(r.f, ubuf, 64), 64);
        EXPECT_EQ(r.f->f_op->poll, random_fops.poll);
        opened u(MKDEV(1, 9));
        EXPECT_EQ(u.f->f_op->poll, nullptr);
    });
}

// Uninitialised urandom reads warn at most 3 times a second and 10 times a boot; the rest are
// counted as missed; "random.ratelimit_disable" lifts both limits.
TEST_F(char_devices, urandom_warnings_are_rate_limited)
{
    fs_test::run([] {
        reset_generator();
        opened u(MKDEV(1, 9));
        ASSERT_EQ(u.err, 0);
        void *ubuf = test_user::place(nullptr, 64);
        auto warnings = [] {
            std::string log = test_log::plain();
            int n = 0;
            for (size_t at = 0; (at = log.find("uninitialized urandom read (16 bytes read)", at)) != std::string::npos; at++)
                n++;
            return n;
        };
        for (int second = 0; second < 5; second++) {
            hosted_tb_read_hook = coarse_counter;
            for (int i = 0; i < 5; i++)
                EXPECT_EQ(uread(u.f, ubuf, 16), 16);
            hosted_tb_read_hook = nullptr; // time passes again
            msleep(1100);
        }
        hosted_tb_read_hook = coarse_counter;
        EXPECT_EQ(warnings(), 10);
        EXPECT_EQ(urandom_warnings_missed, 15);
        test_log::clear();
        ratelimit_disable = 1;
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(uread(u.f, ubuf, 16), 16);
        EXPECT_EQ(warnings(), 5);
        ratelimit_disable = 0;
        hosted_tb_read_hook = nullptr;
        EXPECT_FALSE(rng_is_initialized());
    });
}
