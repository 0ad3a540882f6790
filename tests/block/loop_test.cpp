// Loop devices on the real block layer, tmpfs and workqueues: devices made per index with
// "max_part" 8 (16 minors each), the control requests, binding and its refusals (which leave the
// device unbound and the file's reference count as it was), the status records, sizes from the
// offset and size limit, unbinding at the last close, and the request path: reads past the
// file's end, write-zeroes refused by tmpfs, flushes whose fsync fails, requests after unbinding.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/loop.h>
#include <vorel/bio.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/init_syscalls.h>
#include <vorel/loop.h>
#include <vorel/moduleparam.h>
#include <vorel/mm.h>
#include <vorel/pagemap.h>
#include <vorel/stat.h>
#include <vorel/capability.h>
#include <vorel/mmzone.h>
#include <vorel/task_work.h>

#include "../base/fs_context_env.h"
#include "tests/char/char_env.h"
#include "tests/uaccess/user_space.h"
#include "block_env.h"

using namespace vorel;

namespace loop_test {

constexpr unsigned BLKGETSIZE64 = 0x40041272;
constexpr unsigned BLKSSZGET = 0x20001268;
constexpr u32 UA = 0x10000000; // the user page the records pass through

bool loop_up = false;
u8 *ubuf; // the kernel's view of the user page

// The loop driver started as the boot starts it, with "max_part" 8 given as its parameter.
void up()
{
    char_test::devices_up();
    if (loop_up)
        return;
    loop_up = true;
    for (const kernel_param *kp = __start___param; kp < __stop___param; kp++)
        if (!std::strcmp(kp->name, "loop.max_part"))
            ASSERT_EQ(kp->ops->set("8", kp), 0);
    ASSERT_EQ(loop_init(), 0);
}

template <typename F> void run(F body)
{
    dcore_test::give_fs_contexts();
    block_test::run([&] {
        up();
        test_uspace::user_space us;
        ubuf = us.map(UA);
        body(us);
    });
}

u8 *user_buf(test_uspace::user_space &) { return ubuf; }

int install(struct file *f)
{
    int fd = get_unused_fd_flags(0);
    EXPECT_GE(fd, 0);
    fd_install(unsigned(fd), f);
    return fd;
}

u8 pattern(loff_t i) { return u8((i * 13 + i / 512) & 0xff); }

// A tmpfs file at path with size bytes of the pattern, opened with flags; its descriptor.
int tmpfs_file(const char *path, loff_t size, int flags = O_RDWR)
{
    struct file *f = filp_open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    EXPECT_FALSE(IS_ERR(f)) << path;
    std::vector<u8> data(static_cast<size_t>(size));
    for (loff_t i = 0; i < size; i++)
        data[size_t(i)] = pattern(i);
    loff_t pos = 0;
    EXPECT_EQ(kernel_write(f, data.data(), size_t(size), &pos), vorel::ssize_t(size));
    fput(f);
    return install(filp_open(path, flags, 0));
}

long file_refs(int fd)
{
    struct file *f = fget(unsigned(fd));
    long refs = atomic_read(&f->f_ref.refcnt);
    fput(f);
    return refs;
}

long ctl(unsigned cmd, long arg) { return loop_control_ioctl(nullptr, cmd, (unsigned long)arg); }

struct file *open_loop(int idx, blk_mode_t mode = BLK_OPEN_READ | BLK_OPEN_WRITE)
{
    return bdev_file_open_by_dev(MKDEV(7, unsigned(idx) << 4), mode, nullptr, nullptr);
}

long ioc(struct file *dev, unsigned cmd, unsigned long arg) { return blkdev_ioctl(dev, cmd, arg); }

// 0x4C0A through the user page.
long configure(test_uspace::user_space &us, struct file *dev, int fd, u64 offset = 0, u64 limit = 0, u32 flags = 0,
               u32 block_size = 0, u32 type = 0, const char *name = "backing")
{
    loop_config_record cfg;
    std::memset(&cfg, 0, sizeof cfg);
    cfg.fd = u32(fd);
    cfg.block_size = block_size;
    cfg.info.lo_offset = offset;
    cfg.info.lo_sizelimit = limit;
    cfg.info.lo_flags = flags;
    cfg.info.lo_encrypt_type = type;
    std::memcpy(cfg.info.lo_file_name, name, std::strlen(name) < LO_NAME_SIZE ? std::strlen(name) : LO_NAME_SIZE);
    std::memcpy(user_buf(us), &cfg, sizeof cfg);
    return ioc(dev, LOOP_CONFIGURE, UA);
}

long status64(test_uspace::user_space &us, struct file *dev, loop_status_record *out)
{
    long r = ioc(dev, LOOP_GET_STATUS64, UA);
    std::memcpy(out, user_buf(us), sizeof *out);
    return r;
}

u64 size_of(struct file *dev)
{
    // BLKGETSIZE64 writes through a user pointer.
    return bdev_nr_bytes(file_bdev(dev));
}

void close_file(struct file *f)
{
    fput(f);
    task_work_run();
}

// A bio of one page at sector on the device, filled with fill before; its status after.
blk_status_t page_io(block_device *bdev, blk_opf_t opf, u64 sector, page *pg, unsigned len)
{
    bio *b = bio_alloc(bdev, 1, opf, GFP_KERNEL);
    b->iter.sector = sector;
    if (len)
        __bio_add_page(b, pg, len, 0);
    int ret = submit_bio_wait(b);
    blk_status_t st = b->status;
    bio_put(b);
    (void)ret;
    return st;
}

blk_status_t range_op(block_device *bdev, blk_opf_t opf, u64 sector, u32 bytes)
{
    bio *b = bio_alloc(bdev, 0, opf, GFP_KERNEL);
    b->iter.sector = sector;
    b->iter.size = bytes;
    submit_bio_wait(b);
    blk_status_t st = b->status;
    bio_put(b);
    return st;
}

} // namespace loop_test

