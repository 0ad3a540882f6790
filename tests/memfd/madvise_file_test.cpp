// Memory advice, residency and msync over file mappings on the booted kernel.  On memfds (tmpfs
// files): dropping a private file mapping's copies, punching holes through ADV_REMOVE and its
// refusals, page-out left alone on a file the caller could not write, mincore of cached pages
// that are not mapped and of files the caller may not examine, and msync over a gap.  On a
// regular file of a testfs instance, whose reads fill zeroed folios and whose fsync records the
// ranges it is asked for: page-out of clean file pages and msync's write-back of each mapped
// part.
#include "../fs/dirops_env.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <tests/fs/fs_env.h>
#include <tests/pagecache/pagecache_env.h>
#include <tests/shared/bdi_env.h>
#include <vorel/backing-dev.h>
#include <vorel/workqueue.h>
#include <tests/shared/user_mm.h>
#include <vorel/file.h>
#include <vorel/lru.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/fs.h>
#include <vorel/memfd.h>
#include <vorel/mman.h>
#include <vorel/pagemap.h>
#include <vorel/shmem_fs.h>
#include <vorel/slab.h>
#include <vorel/syscalls.h>
#include <vorel/task_work.h>
#include <vorel/uaccess.h>

using namespace vorel;
using namespace dirops_test;

