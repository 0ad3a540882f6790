// The ioctls of block-device files on memdisk's registered face: the answers of the generic
// table, their refusals (administrator rows, bad user records, range and partition checks,
// read-only devices), the driver fall-through, and persistent reservations through memdisk's
// reservation operations.
#include <cstring>
#include <string>
#include <vector>

#include <tests/shared/user_memory.h>
#include <vorel/backing-dev.h>
#include <vorel/blkioctl.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/task_work.h>

#include "block_env.h"

using namespace vorel;

namespace {

// The reservation calls memdisk recorded, as text.
std::vector<std::string> pr_calls_of(const memdisk::memdisk *md)
{
    std::vector<std::string> calls;
    // Building the string from a character pointer stops at the first NUL, so whatever follows the
    // text in a recorded entry plays no part in later comparisons. The copies also stay valid
    // after a test clears pr_calls.
    for (const auto &c : md->pr_calls)
        calls.emplace_back(c.data());
    return calls;
}

// In sectors of 512 bytes, so the disk is 2048 * 512 = 1048576 bytes. The tests derive their range
// ends, partition bounds and cylinder count from this number.
constexpr u64 SECTORS = 2048;

// With slots false the disk lacks the driver's optional operations, which the reservation test
// uses to get -EOPNOTSUPP for a reservation and -ENOTTY for the geometry. The caller owns the disk
// and ends it with destroy_disk, after closing its files.
memdisk::memdisk *make(bool slots = true, const char *name = "bioc0")
{
    memdisk::disk_config c;
    c.name = name;
    c.nr_sectors = SECTORS;
    c.optional_slots = slots;
    return memdisk::create_disk(c);
}

// No holder is passed, so this is a shared open that claims nothing and can stand beside an
// exclusive one. A failed open comes back as an error pointer, not null, hence the IS_ERR checks
// in the callers.
struct file *open_dev(u32 devt, blk_mode_t mode = BLK_OPEN_READ | BLK_OPEN_WRITE)
{
    return bdev_file_open_by_dev(devt, mode, nullptr, nullptr);
}

// Dropping the last reference to a file may leave its release to task work or to the delayed list.
// Running both here finishes the release before the caller goes on. Otherwise an exclusive claim
// could outlive the close and a following BLKBSZSET would still see -EBUSY, or a disk could be
// destroyed under a file not yet released.
void close_dev(struct file *f)
{
    bdev_fput(f);
    task_work_run();
    flush_delayed_fput();
}

// The ioctl with a user copy of the record (none when len is 0: arg is then the value itself).
long ioc(struct file *f, unsigned cmd, const void *rec, size_t len, void **uaddr = nullptr)
{
    // The record is copied to user memory, so an ioctl that answers in place changes that copy and
    // not the caller's struct. Callers that want the answer pass uaddr and read the copy back with
    // test_user::read.
    void *ua = test_user::place(rec, len);
    if (uaddr)
        *uaddr = ua;
    return blkdev_ioctl(f, cmd, reinterpret_cast<unsigned long>(ua));
}
// For requests whose argument is the number itself, such as BLKRASET, and for handing over a raw
// address on purpose, such as an unmapped one.
long ioc_value(struct file *f, unsigned cmd, unsigned long value) { return blkdev_ioctl(f, cmd, value); }

// A getter's answer read back: the result and the value (zero-extended).
struct got {
    long ret;
    u64 value;
};
// The size must be the width the request writes: 2, 4 or 8. Reading four bytes after a two-byte
// answer would mix in bytes the ioctl never wrote, and a size other than 2 or 4 is taken as eight
// bytes. The value is read back even after a failure, so it means something only when ret is 0.
got get(struct file *f, unsigned cmd, size_t size)
{
    void *ua = test_user::place(nullptr, 8);
    got g = {blkdev_ioctl(f, cmd, reinterpret_cast<unsigned long>(ua)), 0};
    std::string back = test_user::read(ua, size);
    if (size == 2)
        g.value = *reinterpret_cast<const u16 *>(back.data());
    else if (size == 4)
        g.value = *reinterpret_cast<const u32 *>(back.data());
    else
        g.value = *reinterpret_cast<const u64 *>(back.data());
    return g;
}

long set_int(struct file *f, unsigned cmd, int v) { return ioc(f, cmd, &v, sizeof(v)); }

// Start and length are in bytes and travel as one array of two u64, the layout that the discard,
// zeroout and secure-erase requests share.
long range(struct file *f, unsigned cmd, u64 start, u64 len)
{
    u64 r[2] = {start, len};
    return ioc(f, cmd, r, sizeof(r));
}

// The request is two nested records: the outer one carries the user address of the partition
// record, so the inner one is placed first. That address is stored in 32 bits. Start and length
// are signed byte counts, which lets the table of bad rows pass negative ones.
long blkpg(struct file *f, int op, int pno, s64 start, s64 length)
{
    blkpg_partition p = {};
    p.start = start;
    p.length = length;
    p.pno = pno;
    blkpg_ioctl_arg a = {op, 0, 0, u32(reinterpret_cast<unsigned long>(test_user::place(&p, sizeof(p))))};
    return ioc(f, BLKPG, &a, sizeof(a));
}

// Runs fn with the credentials of user 1000 without capabilities.
template <typename F> void unprivileged(F fn)
{
    // The change is made on a private copy, and the task returns to its old credentials before the
    // copy's reference is dropped. A failed ASSERT inside fn leaves fn alone, so the restore below
    // still runs. Files opened beforehand keep the mode they were opened with.
    cred *n = prepare_creds();
    n->uid = n->euid = n->fsuid = kuid_t(1000);
    n->cap_effective = 0;
    const cred *old = override_creds(n);
    fn();
    revert_creds(old);
    put_cred(n);
}

// The limits are edited in a copy and take effect at the commit. Both discard limits get the same
// number so that neither caps the other. Units are sectors: 1024 stands for 512 KiB. A failed
// ASSERT here returns from this helper, not from the calling test.
void set_limits(memdisk::memdisk *md, u32 discard, u32 secure)
{
    queue_limits lim = queue_limits_start_update(md->q);
    lim.max_hw_discard_sectors = discard;
    lim.max_user_discard_sectors = discard;
    lim.max_secure_erase_sectors = secure;
    ASSERT_EQ(queue_limits_commit_update(md->q, &lim), 0);
}

// Looks at the disk through memdisk's own reader instead of the file under test, so a wrong answer
// from the ioctl path cannot hide a changed byte. A length of 0 yields true.
bool all_bytes(memdisk::memdisk *md, u64 offset, size_t len, u8 v)
{
    std::vector<u8> got(len);
    memdisk::read_bytes(md, offset, got.data(), len);
    for (u8 b : got)
        if (b != v)
            return false;
    return true;
}

// Shared by the driver stub and its test, because a plain function pointer cannot capture
// anything. The test clears it before each phase.
std::vector<unsigned> driver_cmds;
// Answers 42, which is neither success nor an error code, so a caller that gets 42 knows the
// driver's result was passed through unchanged.
int recording_ioctl(block_device *, blk_mode_t, unsigned cmd, unsigned long)
{
    driver_cmds.push_back(cmd);
    return 42;
}

} // namespace