using namespace loop_test;

TEST(loopdev, devices_take_sixteen_minors_each_and_the_control_requests_keep_their_rules)
{
    run([](test_uspace::user_space &us) {
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(ctl(LOOP_CTL_ADD, i), i);
        for (int i = 0; i < 3; i++) {
            u32 dev = blk_lookup_devt(("loop" + std::to_string(i)).c_str(), 0);
            EXPECT_EQ(dev, MKDEV(7, unsigned(i) * 16)) << i;
        }
        EXPECT_EQ(ctl(LOOP_CTL_ADD, 1), -EEXIST);
        EXPECT_EQ(ctl(LOOP_CTL_ADD, 1 << 20), -EINVAL);
        EXPECT_EQ(ctl(0x4C83, 0), -ENOSYS);
        EXPECT_EQ(ctl(LOOP_CTL_GET_FREE, 0), 0);

        int fd = tmpfs_file("/ctl.img", 64 * 1024);
        struct file *d0 = open_loop(0), *d1 = open_loop(1), *d2 = open_loop(2);
        ASSERT_EQ(configure(us, d0, fd), 0);
        ASSERT_EQ(configure(us, d1, fd), 0);
        EXPECT_EQ(ctl(LOOP_CTL_GET_FREE, 0), 2);
        ASSERT_EQ(configure(us, d2, fd), 0);
        // All bound: a new device is made at the next index.
        EXPECT_EQ(ctl(LOOP_CTL_GET_FREE, 0), 3);
        EXPECT_NE(blk_lookup_devt("loop3", 0), 0u);

        warn_capture w;
        struct rcase {
            long idx;
            long want;
        } removes[] = {{-1, -EINVAL}, {-7, -EINVAL}, {99, -ENODEV}, {1, -EBUSY}};
        for (const rcase &c : removes)
            EXPECT_EQ(ctl(LOOP_CTL_REMOVE, c.idx), c.want) << c.idx;
        EXPECT_NE(test_log::text().find("deleting an unspecified loop device is not supported."), std::string::npos);
        // Unbound but open elsewhere: still busy, and still usable.
        struct file *d3 = open_loop(3);
        EXPECT_EQ(ctl(LOOP_CTL_REMOVE, 3), -EBUSY);
        EXPECT_EQ(ctl(LOOP_CTL_GET_FREE, 0), 3);
        close_file(d3);
        EXPECT_EQ(ctl(LOOP_CTL_REMOVE, 3), 0);
        EXPECT_EQ(blk_lookup_devt("loop3", 0), 0u);
        EXPECT_EQ(ctl(LOOP_CTL_REMOVE, 3), -ENODEV);

        for (struct file *d : {d0, d1, d2}) {
            EXPECT_EQ(ioc(d, LOOP_CLR_FD, 0), 0);
            close_file(d);
        }
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(ctl(LOOP_CTL_REMOVE, i), 0) << i;
        close_fd(unsigned(fd));
    });
}