namespace {

constexpr unsigned long PG = 4096, A = 0x10000000, V = 0x20000000;
constexpr unsigned FAULT_READ = FAULT_REQ_DEFAULT | FAULT_REQ_USER;
constexpr unsigned FAULT_WRITE = FAULT_READ | FAULT_REQ_WRITE;

struct madvise_file : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

// A memfd of pages pages, each filled with its own byte ('a' + page), and its file.
struct memfd_file {
    long fd;
    struct file *f;
    explicit memfd_file(unsigned pages)
    {
        fd = sc(sys_memfd_create, ua("adv"), MFD_SEALABLE);
        EXPECT_GE(fd, 0);
        f = fget(unsigned(fd));
        fput(f);
        std::string data;
        for (unsigned i = 0; i < pages; i++)
            data.append(PG, char('a' + i));
        loff_t pos = 0;
        EXPECT_EQ(kernel_write(f, data.data(), data.size(), &pos), vorel::ssize_t(data.size()));
    }
    ~memfd_file()
    {
        close_fd(unsigned(fd));
        task_work_run();
        flush_delayed_fput();
    }
};

// The user-copy path walks the tables of the address space under test.
struct user_copies {
    unsigned long saved;
    explicit user_copies(user_mm &u) : saved(current->thread.pgdir)
    {
        current->thread.pgdir = reinterpret_cast<unsigned long>(u.mm.pgd);
    }
    ~user_copies() { current->thread.pgdir = saved; }
};

long map_file(struct file *f, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags)
{
    return long(vm_mmap(f, addr, len, prot, flags | MAP_FIXED, 0));
}
// A fault that mapped the page: any result without an error bit.
// A fault that released the lock to wait for the read is taken again, as the fault path does.
bool faulted(user_mm &u, unsigned long addr, unsigned flags)
{
    for (int tries = 0; tries < 3; tries++) {
        vm_fault_t r = u.fault(addr, flags | (tries ? FAULT_REQ_RETRIED : 0));
        if (r & VM_FAULT_ERROR_MASK) {
            ADD_FAILURE() << "fault result " << std::hex << r;
            return false;
        }
        if (pte_present(u.pte(addr)))
            return true;
    }
    return false;
}
char byte_at(user_mm &u, unsigned long addr) { return static_cast<char *>(u.page_of(addr))[addr & (PG - 1)]; }
std::string user_bytes(unsigned long addr, size_t n)
{
    auto *k = static_cast<char *>(kmalloc(n, GFP_KERNEL));
    EXPECT_EQ(copy_from_user(k, reinterpret_cast<const void *>(addr), n), 0u);
    std::string s(k, n);
    kfree(k);
    return s;
}
// mincore's bytes for n pages from addr, through a vector page of its own at V.
std::string mincore_of(user_mm &u, unsigned long addr, unsigned long n)
{
    mmap_read_lock(&u.mm);
    bool have = vma_lookup(&u.mm, V);
    mmap_read_unlock(&u.mm);
    if (!have)
        EXPECT_EQ(long(vm_mmap(nullptr, V, PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0)),
                  long(V));
    EXPECT_TRUE(faulted(u, V, FAULT_WRITE));
    user_copies uc(u);
    EXPECT_EQ(sys_mincore(addr, n * PG, reinterpret_cast<unsigned char *>(V)), 0);
    return user_bytes(V, n);
}
char file_byte(struct file *f, loff_t pos)
{
    char c = 0;
    EXPECT_EQ(kernel_read(f, &c, 1, &pos), 1);
    return c;
}

// The caller as another user without capabilities, for the object's lifetime.
struct as_stranger {
    cred c;
    const cred *saved;
    as_stranger() : c(*current_cred()), saved(current->cred)
    {
        c.fsuid = c.euid = c.uid = 2000;
        c.cap_effective = 0;
        current->cred = &c;
    }
    ~as_stranger() { current->cred = saved; }
};

// The regular file's operations: zero-filled reads, an fsync that records its ranges.
struct fsync_call {
    loff_t start, end;
    int datasync;
    bool operator==(const fsync_call &) const = default;
};
std::vector<fsync_call> fsyncs;
int reg_read_folio(struct file *, folio *f)
{
    std::memset(page_address(&f->p), 0, folio_bytes(f));
    folio_end_read(f, true);
    return 0;
}
int reg_fsync(struct file *, loff_t start, loff_t end, int datasync)
{
    fsyncs.push_back({start, end, datasync});
    return 0;
}
constexpr address_space_ops reg_aops = {.read_folio = reg_read_folio, .dirty_folio = filemap_dirty_folio};
constexpr file_ops reg_fops = [] {
    file_ops f{};
    f.read_iter = generic_file_read_iter;
    f.mmap = generic_file_mmap;
    f.fsync = reg_fsync;
    return f;
}();

// Runs body with an open regular file of size bytes on a testfs instance.
void with_regular_file(loff_t size, const std::function<void(struct file *, address_space *)> &body)
{
    pc_test::boot();
    fs_test::run([&] {
        fs_test::register_testfs();
        bdi_test::online();
        vfsmount *mnt = kern_mount(&fs_test::testfs_type);
        ASSERT_FALSE(IS_ERR(mnt));
        // A device with a readahead window, so that read-ahead advice has pages to read.
        backing_dev_info *saved = mnt->mnt_sb->s_bdi;
        backing_dev_info *bdi = bdi_alloc(-1);
        ASSERT_NE(bdi, nullptr);
        bdi->ra_pages = 32;
        ASSERT_EQ(bdi_register(bdi, "madvtest"), 0);
        mnt->mnt_sb->s_bdi = bdi;
        static u64 next_ino = 7000;
        inode *ino = fs_test::cached_inode(mnt->mnt_sb, next_ino++);
        ASSERT_NE(ino, nullptr);
        ino->i_mapping->aops = &reg_aops;
        i_size_write(ino, size);
        struct file *f = alloc_file_pseudo(ino, mnt, "reg", O_RDWR, &reg_fops);
        ASSERT_FALSE(IS_ERR(f));
        fsyncs.clear();
        body(f, ino->i_mapping);
        fput(f);
        task_work_run();
        flush_delayed_fput();
        pc_test::empty_mapping(ino->i_mapping);
        lru_add_drain();
        mnt->mnt_sb->s_bdi = saved;
        kern_unmount(mnt);
        cancel_delayed_work_sync(&bdi->wb.bw_dwork);
        bdi_unregister(bdi);
        bdi_put(bdi);
    });
}

// Whether the cache holds a folio at index.
const void *filemap_get_entry_page(address_space *mapping, pgoff_t index)
{
    void *e = filemap_get_entry(mapping, index);
    if (!e || xa_is_value(e))
        return nullptr;
    folio_put(static_cast<folio *>(e));
    return e;
}

unsigned cached(address_space *mapping)
{
    unsigned n = 0;
    unsigned long index = 0;
    for (void *e = xa_find(&mapping->page_array, &index, ~0ul, XA_PRESENT); e;
         e = xa_find_after(&mapping->page_array, &index, ~0ul, XA_PRESENT))
        n += !xa_is_value(e);
    return n;
}

} // namespace