TEST(blkdev_ioctl, the_getters_answer_from_the_device_and_its_queue)
{
    block_test::run([] {
        memdisk::memdisk *md = make();
        ASSERT_NE(md, nullptr);
        struct file *f = open_dev(disk_devt(md->gd));
        ASSERT_FALSE(IS_ERR(f));
        const queue_limits &lim = md->q->limits;
        // The size column is the width of the answer: 2 bytes for BLKROTATIONAL and BLKSECTGET, 8
        // for BLKGETSIZE64 and BLKGETDISKSEQ, 4 for the rest. BLKSECTGET saturates, so a limit of
        // 70000 sectors would be reported as 65535. Read-ahead is kept in pages and reported in
        // sectors, eight to a 4096-byte page.
        struct row {
            const char *name;
            unsigned cmd;
            size_t size;
            u64 want;
        } rows[] = {
            {"BLKGETSIZE64", BLKGETSIZE64, 8, SECTORS * 512},
            {"BLKGETSIZE", BLKGETSIZE, 4, SECTORS},
            {"BLKSSZGET", BLKSSZGET, 4, 512},
            {"BLKPBSZGET", BLKPBSZGET, 4, lim.physical_block_size},
            {"BLKIOMIN", BLKIOMIN, 4, lim.io_min},
            {"BLKIOOPT", BLKIOOPT, 4, lim.io_opt},
            {"BLKALIGNOFF", BLKALIGNOFF, 4, 0},
            {"BLKDISCARDZEROES", BLKDISCARDZEROES, 4, 0},
            {"BLKROTATIONAL", BLKROTATIONAL, 2, 0},
            {"BLKSECTGET", BLKSECTGET, 2, lim.max_sectors > 0xffff ? 0xffff : lim.max_sectors},
            {"BLKBSZGET", BLKBSZGET, 4, block_size(md->whole)},
            {"BLKROGET", BLKROGET, 4, 0},
            {"BLKGETDISKSEQ", BLKGETDISKSEQ, 8, md->gd->diskseq},
            {"BLKGETZONESZ", BLKGETZONESZ, 4, 0},
            {"BLKGETNRZONES", BLKGETNRZONES, 4, 0},
            {"BLKRAGET", BLKRAGET, 4, md->gd->bdi->ra_pages * 8},
            {"BLKFRAGET", BLKFRAGET, 4, md->gd->bdi->ra_pages * 8},
        };
        // The BLKGETDISKSEQ row compares the answer with this same field. Were the field 0, an
        // ioctl that merely wrote zero would pass.
        EXPECT_NE(md->gd->diskseq, 0u);
        for (const row &r : rows) {
            got g = get(f, r.cmd, r.size);
            EXPECT_EQ(g.ret, 0) << r.name;
            EXPECT_EQ(g.value, r.want) << r.name;
        }

        // The geometry: the driver's heads, sectors and cylinders, the device's start.
        hd_geometry geo = {};
        void *ua;
        // The answer overwrites the zeroed record in user memory, so it is fetched through ua.
        // With 4 heads of 16 sectors a cylinder has 64 sectors, and 2048 / 64 gives 32 cylinders.
        EXPECT_EQ(ioc(f, HDIO_GETGEO, &geo, sizeof(geo), &ua), 0);
        std::string back = test_user::read(ua, sizeof(geo));
        memcpy(&geo, back.data(), sizeof(geo));
        EXPECT_EQ(geo.heads, 4);
        EXPECT_EQ(geo.sectors, 16);
        EXPECT_EQ(geo.cylinders, SECTORS / 64);
        EXPECT_EQ(geo.start, 0u);
        // A zero argument is refused as invalid, -EINVAL, which differs from the -EFAULT that an
        // unmapped non-zero address gets further down.
        EXPECT_EQ(blkdev_ioctl(f, HDIO_GETGEO, 0), -EINVAL);
        EXPECT_EQ(blkdev_ioctl(f, BLKRAGET, 0), -EINVAL);

        // 2^32 sectors need more than the 32-bit answer; the byte size still answers.
        u64 saved = md->whole->bd_nr_sectors;
        // The size is poked into the device directly, as no disk of that size exists. 2^32 sectors
        // of 512 bytes are 2^41 bytes, which fits the 64-bit getter. The real size must be put
        // back before the disk is used or destroyed.
        md->whole->bd_nr_sectors = 1ull << 32;
        EXPECT_EQ(get(f, BLKGETSIZE, 4).ret, -EFBIG);
        got big = get(f, BLKGETSIZE64, 8);
        EXPECT_EQ(big.ret, 0);
        EXPECT_EQ(big.value, 1ull << 41);
        // The largest count that still fits: 2^32 - 1 is 0xffffffff, so the refusal has to begin
        // exactly one sector later.
        md->whole->bd_nr_sectors = (1ull << 32) - 1;
        got edge = get(f, BLKGETSIZE, 4);
        EXPECT_EQ(edge.ret, 0);
        EXPECT_EQ(edge.value, 0xffffffffu);
        md->whole->bd_nr_sectors = saved;

        // A result written to an address nothing maps.
        for (unsigned cmd : {BLKGETSIZE64, BLKGETSIZE, BLKSSZGET, BLKROGET, BLKGETDISKSEQ, BLKBSZGET, HDIO_GETGEO})
            EXPECT_EQ(blkdev_ioctl(f, cmd, reinterpret_cast<unsigned long>(test_user::unmapped())), -EFAULT)
                << std::hex << cmd;
        close_dev(f);
        memdisk::destroy_disk(md);
    });
}

