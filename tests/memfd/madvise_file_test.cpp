// Memory advice, residency and msync over file mappings of memfds (tmpfs files) on the booted
// kernel: dropping a private file mapping's copies, punching holes through ADV_REMOVE and its
// refusals, page-out left alone on a file the caller could not write, mincore of cached pages
// that are not mapped and of files the caller may not examine, and msync over a gap.
#include "../fs/dirops_env.h"

#include <cstring>
#include <string>

#include <tests/shared/user_mm.h>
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
bool faulted(user_mm &u, unsigned long addr, unsigned flags)
{
    vm_fault_t r = u.fault(addr, flags);
    return !(r & VM_FAULT_ERROR_MASK) && pte_present(u.pte(addr));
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

} // namespace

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