TEST_F(madvise_file, pageout_frees_clean_file_pages_at_once)
{
    with_regular_file(3 * PG, [](struct file *f, address_space *mapping) {
        user_mm u;
        u.use();
        ASSERT_EQ(map_file(f, A, 3 * PG, PROT_READ, MAP_SHARED), long(A));
        for (unsigned long a = A; a < A + 3 * PG; a += PG)
            ASSERT_TRUE(faulted(u, a, FAULT_READ));
        lru_add_drain();
        ASSERT_EQ(cached(mapping), 3u);
        EXPECT_EQ(sys_madvise(A, 2 * PG, ADV_PAGEOUT), 0);
        EXPECT_EQ(u.pte(A), 0u);
        EXPECT_EQ(u.pte(A + PG), 0u);
        EXPECT_TRUE(pte_present(u.pte(A + 2 * PG))) << "outside the range";
        EXPECT_EQ(cached(mapping), 1u) << "the two clean pages left the cache";
        EXPECT_EQ(mincore_of(u, A, 3), std::string("\0\0\1", 3));
        // The pages come back from the file.
        ASSERT_TRUE(faulted(u, A, FAULT_READ));
        EXPECT_EQ(byte_at(u, A), '\0');
    });
}

TEST_F(madvise_file, willneed_reads_a_file_range_into_the_cache_without_mapping_it)
{
    with_regular_file(8 * PG, [](struct file *f, address_space *mapping) {
        user_mm u;
        u.use();
        ASSERT_EQ(long(vm_mmap(f, A, 4 * PG, PROT_READ, MAP_PRIVATE | MAP_FIXED, 2 * PG)), long(A));
        ASSERT_EQ(cached(mapping), 0u);
        EXPECT_EQ(sys_madvise(A + PG, 2 * PG, ADV_WILLNEED), 0);
        EXPECT_GE(cached(mapping), 2u);
        EXPECT_NE(filemap_get_entry_page(mapping, 3), nullptr) << "file page 3 (the area's second)";
        EXPECT_NE(filemap_get_entry_page(mapping, 4), nullptr);
        EXPECT_EQ(u.pte(A + PG), 0u) << "read in, not mapped";
        EXPECT_EQ(mincore_of(u, A + PG, 2), std::string("\1\1", 2));
    });
}

TEST_F(madvise_file, msync_writes_back_each_mapped_part_of_a_shared_file)
{
    with_regular_file(8 * PG, [](struct file *f, address_space *) {
        user_mm u;
        u.use();
        // File pages 1-2 at A, a gap, file page 5 at A + 3 pages; a private map of page 0.
        ASSERT_EQ(long(vm_mmap(f, A, 2 * PG, PROT_READ, MAP_SHARED | MAP_FIXED, PG)), long(A));
        ASSERT_EQ(long(vm_mmap(f, A + 3 * PG, PG, PROT_READ, MAP_SHARED | MAP_FIXED, 5 * PG)), long(A + 3 * PG));
        ASSERT_EQ(long(vm_mmap(f, A + 4 * PG, PG, PROT_READ, MAP_PRIVATE | MAP_FIXED, 0)), long(A + 4 * PG));
        EXPECT_EQ(sys_msync(A + PG, 4 * PG, MS_SYNC), -ENOMEM);
        const std::vector<fsync_call> want = {{2 * PG, 3 * PG - 1, 1}, {5 * PG, 6 * PG - 1, 1}};
        EXPECT_EQ(fsyncs, want) << "the shared parts, not the gap or the private area";
        fsyncs.clear();
        EXPECT_EQ(sys_msync(A, 4 * PG, MS_ASYNC), -ENOMEM);
        EXPECT_EQ(sys_msync(A, 2 * PG, MS_ASYNC | MS_INVALIDATE), 0);
        EXPECT_TRUE(fsyncs.empty()) << "only a synchronous msync writes back";
    });
}