TEST(blkdev_ioctl, setters_change_the_device_and_administrator_rows_refuse_others)
{
    block_test::run([] {
        memdisk::memdisk *md = make();
        struct file *f = open_dev(disk_devt(md->gd));
        ASSERT_FALSE(IS_ERR(f));

        EXPECT_EQ(set_int(f, BLKROSET, 1), 0);
        EXPECT_EQ(get(f, BLKROGET, 4).value, 1u);
        EXPECT_TRUE(bdev_read_only(md->whole));
        EXPECT_EQ(set_int(f, BLKROSET, 0), 0);
        EXPECT_EQ(get(f, BLKROGET, 4).value, 0u);

        // The argument is in sectors and is stored in pages: 256 / 8 = 32. BLKFRASET below writes
        // the same setting, and its 64 sectors leave ra_pages at 8, the number checked again at
        // the end of the test.
        EXPECT_EQ(ioc_value(f, BLKRASET, 256), 0);
        EXPECT_EQ(md->gd->bdi->ra_pages, 32u);
        EXPECT_EQ(get(f, BLKRAGET, 4).value, 256u);
        EXPECT_EQ(ioc_value(f, BLKFRASET, 64), 0);
        EXPECT_EQ(get(f, BLKFRAGET, 4).value, 64u);

        // A block size set through a short exclusive open of a shared opener.
        EXPECT_EQ(set_int(f, BLKBSZSET, 1024), 0);
        EXPECT_EQ(get(f, BLKBSZGET, 4).value, 1024u);
        // 3000 is not a power of two, so it cannot be a block size. The two lines after it
        // separate a null argument, -EINVAL, from an address that cannot be read, -EFAULT.
        EXPECT_EQ(set_int(f, BLKBSZSET, 3000), -EINVAL);
        EXPECT_EQ(blkdev_ioctl(f, BLKBSZSET, 0), -EINVAL);
        EXPECT_EQ(ioc_value(f, BLKBSZSET, reinterpret_cast<unsigned long>(test_user::unmapped())), -EFAULT);
        // Another holder's claim makes the short exclusive open fail.
        static int holder;
        // The address of the static variable identifies the claimant. This open succeeds although
        // f is open, because f holds no claim. BLKBSZSET through f then has to claim the device
        // for a moment and meets this holder.
        struct file *excl = bdev_file_open_by_dev(disk_devt(md->gd), BLK_OPEN_READ | BLK_OPEN_EXCL, &holder, nullptr);
        ASSERT_FALSE(IS_ERR(excl));
        EXPECT_EQ(set_int(f, BLKBSZSET, 512), -EBUSY);
        close_dev(excl);
        // The very request that was just refused now passes, which shows the claim went away with
        // close_dev. It also leaves the block size at 512 for the check after the unprivileged
        // part.
        EXPECT_EQ(set_int(f, BLKBSZSET, 512), 0);
        EXPECT_EQ(blkdev_ioctl(f, BLKFLSBUF, 0), 0);

        // The administrator rows, refused before anything is read.
        unprivileged([&] {
            // The ioctls run while this array is being initialised, so all the refused requests
            // have been made before the first result is compared. Each asks for something that
            // would show if it were carried out, or at least would not return -EACCES.
            struct row {
                const char *name;
                long ret;
            } rows[] = {
                {"BLKROSET", set_int(f, BLKROSET, 1)},
                {"BLKRRPART", blkdev_ioctl(f, BLKRRPART, 0)},
                {"BLKFLSBUF", blkdev_ioctl(f, BLKFLSBUF, 0)},
                {"BLKRASET", ioc_value(f, BLKRASET, 8)},
                {"BLKFRASET", ioc_value(f, BLKFRASET, 8)},
                {"BLKBSZSET", set_int(f, BLKBSZSET, 1024)},
                {"BLKPG", blkpg(f, BLKPG_ADD_PARTITION, 1, 0, 512 * 64)},
            };
            for (const row &r : rows)
                EXPECT_EQ(r.ret, -EACCES) << r.name;
            // The getters stay open to everybody.
            EXPECT_EQ(get(f, BLKGETSIZE64, 8).ret, 0);
        });
        // The refused requests must have left no trace: still writable, still the 8 pages from
        // BLKFRASET and not the 1 page that 8 sectors would give, still 512 and not 1024.
        EXPECT_FALSE(bdev_read_only(md->whole));
        EXPECT_EQ(md->gd->bdi->ra_pages, 8u);
        EXPECT_EQ(block_size(md->whole), 512u);
        close_dev(f);
        memdisk::destroy_disk(md);
    });
}