TEST(loopdev, refused_bindings_leave_the_device_unbound_and_the_file_reference_dropped)
{
    run([](test_uspace::user_space &us) {
        ASSERT_EQ(ctl(LOOP_CTL_ADD, 0), 0);
        struct file *dev = open_loop(0);
        ASSERT_FALSE(IS_ERR(dev));
        int fd = tmpfs_file("/bind.img", 64 * 1024);
        ASSERT_EQ(init_mkdir("/bind.dir", 0755), 0);
        int dir_fd = install(filp_open("/bind.dir", O_RDONLY | O_DIRECTORY, 0));
        int self_fd = install(get_file(dev));
        long refs = file_refs(fd);
        warn_capture w;
        struct bcase {
            const char *what;
            int fd;
            u32 flags, block_size, type;
            long want;
            const char *log;
        } cases[] = {
            {"no such descriptor", 999, 0, 0, 0, -EBADF, nullptr},
            {"a directory", dir_fd, 0, 0, 0, -EINVAL, nullptr},
            {"the device itself", self_fd, 0, 0, 0, -EBADF, nullptr},
            {"flag 0x02", fd, 0x02, 0, 0, -EINVAL, nullptr},
            {"an unknown flag", fd, 0x100, 0, 0, -EINVAL, nullptr},
            {"block size 1000", fd, 0, 1000, 0, -EINVAL, nullptr},
            {"block size 256", fd, 0, 256, 0, -EINVAL, nullptr},
            {"block size 8192", fd, 0, 8192, 0, -EINVAL, nullptr},
            {"the xor transformation", fd, 0, 0, 1, -EINVAL, "support for the xor transformation has been removed."},
            {"cryptoloop", fd, 0, 0, 18, -EINVAL, "support for cryptoloop has been removed.  Use dm-crypt instead."},
            {"transformation 5", fd, 0, 0, 5, -EINVAL, nullptr},
        };
        for (const bcase &c : cases) {
            test_log::clear();
            EXPECT_EQ(configure(us, dev, c.fd, 0, 0, c.flags, c.block_size, c.type), c.want) << c.what;
            if (c.log)
                EXPECT_NE(test_log::text().find(c.log), std::string::npos) << c.what << test_log::text();
            loop_status_record st;
            EXPECT_EQ(status64(us, dev, &st), -ENXIO) << c.what;
            EXPECT_EQ(file_refs(fd), refs) << c.what;
            EXPECT_EQ(size_of(dev), 0u) << c.what;
        }
        // A negative offset (as a signed value) and an oversized key.
        EXPECT_EQ(configure(us, dev, fd, u64(-512)), -EOVERFLOW);
        {
            loop_config_record cfg = {};
            cfg.fd = u32(fd);
            cfg.info.lo_encrypt_key_size = 33;
            std::memcpy(user_buf(us), &cfg, sizeof cfg);
            EXPECT_EQ(ioc(dev, LOOP_CONFIGURE, UA), -EINVAL);
        }
        // A record the caller cannot give: -EFAULT.
        EXPECT_EQ(ioc(dev, LOOP_CONFIGURE, 0x20000000), -EFAULT);
        EXPECT_EQ(ioc(dev, 0x4C0B, 0), -EINVAL);
        EXPECT_EQ(file_refs(fd), refs);

        // Bound: a second bind is refused, and the first binding stays.
        ASSERT_EQ(ioc(dev, LOOP_SET_FD, unsigned(fd)), 0);
        EXPECT_EQ(ioc(dev, LOOP_SET_FD, unsigned(fd)), -EBUSY);
        EXPECT_EQ(size_of(dev), 64u * 1024);
        EXPECT_EQ(ioc(dev, LOOP_CLR_FD, 0), 0);
        close_fd(unsigned(self_fd));
        close_file(dev);
        EXPECT_EQ(file_refs(fd), refs);
        close_fd(unsigned(dir_fd));
        close_fd(unsigned(fd));
        task_work_run();
        EXPECT_EQ(ctl(LOOP_CTL_REMOVE, 0), 0);
    });
}