TEST_F(madvise_file, dontneed_on_a_private_file_mapping_drops_the_copies_and_refaults_the_file)
{
    dirops_test::run([] {
        user_mm u;
        u.use();
        memfd_file m(2);
        ASSERT_EQ(map_file(m.f, A, 2 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE), long(A));
        ASSERT_TRUE(faulted(u, A, FAULT_WRITE));
        static_cast<char *>(u.page_of(A))[0] = 'X';
        ASSERT_TRUE(faulted(u, A + PG, FAULT_READ));
        folio *cached = page_folio(pfn_to_page(pte_pfn(u.pte(A + PG))));
        EXPECT_EQ(byte_at(u, A), 'X') << "the private copy";
        EXPECT_EQ(sys_madvise(A, 2 * PG, ADV_DONTNEED), 0);
        EXPECT_EQ(u.pte(A), 0u);
        EXPECT_EQ(u.pte(A + PG), 0u);
        ASSERT_TRUE(faulted(u, A, FAULT_READ));
        EXPECT_EQ(byte_at(u, A), 'a') << "the file's page again";
        EXPECT_EQ(file_byte(m.f, 0), 'a');
        ASSERT_TRUE(faulted(u, A + PG, FAULT_READ));
        EXPECT_EQ(page_folio(pfn_to_page(pte_pfn(u.pte(A + PG)))), cached) << "the cache kept its page";
        // Lazy freeing is for anonymous memory only.
        EXPECT_EQ(sys_madvise(A, PG, ADV_FREE), -EINVAL);
        // Read-ahead of a tmpfs range finds nothing swapped out.
        EXPECT_EQ(sys_madvise(A, 2 * PG, ADV_WILLNEED), 0);
    });
}

TEST_F(madvise_file, remove_punches_a_hole_in_a_shared_mapping_and_refuses_others)
{
    dirops_test::run([] {
        user_mm u;
        u.use();
        memfd_file m(3);
        ASSERT_EQ(map_file(m.f, A, 3 * PG, PROT_READ | PROT_WRITE, MAP_SHARED), long(A));
        ASSERT_EQ(map_file(m.f, A + 4 * PG, PG, PROT_READ | PROT_WRITE, MAP_PRIVATE), long(A + 4 * PG));
        ASSERT_TRUE(faulted(u, A + PG, FAULT_WRITE));
        EXPECT_EQ(sys_madvise(A + 4 * PG, PG, ADV_REMOVE), -EACCES) << "a private mapping";
        EXPECT_EQ(sys_madvise(A + PG, PG, ADV_REMOVE), 0);
        EXPECT_EQ(u.pte(A + PG), 0u);
        ASSERT_TRUE(faulted(u, A + PG, FAULT_READ));
        EXPECT_EQ(byte_at(u, A + PG), '\0') << "the hole reads back zeros";
        EXPECT_EQ(byte_at(u, A + PG + 4095), '\0');
        EXPECT_EQ(file_byte(m.f, PG + 5), '\0');
        EXPECT_EQ(file_byte(m.f, 0), 'a');
        EXPECT_EQ(file_byte(m.f, 2 * PG), 'c');
        EXPECT_EQ(i_size_read(m.f->f_inode), loff_t(3 * PG)) << "the size stays";
        ASSERT_EQ(sys_mlock(A, PG), 0);
        EXPECT_EQ(sys_madvise(A, PG, ADV_REMOVE), -EINVAL) << "a locked area";
        EXPECT_EQ(file_byte(m.f, 0), 'a');
        // Anonymous memory has no backing file.
        ASSERT_EQ(long(vm_mmap(nullptr, V, PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0)),
                  long(V));
        EXPECT_EQ(sys_madvise(V, PG, ADV_REMOVE), -EINVAL);
    });
}