TEST(blkdev_ioctl, range_requests_check_their_ranges_and_the_open_mode)
{
    block_test::run([] {
        memdisk::memdisk *md = make();
        // Without these limits discard and secure erase answer -EOPNOTSUPP, as the second disk at
        // the end shows, and the rows below would never reach the range checks they are about.
        set_limits(md, 1024, 1024);
        std::vector<u8> ones(SECTORS * 512, 0xab);
        memdisk::write_bytes(md, 0, ones.data(), ones.size());
        struct file *f = open_dev(disk_devt(md->gd));
        ASSERT_FALSE(IS_ERR(f));
        const u64 bytes = SECTORS * 512;
        // Start and length are in bytes. The overflowing rows start at 2^64 - 512, and adding 1024
        // wraps round to 512. A check that only compared the sum with the disk size would accept
        // them.
        struct row {
            const char *name;
            unsigned cmd;
            u64 start, len;
            long want;
        } rows[] = {
            {"discard zero length", BLKDISCARD, 0, 0, -EINVAL},
            {"discard unaligned start", BLKDISCARD, 100, 512, -EINVAL},
            {"discard unaligned length", BLKDISCARD, 0, 100, -EINVAL},
            {"discard past the end", BLKDISCARD, bytes - 512, 1024, -EINVAL},
            {"discard overflowing", BLKDISCARD, ~0ull - 511, 1024, -EINVAL},
            {"zeroout zero length", BLKZEROOUT, 0, 0, -EINVAL},
            {"zeroout zero length inside", BLKZEROOUT, 4096, 0, -EINVAL},
            {"zeroout unaligned", BLKZEROOUT, 256, 512, -EINVAL},
            {"zeroout past the end", BLKZEROOUT, bytes - 512, 1024, -EINVAL},
            {"zeroout overflowing", BLKZEROOUT, ~0ull - 511, 1024, -EINVAL},
            {"secure erase unaligned", BLKSECDISCARD, 0, 100, -EINVAL},
            {"secure erase past the end", BLKSECDISCARD, bytes, 512, -EINVAL},
            {"secure erase overflowing", BLKSECDISCARD, ~0ull - 511, 1024, -EINVAL},
        };
        for (const row &r : rows)
            EXPECT_EQ(range(f, r.cmd, r.start, r.len), r.want) << r.name;
        // After all the refusals the whole disk must still hold the fill byte, so a request that
        // returned an error after doing part of its work would be caught.
        EXPECT_TRUE(all_bytes(md, 0, size_t(bytes), 0xab));
        for (unsigned cmd : {BLKDISCARD, BLKZEROOUT, BLKSECDISCARD})
            EXPECT_EQ(blkdev_ioctl(f, cmd, reinterpret_cast<unsigned long>(test_user::unmapped())), -EFAULT);

        // Zeroing: exactly the range becomes zero on the disk.
        EXPECT_EQ(range(f, BLKZEROOUT, 4096, 8192), 0);
        EXPECT_TRUE(all_bytes(md, 4096, 8192, 0));
        EXPECT_TRUE(all_bytes(md, 0, 4096, 0xab));
        EXPECT_TRUE(all_bytes(md, 12288, 4096, 0xab));
        // Discard and secure erase reach the driver as their operations.
        md->seen.clear();
        // 4096 bytes are 8 sectors, well under the limit of 1024, so each request arrives as a
        // single operation and seen holds two entries. The second starts at byte 8192, that is
        // sector 16.
        EXPECT_EQ(range(f, BLKDISCARD, 0, 4096), 0);
        EXPECT_EQ(range(f, BLKSECDISCARD, 8192, 4096), 0);
        ASSERT_EQ(md->seen.size(), 2u);
        EXPECT_EQ(md->seen[0].opf & REQ_OP_MASK, REQ_OP_DISCARD);
        EXPECT_EQ(md->seen[0].sector, 0u);
        EXPECT_EQ(md->seen[1].opf & REQ_OP_MASK, REQ_OP_SECURE_ERASE);
        EXPECT_EQ(md->seen[1].sector, 16u);
        close_dev(f);

        // A read-only open may not change data: -EBADF.
        struct file *ro = open_dev(disk_devt(md->gd), BLK_OPEN_READ);
        ASSERT_FALSE(IS_ERR(ro));
        for (unsigned cmd : {BLKDISCARD, BLKZEROOUT, BLKSECDISCARD})
            EXPECT_EQ(range(ro, cmd, 0, 512), -EBADF) << std::hex << cmd;
        close_dev(ro);
        memdisk::destroy_disk(md);

        // Without discard or secure-erase limits.
        memdisk::memdisk *plain = make(true, "bioc1");
        // This disk never went through set_limits, so an aligned, in-range request is turned down
        // for lack of support and not for its range.
        f = open_dev(disk_devt(plain->gd));
        EXPECT_EQ(range(f, BLKDISCARD, 0, 512), -EOPNOTSUPP);
        EXPECT_EQ(range(f, BLKSECDISCARD, 0, 512), -EOPNOTSUPP);
        close_dev(f);
        memdisk::destroy_disk(plain);
    });
}