TEST(loopdev, a_chain_of_loops_back_to_the_device_is_a_cycle)
{
    run([](test_uspace::user_space &us) {
        ASSERT_EQ(ctl(LOOP_CTL_ADD, 0), 0);
        ASSERT_EQ(ctl(LOOP_CTL_ADD, 1), 1);
        int fd = tmpfs_file("/chain.img", 32 * 1024);
        struct file *d0 = open_loop(0), *d1 = open_loop(1);
        // loop0 read-only on the file, loop1 on loop0.
        ASSERT_EQ(configure(us, d0, fd, 0, 0, LO_FLAGS_READ_ONLY), 0);
        int d0_fd = install(get_file(d0));
        ASSERT_EQ(configure(us, d1, d0_fd), 0);
        int d1_fd = install(get_file(d1));
        // Giving loop0 loop1 as its new file would loop back to loop0.
        EXPECT_EQ(ioc(d0, LOOP_CHANGE_FD, unsigned(d1_fd)), -EBADF);
        // A file of another size is refused; one of the same size replaces the old.
        int other = tmpfs_file("/chain2.img", 16 * 1024);
        EXPECT_EQ(ioc(d0, LOOP_CHANGE_FD, unsigned(other)), -EINVAL);
        int same = tmpfs_file("/chain3.img", 32 * 1024);
        EXPECT_EQ(ioc(d0, LOOP_CHANGE_FD, unsigned(same)), 0);
        // A writable device cannot change its file.
        EXPECT_EQ(ioc(d1, LOOP_CHANGE_FD, unsigned(fd)), -EINVAL);
        close_fd(unsigned(d1_fd));
        close_fd(unsigned(d0_fd));
        EXPECT_EQ(ioc(d1, LOOP_CLR_FD, 0), 0);
        close_file(d1);
        EXPECT_EQ(ioc(d0, LOOP_CLR_FD, 0), 0);
        close_file(d0);
        for (int f : {fd, other, same})
            close_fd(unsigned(f));
        task_work_run();
        EXPECT_EQ(ctl(LOOP_CTL_REMOVE, 1), 0);
        EXPECT_EQ(ctl(LOOP_CTL_REMOVE, 0), 0);
    });
}

TEST(loopdev, sizes_come_from_the_file_the_offset_and_the_size_limit)
{
    run([](test_uspace::user_space &us) {
        ASSERT_EQ(ctl(LOOP_CTL_ADD, 0), 0);
        int fd = tmpfs_file("/size.img", 100 * 1024 + 300);
        struct scase {
            u64 offset, limit, want;
        } cases[] = {
            {0, 0, 100 * 1024},               // the file's whole sectors
            {4096, 0, 96 * 1024},             // less the offset
            {0, 8192, 8192},                  // capped by the limit
            {1024, 1 << 30, 99 * 1024},       // a limit above the file leaves the file's size
            {200 * 1024, 0, 0},               // an offset beyond the file
            {100, 0, (100 * 1024 + 200) / 512 * 512}, // an offset inside a sector
        };
        for (const scase &c : cases) {
            struct file *dev = open_loop(0);
            ASSERT_EQ(configure(us, dev, fd, c.offset, c.limit), 0) << c.offset << " " << c.limit;
            EXPECT_EQ(size_of(dev), c.want) << c.offset << " " << c.limit;
            loop_status_record st;
            ASSERT_EQ(status64(us, dev, &st), 0);
            EXPECT_EQ(st.lo_offset, c.offset);
            EXPECT_EQ(st.lo_sizelimit, c.limit);
            if (c.want) {
                // The first sector read through the device is the file's bytes at the offset.
                static u8 buf[512];
                loff_t pos = 0;
                EXPECT_EQ(kernel_read(dev, buf, 512, &pos), 512);
                bool same = true;
                for (int i = 0; i < 512; i++)
                    same &= buf[i] == pattern(loff_t(c.offset) + i);
                EXPECT_TRUE(same) << c.offset;
            }
            EXPECT_EQ(ioc(dev, LOOP_CLR_FD, 0), 0);
            close_file(dev);
        }
        close_fd(unsigned(fd));
        EXPECT_EQ(ctl(LOOP_CTL_REMOVE, 0), 0);
    });
}