TEST_F(madvise_file, mincore_reports_cached_pages_and_all_pages_of_files_it_may_not_examine)
{
    dirops_test::run([] {
        user_mm u;
        u.use();
        memfd_file m(2); // before the user copies: its name is placed in memory of its own
        user_copies uc(u);
        // A third page is not in the cache.
        ASSERT_EQ(sc(sys_ftruncate, fdarg(int(m.fd)), 3 * PG), 0);
        ASSERT_EQ(map_file(m.f, A, 3 * PG, PROT_READ, MAP_SHARED), long(A));
        ASSERT_EQ(long(vm_mmap(nullptr, V, PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0)),
                  long(V));
        ASSERT_TRUE(faulted(u, V, FAULT_WRITE));
        auto *vec = reinterpret_cast<unsigned char *>(V);
        EXPECT_EQ(u.pte(A), 0u) << "nothing mapped yet";
        EXPECT_EQ(sys_mincore(A, 3 * PG, vec), 0);
        EXPECT_EQ(user_bytes(V, 3), std::string("\1\1\0", 3)) << "cached but unmapped pages are resident";
        // Another user who may neither write the file nor owns it learns nothing.
        inode *ino = m.f->f_inode;
        umode_t mode = ino->i_mode;
        ino->i_mode = S_IFREG | 0444;
        {
            as_stranger s;
            EXPECT_EQ(sys_mincore(A, 3 * PG, vec), 0);
            EXPECT_EQ(user_bytes(V, 3), std::string("\1\1\1", 3));
            // Page-out of a shared file the caller could not write is left alone.
            ASSERT_TRUE(faulted(u, A, FAULT_READ));
            EXPECT_EQ(sys_madvise(A, 3 * PG, ADV_PAGEOUT), 0);
            EXPECT_TRUE(pte_present(u.pte(A)));
        }
        ino->i_mode = mode;
    });
}

TEST_F(madvise_file, msync_of_shared_file_areas_and_gaps)
{
    dirops_test::run([] {
        user_mm u;
        u.use();
        memfd_file m(4);
        ASSERT_EQ(map_file(m.f, A, 2 * PG, PROT_READ | PROT_WRITE, MAP_SHARED), long(A));
        ASSERT_EQ(long(vm_mmap(m.f, A + 3 * PG, PG, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, 3 * PG)),
                  long(A + 3 * PG));
        ASSERT_TRUE(faulted(u, A, FAULT_WRITE));
        static_cast<char *>(u.page_of(A))[1] = 'Z';
        EXPECT_EQ(sys_msync(A, 2 * PG, MS_SYNC), 0);
        EXPECT_EQ(file_byte(m.f, 1), 'Z') << "a shared mapping is the file's cache";
        EXPECT_EQ(sys_msync(A, 4 * PG, MS_SYNC), -ENOMEM) << "the mapped parts done, the gap reported";
        EXPECT_EQ(sys_msync(A, 4 * PG, MS_ASYNC), -ENOMEM);
        EXPECT_EQ(sys_msync(A + 3 * PG, PG, MS_SYNC | MS_INVALIDATE), 0);
        ASSERT_EQ(sys_mlock(A + 3 * PG, PG), 0);
        EXPECT_EQ(sys_msync(A, 4 * PG, MS_INVALIDATE), -EBUSY) << "the gap first, then the locked area";
    });
}