TEST(blkdev_ioctl, a_device_made_read_only_after_a_write_open_keeps_its_data)
{
    block_test::run([] {
        memdisk::memdisk *md = make();
        set_limits(md, 1024, 1024);
        std::vector<u8> ones(SECTORS * 512, 0x5c);
        memdisk::write_bytes(md, 0, ones.data(), ones.size());
        struct file *f = open_dev(disk_devt(md->gd));
        ASSERT_FALSE(IS_ERR(f));
        // The file was opened for writing and keeps that mode, so the open-mode check passes and
        // the refusals below come from the device's flag. That is why they are -EPERM and not the
        // -EBADF of a read-only open.
        ASSERT_EQ(set_int(f, BLKROSET, 1), 0);
        md->seen.clear();
        EXPECT_EQ(range(f, BLKDISCARD, 0, 4096), -EPERM);
        EXPECT_EQ(range(f, BLKZEROOUT, 0, 4096), -EPERM);
        EXPECT_EQ(range(f, BLKSECDISCARD, 0, 4096), -EPERM);
        // Nothing was recorded since the clear, so the refusals happened before any operation
        // reached the driver.
        EXPECT_TRUE(md->seen.empty());
        EXPECT_TRUE(all_bytes(md, 0, SECTORS * 512, 0x5c));
        // The flag can be cleared while the device is read-only, through the same file. The
        // zeroing that then succeeds shows that nothing but the flag stood in the way.
        ASSERT_EQ(set_int(f, BLKROSET, 0), 0);
        EXPECT_EQ(range(f, BLKZEROOUT, 0, 4096), 0);
        EXPECT_TRUE(all_bytes(md, 0, 4096, 0));
        close_dev(f);
        memdisk::destroy_disk(md);
    });
}