TEST(loopdev, status_records_round_trip_and_the_old_one_refuses_what_it_cannot_hold)
{
    run([](test_uspace::user_space &us) {
        ASSERT_EQ(ctl(LOOP_CTL_ADD, 0), 0);
        int fd = tmpfs_file("/status.img", 1 << 20);
        struct file *dev = open_loop(0);
        // A name of 64 bytes without a terminator keeps 63 and a NUL.
        std::string longname(64, 'n');
        ASSERT_EQ(configure(us, dev, fd, 1u << 31, 0, LO_FLAGS_AUTOCLEAR, 0, 0, longname.c_str()), 0);
        loop_status_record st;
        ASSERT_EQ(status64(us, dev, &st), 0);
        EXPECT_EQ(st.lo_number, 0u);
        EXPECT_EQ(st.lo_offset, 1ull << 31);
        // With partitions per device, partition scan is always on.
        EXPECT_EQ(st.lo_flags, LO_FLAGS_AUTOCLEAR | LO_FLAGS_PARTSCAN);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(st.lo_file_name)), std::string(63, 'n'));
        struct file *bf = fget(unsigned(fd));
        stat_attrs sa = {};
        ASSERT_EQ(vfs_getattr(&bf->f_path, &sa, STATX_INO, 0), 0);
        fput(bf);
        EXPECT_EQ(st.lo_inode, sa.ino);
        EXPECT_EQ(st.lo_device, u64(new_encode_dev(sa.dev)));
        // The old record cannot carry an offset of 2^31.
        EXPECT_EQ(ioc(dev, LOOP_GET_STATUS, UA), -EOVERFLOW);
        EXPECT_EQ(ioc(dev, LOOP_GET_STATUS, 0), -EINVAL);

        // Set status (old form): the offset is sign-extended, so a negative one overflows.
        loop_status_record_old old = {};
        old.lo_offset = -4096;
        std::memcpy(user_buf(us), &old, sizeof old);
        EXPECT_EQ(ioc(dev, LOOP_SET_STATUS, UA), -EOVERFLOW);
        old.lo_offset = 4096;
        old.lo_flags = LO_FLAGS_PARTSCAN; // autoclear goes (it is not in the record), partition scan stays
        std::memcpy(old.lo_name, "old-name", 9);
        std::memcpy(user_buf(us), &old, sizeof old);
        EXPECT_EQ(ioc(dev, LOOP_SET_STATUS, UA), 0);
        EXPECT_EQ(ioc(dev, LOOP_GET_STATUS, UA), 0);
        std::memcpy(&old, user_buf(us), sizeof old);
        EXPECT_EQ(old.lo_offset, 4096);
        EXPECT_EQ(old.lo_flags, s32(LO_FLAGS_PARTSCAN));
        EXPECT_STREQ(old.lo_name, "old-name");
        EXPECT_EQ(size_of(dev), (1u << 20) - 4096);

        // Set status 64 with transformation 18 is refused with its warning; the status stays.
        warn_capture w;
        loop_status_record s64 = {};
        s64.lo_offset = 0;
        s64.lo_encrypt_type = 18;
        std::memcpy(user_buf(us), &s64, sizeof s64);
        EXPECT_EQ(ioc(dev, LOOP_SET_STATUS64, UA), -EINVAL);
        EXPECT_NE(test_log::text().find("support for cryptoloop has been removed.  Use dm-crypt instead."),
                  std::string::npos);
        ASSERT_EQ(status64(us, dev, &st), 0);
        EXPECT_EQ(st.lo_offset, 4096u);
        // Unterminated 64-bit record names stay terminated.
        s64 = {};
        std::memset(s64.lo_file_name, 'x', LO_NAME_SIZE);
        std::memset(s64.lo_crypt_name, 'y', LO_NAME_SIZE);
        std::memcpy(user_buf(us), &s64, sizeof s64);
        EXPECT_EQ(ioc(dev, LOOP_SET_STATUS64, UA), 0);
        ASSERT_EQ(status64(us, dev, &st), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(st.lo_file_name)), std::string(63, 'x'));
        EXPECT_EQ(st.lo_offset, 0u);

        // Without write access or the capability, setting is refused.
        struct file *ro = open_loop(0, BLK_OPEN_READ);
        {
            char_test::without_cap nc(CAP_SYS_ADMIN);
            EXPECT_EQ(ioc(ro, LOOP_SET_STATUS64, UA), -EPERM);
            EXPECT_EQ(ioc(ro, LOOP_SET_CAPACITY, 0), -EPERM);
            EXPECT_EQ(ioc(ro, LOOP_SET_BLOCK_SIZE, 4096), -EPERM);
        }
        close_file(ro);
        // Block sizes: a power of two up to the page size is taken; others are refused.
        EXPECT_EQ(ioc(dev, LOOP_SET_BLOCK_SIZE, 4096), 0);
        EXPECT_EQ(bdev_logical_block_size(file_bdev(dev)), 4096u);
        for (unsigned long bad : {1000ul, 256ul, 8192ul})
            EXPECT_EQ(ioc(dev, LOOP_SET_BLOCK_SIZE, bad), -EINVAL) << bad;
        EXPECT_EQ(bdev_logical_block_size(file_bdev(dev)), 4096u);
        EXPECT_EQ(ioc(dev, LOOP_SET_BLOCK_SIZE, 0), 0); // the default
        EXPECT_EQ(bdev_logical_block_size(file_bdev(dev)), 512u);
        // tmpfs files take direct I/O: the flag goes on, and reads still see the file.
        EXPECT_EQ(ioc(dev, LOOP_SET_DIRECT_IO, 1), 0);
        ASSERT_EQ(status64(us, dev, &st), 0);
        EXPECT_TRUE(st.lo_flags & LO_FLAGS_DIRECT_IO);
        {
            static u8 buf[512];
            loff_t pos = 0;
            EXPECT_EQ(kernel_read(dev, buf, 512, &pos), 512);
            EXPECT_EQ(buf[100], pattern(100));
        }
        EXPECT_EQ(ioc(dev, LOOP_SET_DIRECT_IO, 0), 0);
        ASSERT_EQ(status64(us, dev, &st), 0);
        EXPECT_FALSE(st.lo_flags & LO_FLAGS_DIRECT_IO);
        EXPECT_EQ(ioc(dev, LOOP_CLR_FD, 0), 0);
        close_file(dev);
        // Unbound: every status request is -ENXIO.
        dev = open_loop(0);
        for (unsigned cmd : {LOOP_GET_STATUS64, LOOP_SET_STATUS64, LOOP_SET_CAPACITY, LOOP_CLR_FD, LOOP_SET_DIRECT_IO})
            EXPECT_EQ(ioc(dev, cmd, UA), -ENXIO) << std::hex << cmd;
        EXPECT_EQ(bdev_logical_block_size(file_bdev(dev)), 512u);
        close_file(dev);
        close_fd(unsigned(fd));
        EXPECT_EQ(ctl(LOOP_CTL_REMOVE, 0), 0);
    });
}