TEST(blkdev_ioctl, partition_requests_add_resize_and_delete_with_their_checks)
{
    block_test::run([] {
        memdisk::memdisk *md = make();
        struct file *f = open_dev(disk_devt(md->gd));
        ASSERT_FALSE(IS_ERR(f));
        const s64 bytes = s64(SECTORS * 512);
        // Start and length are in bytes. In the overflowing row 0x7ffffffffffffe00 is 2^63 - 512,
        // so adding 1024 leaves the signed range. The resize row names a partition that does not
        // exist yet and must still fail for its length of 700, no multiple of 512.
        struct row {
            const char *name;
            int op, pno;
            s64 start, length;
        } bad[] = {
            {"pno 0", BLKPG_ADD_PARTITION, 0, 0, 512},
            {"pno below 0", BLKPG_ADD_PARTITION, -1, 0, 512},
            {"unaligned length", BLKPG_ADD_PARTITION, 1, 0, 1000},
            {"unaligned start", BLKPG_ADD_PARTITION, 1, 100, 512},
            {"negative start", BLKPG_ADD_PARTITION, 1, -512, 1024},
            {"zero length", BLKPG_ADD_PARTITION, 1, 0, 0},
            {"negative length", BLKPG_ADD_PARTITION, 1, 0, -512},
            {"overflowing", BLKPG_ADD_PARTITION, 1, 0x7ffffffffffffe00ll, 1024},
            {"start at the end", BLKPG_ADD_PARTITION, 1, bytes, 512},
            {"end past the end", BLKPG_ADD_PARTITION, 1, bytes - 512, 1024},
            {"unknown op", 4, 1, 0, 512},
            {"resize unaligned", BLKPG_RESIZE_PARTITION, 1, 0, 700},
        };
        for (const row &r : bad)
            EXPECT_EQ(blkpg(f, r.op, r.pno, r.start, r.length), -EINVAL) << r.name;
        EXPECT_EQ(xa_load(&md->gd->part_tbl, 1), nullptr);
        // Bad record addresses: the request, and the partition it points at.
        EXPECT_EQ(blkdev_ioctl(f, BLKPG, reinterpret_cast<unsigned long>(test_user::unmapped())), -EFAULT);
        // The outer record can be read here and only the address inside it is bad, so this reaches
        // the second copy from user memory, which the line before never gets to.
        blkpg_ioctl_arg a = {BLKPG_ADD_PARTITION, 0, 0, u32(reinterpret_cast<unsigned long>(test_user::unmapped()))};
        EXPECT_EQ(ioc(f, BLKPG, &a, sizeof(a)), -EFAULT);

        // The request is in bytes and the device keeps sectors: 64 * 512 becomes start sector 64,
        // and 256 * 512 becomes a size of 256 sectors.
        EXPECT_EQ(blkpg(f, BLKPG_ADD_PARTITION, 1, 64 * 512, 256 * 512), 0);
        auto *part = static_cast<block_device *>(xa_load(&md->gd->part_tbl, 1));
        ASSERT_NE(part, nullptr);
        EXPECT_EQ(part->bd_start_sect, 64u);
        EXPECT_EQ(bdev_nr_sectors(part), 256u);
        // The resize works on the existing device: the pointer fetched before it sees the new size
        // of 512 sectors. No reference was taken on part, so it must not be used after the delete
        // below.
        EXPECT_EQ(blkpg(f, BLKPG_RESIZE_PARTITION, 1, 64 * 512, 512 * 512), 0);
        EXPECT_EQ(bdev_nr_sectors(part), 512u);

        // On the partition: BLKPG and BLKRRPART are the whole disk's; the geometry starts there.
        struct file *pf = open_dev(part->bd_dev);
        ASSERT_FALSE(IS_ERR(pf));
        // Sectors 1024 to 1087 lie inside the disk and clear of partition 1, which covers 64 to
        // 575. The request would be in order on the whole disk, so the refusal is due to the file
        // being a partition's.
        EXPECT_EQ(blkpg(pf, BLKPG_ADD_PARTITION, 2, 1024 * 512, 64 * 512), -EINVAL);
        EXPECT_EQ(blkdev_ioctl(pf, BLKRRPART, 0), -EINVAL);
        hd_geometry geo = {};
        void *ua;
        EXPECT_EQ(ioc(pf, HDIO_GETGEO, &geo, sizeof(geo), &ua), 0);
        memcpy(&geo, test_user::read(ua, sizeof(geo)).data(), sizeof(geo));
        EXPECT_EQ(geo.start, 64u);
        // With a partition open the rescan of the disk is refused.
        EXPECT_EQ(blkdev_ioctl(f, BLKRRPART, 0), -EBUSY);
        close_dev(pf);

        // Start and length are 0, which an add refuses. A delete goes by the partition number, so
        // they do no harm here.
        EXPECT_EQ(blkpg(f, BLKPG_DEL_PARTITION, 1, 0, 0), 0);
        EXPECT_EQ(xa_load(&md->gd->part_tbl, 1), nullptr);
        EXPECT_EQ(blkdev_ioctl(f, BLKRRPART, 0), 0);
        close_dev(f);
        memdisk::destroy_disk(md);
    });
}

TEST(blkdev_ioctl, numbers_not_in_the_table_reach_the_driver_and_absent_services_are_not_ttys)
{
    block_test::run([] {
        memdisk::memdisk *md = make();
        struct file *f = open_dev(disk_devt(md->gd));
        ASSERT_FALSE(IS_ERR(f));
        // Without a driver slot every such number is not a tty request.
        EXPECT_EQ(blkdev_ioctl(f, 0x20001266, 0), -ENOTTY);
        // The slot is filled while the file is already open and takes effect at once, since the
        // driver's operation is looked up at the time of the call. It is emptied again before the
        // disk goes away.
        md->fops.ioctl = recording_ioctl;
        driver_cmds.clear();
        std::vector<unsigned> to_driver = {0x20001266, 0x1234, 0x80045430};
        for (unsigned n = 0x2000126a; n <= 0x20001273; n++)
            to_driver.push_back(n);
        for (unsigned n : to_driver)
            EXPECT_EQ(blkdev_ioctl(f, n, 0), 42) << std::hex << n;
        // Comparing the whole lists checks that each number arrived unchanged, once and in order.
        EXPECT_EQ(driver_cmds, to_driver);
        driver_cmds.clear();
        // The driver stub is still installed and would answer 42, so -ENOTTY shows that these
        // numbers are settled before the driver is asked. The full number counts: 0xc0481273 is
        // refused here, while 0x20001273, with the same low half, went to the driver above.
        const unsigned absent[] = {0xc0481273, 0x20001274, 0x20001275, 0x20001276, 0xc0c0128e, 0xc0101282,
                                   0x80101283, 0x80101286, 0x80101287, 0x80101288, 0xc010128e, 0xc0401289,
                                   0xc030128a, 0xc040128b};
        for (unsigned n : absent)
            EXPECT_EQ(blkdev_ioctl(f, n, 0), -ENOTTY) << std::hex << n;
        EXPECT_TRUE(driver_cmds.empty());
        md->fops.ioctl = nullptr;
        close_dev(f);
        memdisk::destroy_disk(md);
    });
}