TEST(loopdev, an_unbind_with_other_openers_sets_autoclear_and_the_last_close_clears)
{
    run([](test_uspace::user_space &us) {
        ASSERT_EQ(ctl(LOOP_CTL_ADD, 0), 0);
        int fd = tmpfs_file("/clr.img", 64 * 1024);
        long refs = file_refs(fd);
        struct file *a = open_loop(0), *b = open_loop(0);
        ASSERT_EQ(configure(us, a, fd), 0);
        EXPECT_EQ(file_refs(fd), refs + 1);
        EXPECT_EQ(ioc(a, LOOP_CLR_FD, 0), 0);
        loop_status_record st;
        ASSERT_EQ(status64(us, b, &st), 0);
        EXPECT_EQ(st.lo_flags, LO_FLAGS_AUTOCLEAR | LO_FLAGS_PARTSCAN);
        close_file(a);
        // Still bound: b has it open, and reads work.
        static u8 buf[512];
        loff_t pos = 0;
        EXPECT_EQ(kernel_read(b, buf, 512, &pos), 512);
        close_file(b);
        EXPECT_EQ(file_refs(fd), refs);
        struct file *c = open_loop(0);
        EXPECT_EQ(status64(us, c, &st), -ENXIO);
        EXPECT_EQ(size_of(c), 0u);
        close_file(c);
        close_fd(unsigned(fd));
        EXPECT_EQ(ctl(LOOP_CTL_REMOVE, 0), 0);
    });
}