TEST(blkdev_ioctl, reservations_pass_their_checks_to_the_driver)
{
    block_test::run([] {
        memdisk::memdisk *md = make();
        struct file *f = open_dev(disk_devt(md->gd));
        ASSERT_FALSE(IS_ERR(f));
        // The fields are chosen to differ so that a swap shows in the recorded text, which lists
        // key, second key, type and flags. The reservation {3, 4, 1} has key 3, type 4 and flag 1
        // and is recorded as "reserve 3 0 4 1".
        pr_registration reg = {1, 2, 1, 0};
        pr_reservation rsv = {3, 4, 1};
        pr_preempt pre = {5, 6, 7, 0};
        pr_clear clr = {8, 0, 0};
        EXPECT_EQ(ioc(f, IOC_PR_REGISTER, &reg, sizeof(reg)), 0);
        EXPECT_EQ(ioc(f, IOC_PR_RESERVE, &rsv, sizeof(rsv)), 0);
        // The same record serves for reserve and release, but release accepts no flags, so the bit
        // must be dropped first.
        rsv.flags = 0;
        EXPECT_EQ(ioc(f, IOC_PR_RELEASE, &rsv, sizeof(rsv)), 0);
        EXPECT_EQ(ioc(f, IOC_PR_PREEMPT, &pre, sizeof(pre)), 0);
        EXPECT_EQ(ioc(f, IOC_PR_PREEMPT_ABORT, &pre, sizeof(pre)), 0);
        EXPECT_EQ(ioc(f, IOC_PR_CLEAR, &clr, sizeof(clr)), 0);
        EXPECT_EQ(pr_calls_of(md), (std::vector<std::string>{"register 1 2 0 1", "reserve 3 0 4 1", "release 3 0 4 0",
                                                          "preempt 5 6 7 0", "preempt-abort 5 6 7 0",
                                                          "clear 8 0 0 0"}));
        md->pr_calls.clear();
        // Flags: register and reserve take bit 0 only, the others none.
        reg.flags = 2;
        EXPECT_EQ(ioc(f, IOC_PR_REGISTER, &reg, sizeof(reg)), -EOPNOTSUPP);
        rsv.flags = 2;
        EXPECT_EQ(ioc(f, IOC_PR_RESERVE, &rsv, sizeof(rsv)), -EOPNOTSUPP);
        // Bit 0 was accepted by reserve a moment ago and is refused by release, so the mask of
        // permitted flags belongs to the request, not to the record.
        rsv.flags = 1;
        EXPECT_EQ(ioc(f, IOC_PR_RELEASE, &rsv, sizeof(rsv)), -EOPNOTSUPP);
        pre.flags = 1;
        EXPECT_EQ(ioc(f, IOC_PR_PREEMPT, &pre, sizeof(pre)), -EOPNOTSUPP);
        clr.flags = 1;
        EXPECT_EQ(ioc(f, IOC_PR_CLEAR, &clr, sizeof(clr)), -EOPNOTSUPP);
        for (unsigned cmd : {IOC_PR_REGISTER, IOC_PR_RESERVE, IOC_PR_RELEASE, IOC_PR_PREEMPT, IOC_PR_CLEAR,
                             IOC_PR_READ_KEYS})
            EXPECT_EQ(blkdev_ioctl(f, cmd, reinterpret_cast<unsigned long>(test_user::unmapped())), -EFAULT);
        EXPECT_TRUE(pr_calls_of(md).empty());
        // The driver's answer is the request's.
        md->pr_answer = -EIO;
        // The flag left over from the refusal above has to go. With it the request would end in
        // -EOPNOTSUPP and never fetch the driver's -EIO.
        clr.flags = 0;
        EXPECT_EQ(ioc(f, IOC_PR_CLEAR, &clr, sizeof(clr)), -EIO);
        md->pr_answer = 0;

        // Read keys: the copy is bounded by the smaller of the room and the device's count; the
        // record gets the generation and the device's count.
        md->pr_keys = {11, 12, 13, 14, 15};
        struct keys_case {
            u32 room;
            u32 copied;
        } cases[] = {{3, 3}, {5, 5}, {8, 5}, {0, 0}};
        for (const keys_case &c : cases) {
            // Nine slots for at most eight requested keys, all preset to a filler, so a copy that
            // runs too far overwrites a slot that is checked. With room for 3 the result is 11,
            // 12, 13 and six fillers, while num_keys still reports 5.
            std::vector<unsigned long long> fill(9, 0xeeeeeeeeeeeeeeeeull);
            void *keys = test_user::place(fill.data(), fill.size() * 8);
            pr_read_keys rk = {0, c.room, reinterpret_cast<unsigned long>(keys)};
            void *urk;
            EXPECT_EQ(ioc(f, IOC_PR_READ_KEYS, &rk, sizeof(rk), &urk), 0) << c.room;
            memcpy(&rk, test_user::read(urk, sizeof(rk)).data(), sizeof(rk));
            EXPECT_EQ(rk.generation, 7u);
            EXPECT_EQ(rk.num_keys, 5u);
            std::string back = test_user::read(keys, fill.size() * 8);
            const u64 *k = reinterpret_cast<const u64 *>(back.data());
            for (u32 i = 0; i < 9; i++)
                EXPECT_EQ(k[i], i < c.copied ? 11 + i : 0xeeeeeeeeeeeeeeeeull) << c.room << " key " << i;
        }
        // 65537 is one more than 2^16 and is refused for its size with -EINVAL. The next request
        // has a small count but a bad key address, and fails with -EFAULT when the keys are copied
        // out.
        pr_read_keys too_many = {0, 65537, 0};
        EXPECT_EQ(ioc(f, IOC_PR_READ_KEYS, &too_many, sizeof(too_many)), -EINVAL);
        pr_read_keys bad_keys = {0, 2, reinterpret_cast<unsigned long>(test_user::unmapped())};
        EXPECT_EQ(ioc(f, IOC_PR_READ_KEYS, &bad_keys, sizeof(bad_keys)), -EFAULT);
        pr_read_reservation rr = {};
        void *urr;
        EXPECT_EQ(ioc(f, IOC_PR_READ_RESERVATION, &rr, sizeof(rr), &urr), 0);
        memcpy(&rr, test_user::read(urr, sizeof(rr)).data(), sizeof(rr));
        EXPECT_EQ(rr.key, 0x1234u);
        EXPECT_EQ(rr.generation, 9u);
        EXPECT_EQ(rr.type, 5u);

        // A partition is refused even for an administrator.
        ASSERT_EQ(blkpg(f, BLKPG_ADD_PARTITION, 1, 64 * 512, 64 * 512), 0);
        struct file *pf = open_dev(part_devt(md->gd, 1));
        ASSERT_FALSE(IS_ERR(pf));
        // A request without flags that the whole disk would accept, so the -EPERM comes from the
        // partition. The calls are cleared so that the list compared after the unprivileged part
        // shows what got through from here on.
        rsv = {3, 4, 0};
        md->pr_calls.clear();
        EXPECT_EQ(ioc(pf, IOC_PR_RESERVE, &rsv, sizeof(rsv)), -EPERM);
        EXPECT_EQ(ioc(pf, IOC_PR_READ_RESERVATION, &rr, sizeof(rr)), -EPERM);
        close_dev(pf);
        close_dev(f);

        // Without the capability: changing requests need a write open, reading ones a read open.
        struct file *ro = open_dev(disk_devt(md->gd), BLK_OPEN_READ);
        ASSERT_FALSE(IS_ERR(ro));
        unprivileged([&] {
            EXPECT_EQ(ioc(ro, IOC_PR_RESERVE, &rsv, sizeof(rsv)), -EPERM);
            EXPECT_EQ(ioc(ro, IOC_PR_CLEAR, &clr, sizeof(clr)), -EPERM);
            EXPECT_EQ(ioc(ro, IOC_PR_READ_RESERVATION, &rr, sizeof(rr)), 0);
        });
        close_dev(ro);
        // One entry: neither the requests on the partition nor the two changing requests through
        // the read-only file got as far as the driver.
        EXPECT_EQ(pr_calls_of(md), std::vector<std::string>{"read-reservation 0 0 0 0"});
        memdisk::destroy_disk(md);

        // A driver without reservation operations.
        memdisk::memdisk *plain = make(false, "bioc1");
        f = open_dev(disk_devt(plain->gd));
        EXPECT_EQ(ioc(f, IOC_PR_RESERVE, &rsv, sizeof(rsv)), -EOPNOTSUPP);
        EXPECT_EQ(ioc(f, HDIO_GETGEO, &rr, sizeof(rr)), -ENOTTY);
        close_dev(f);
        memdisk::destroy_disk(plain);
    });
}