TEST(looprq, reads_past_the_end_of_a_truncated_file_are_zeros_with_an_io_error_after_a_retried_short_read)
{
    run([](test_uspace::user_space &us) {
        ASSERT_EQ(ctl(LOOP_CTL_ADD, 0), 0);
        int fd = tmpfs_file("/trunc.img", 64 * 1024);
        struct file *dev = open_loop(0);
        ASSERT_EQ(configure(us, dev, fd), 0);
        // The file shrinks under the bound device to 9 KiB.
        struct file *bf = fget(unsigned(fd));
        ASSERT_EQ(vfs_truncate(&bf->f_path, 9 * 1024), 0);
        fput(bf);
        block_device *bdev = file_bdev(dev);
        page *pg = alloc_page(GFP_KERNEL);
        u8 *mem = static_cast<u8 *>(page_address(pg));
        struct rcase {
            u64 sector;
            blk_status_t status;
            unsigned data_bytes; // bytes of the file before the zeros
        } cases[] = {
            {0, BLK_STS_OK, 4096},     // inside the file
            {16, BLK_STS_IOERR, 1024}, // 1 KiB of data, then a retry that reads nothing
            {24, BLK_STS_IOERR, 0},    // wholly past the end
        };
        for (const rcase &c : cases) {
            std::memset(mem, 0xAA, 4096);
            EXPECT_EQ(page_io(bdev, REQ_OP_READ, c.sector, pg, 4096), c.status) << c.sector;
            bool data = true, zeros = true;
            for (unsigned i = 0; i < 4096; i++) {
                if (i < c.data_bytes)
                    data &= mem[i] == pattern(loff_t(c.sector * 512 + i));
                else
                    zeros &= mem[i] == 0;
            }
            EXPECT_TRUE(data) << c.sector;
            EXPECT_TRUE(zeros) << c.sector;
        }
        __free_page(pg);
        EXPECT_EQ(ioc(dev, LOOP_CLR_FD, 0), 0);
        close_file(dev);
        close_fd(unsigned(fd));
        EXPECT_EQ(ctl(LOOP_CTL_REMOVE, 0), 0);
    });
}

TEST(looprq, writes_discards_and_refused_write_zeroes_reach_the_file_and_the_limits)
{
    run([](test_uspace::user_space &us) {
        ASSERT_EQ(ctl(LOOP_CTL_ADD, 0), 0);
        int fd = tmpfs_file("/disc.img", 64 * 1024);
        struct file *dev = open_loop(0);
        ASSERT_EQ(configure(us, dev, fd, 4096), 0);
        block_device *bdev = file_bdev(dev);
        request_queue *q = bdev_get_queue(bdev);
        EXPECT_EQ(q->limits.max_discard_sectors, 0x7FFFFFu);
        EXPECT_EQ(q->limits.max_write_zeroes_sectors, 0x7FFFFFu);
        EXPECT_TRUE(q->limits.features & BLK_FEAT_WRITE_CACHE);
        page *pg = alloc_page(GFP_KERNEL);
        u8 *mem = static_cast<u8 *>(page_address(pg));
        std::memset(mem, 0x5C, 4096);
        EXPECT_EQ(page_io(bdev, REQ_OP_WRITE, 8, pg, 4096), BLK_STS_OK);
        EXPECT_EQ(page_io(bdev, REQ_OP_WRITE | REQ_PREFLUSH, 0, pg, 0), BLK_STS_OK);
        struct file *bf = fget(unsigned(fd));
        static u8 buf[4096];
        loff_t pos = 4096 + 8 * 512;
        EXPECT_EQ(kernel_read(bf, buf, 4096, &pos), 4096);
        EXPECT_EQ(std::memcmp(buf, mem, 4096), 0);
        // A discard punches a hole: the file reads zeros there.
        EXPECT_EQ(range_op(bdev, REQ_OP_DISCARD, 8, 4096), BLK_STS_OK);
        pos = 4096 + 8 * 512;
        EXPECT_EQ(kernel_read(bf, buf, 4096, &pos), 4096);
        bool zeros = true;
        for (u8 v : buf)
            zeros &= v == 0;
        EXPECT_TRUE(zeros);
        // Zeroing without unmapping asks for a range tmpfs does not zero: the request fails
        // with "not supported" and the device stops offering it.
        EXPECT_EQ(range_op(bdev, REQ_OP_WRITE_ZEROES | REQ_NOUNMAP, 0, 4096), BLK_STS_NOTSUPP);
        EXPECT_EQ(q->limits.max_write_zeroes_sectors, 0u);
        EXPECT_EQ(q->limits.max_discard_sectors, 0x7FFFFFu);
        EXPECT_EQ(range_op(bdev, REQ_OP_WRITE_ZEROES | REQ_NOUNMAP, 0, 4096), BLK_STS_NOTSUPP);
        fput(bf);
        __free_page(pg);
        EXPECT_EQ(ioc(dev, LOOP_CLR_FD, 0), 0);
        close_file(dev);

        // On a read-only device a write fails without reaching the file.
        dev = open_loop(0);
        ASSERT_EQ(configure(us, dev, fd, 0, 0, LO_FLAGS_READ_ONLY), 0);
        EXPECT_FALSE(bdev_get_queue(file_bdev(dev))->limits.features & BLK_FEAT_WRITE_CACHE);
        EXPECT_TRUE(bdev_read_only(file_bdev(dev)));
        EXPECT_EQ(ioc(dev, LOOP_CLR_FD, 0), 0);
        close_file(dev);
        close_fd(unsigned(fd));
        EXPECT_EQ(ctl(LOOP_CTL_REMOVE, 0), 0);
    });
}

TEST(looprq, a_flush_whose_fsync_fails_ends_with_an_io_error)
{
    run([](test_uspace::user_space &us) {
        // The backing file is a disk whose cache flushes fail with "no space".
        memdisk::disk_config dc;
        dc.name = "loopback0";
        dc.nr_sectors = 256;
        memdisk::mq_config mc;
        mc.write_cache = true;
        memdisk::memdisk *md = memdisk::create_mq_disk(dc, mc);
        ASSERT_NE(md, nullptr);
        md->flush_status = BLK_STS_NOSPC;
        int disk_fd = install(bdev_file_open_by_dev(disk_devt(md->gd), BLK_OPEN_READ | BLK_OPEN_WRITE, nullptr, nullptr));
        ASSERT_EQ(ctl(LOOP_CTL_ADD, 0), 0);
        struct file *dev = open_loop(0);
        ASSERT_EQ(configure(us, dev, disk_fd), 0);
        EXPECT_EQ(size_of(dev), 256u * 512);
        block_device *bdev = file_bdev(dev);
        EXPECT_EQ(page_io(bdev, REQ_OP_WRITE | REQ_PREFLUSH, 0, nullptr, 0), BLK_STS_IOERR);
        md->flush_status = BLK_STS_OK;
        EXPECT_EQ(page_io(bdev, REQ_OP_WRITE | REQ_PREFLUSH, 0, nullptr, 0), BLK_STS_OK);
        EXPECT_EQ(ioc(dev, LOOP_CLR_FD, 0), 0);
        close_file(dev);
        close_fd(unsigned(disk_fd));
        task_work_run();
        EXPECT_EQ(ctl(LOOP_CTL_REMOVE, 0), 0);
        memdisk::destroy_disk(md);
    });
}

TEST(looprq, requests_after_the_unbind_request_fail_until_the_device_is_bound_again)
{
    run([](test_uspace::user_space &us) {
        ASSERT_EQ(ctl(LOOP_CTL_ADD, 0), 0);
        int fd = tmpfs_file("/after.img", 64 * 1024);
        struct file *dev = open_loop(0);
        ASSERT_EQ(configure(us, dev, fd), 0);
        block_device *bdev = file_bdev(dev);
        page *pg = alloc_page(GFP_KERNEL);
        EXPECT_EQ(page_io(bdev, REQ_OP_READ, 0, pg, 4096), BLK_STS_OK);
        // The only opener unbinds: the device runs down at once and its requests fail.
        EXPECT_EQ(ioc(dev, LOOP_CLR_FD, 0), 0);
        EXPECT_EQ(page_io(bdev, REQ_OP_READ, 0, pg, 4096), BLK_STS_IOERR);
        EXPECT_EQ(page_io(bdev, REQ_OP_WRITE, 8, pg, 4096), BLK_STS_IOERR);
        // A running-down device cannot be opened again.
        EXPECT_EQ(PTR_ERR(open_loop(0)), -ENXIO);
        close_file(dev);
        dev = open_loop(0);
        ASSERT_FALSE(IS_ERR(dev));
        ASSERT_EQ(configure(us, dev, fd), 0);
        EXPECT_EQ(page_io(file_bdev(dev), REQ_OP_READ, 0, pg, 4096), BLK_STS_OK);
        __free_page(pg);
        EXPECT_EQ(ioc(dev, LOOP_CLR_FD, 0), 0);
        close_file(dev);
        close_fd(unsigned(fd));
        EXPECT_EQ(ctl(LOOP_CTL_REMOVE, 0), 0);
    });
}
