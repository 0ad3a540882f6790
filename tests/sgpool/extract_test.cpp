// Scatterlists from I/O iterators: per kind, the entries describe exactly the bytes the
// iterator holds (read back through the list), the iterator advances by them, a size above
// what the iterator holds loses nothing, a failing later extraction leaves table and iterator
// as they were, and the discard kind is refused.
#include <cstring>
#include <string>
#include <vector>

#include <tests/shared/warn_capture.h>
#include <uaccess/user_space.h>
#include <vorel/errno.h>
#include <vorel/mm.h>
#include <vorel/scatterlist.h>
#include <vorel/slab.h>
#include <vorel/uio.h>
#include <vorel/vmalloc.h>

using namespace vorel;
using test_uspace::user_space;

namespace {

constexpr u32 UA = 0x26000000;

struct to_sg : testing::Test {
    user_space us;
    scatterlist sgl[32];
    sg_table t{};
    void SetUp() override
    {
        sg_init_table(sgl, 32);
        t.sgl = sgl;
    }
    // The bytes the table's entries describe.
    std::string bytes()
    {
        sg_mark_end(&sgl[t.nents - 1]);
        std::string s(size_t(1) << 16, '\0');
        s.resize(sg_copy_to_buffer(sgl, t.nents, s.data(), s.size()));
        sg_unmark_end(&sgl[t.nents - 1]);
        return s;
    }
    void unpin_all()
    {
        for (unsigned i = 0; i < t.nents; i++)
            unpin_user_page(sg_page(&sgl[i]));
    }
};

std::string pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = char(i * 131 + size_t(seed) + i / 4096);
    return s;
}

} // namespace

TEST_F(to_sg, a_user_buffer_is_pinned_page_by_page_and_a_large_size_loses_nothing)
{
    us.map_range(UA, 4 * PAGE_SIZE);
    std::string data = pattern(4 * PAGE_SIZE, 1);
    us.fill(UA, data.data(), u32(data.size()));
    iov_iter it;
    iov_iter_ubuf(&it, ITER_SOURCE, user_space::ptr(UA + 100), 9000);
    // More than the iterator holds: its 9000 bytes, all kept.
    EXPECT_EQ(extract_iter_to_sg(&it, 100000, &t, 32, 0), 9000);
    EXPECT_EQ(t.nents, 3u) << "4096-100, 4096, the rest";
    EXPECT_EQ(sgl[0].pg_offset, 100u);
    EXPECT_EQ(sgl[0].length, 3996u);
    EXPECT_EQ(bytes(), data.substr(100, 9000));
    EXPECT_EQ(iov_iter_count(&it), 0u);
    EXPECT_EQ(extract_iter_to_sg(&it, 100, &t, 32, 0), 0) << "nothing left";
    unpin_all();
}

TEST_F(to_sg, a_failing_later_extraction_leaves_table_and_iterator_as_they_were)
{
    us.map_range(UA, 2 * PAGE_SIZE);
    // The second segment is not mapped: its extraction fails after the first succeeded.
    iovec v[2] = {{user_space::ptr(UA), 5000}, {user_space::ptr(0x30000000), 100}};
    iov_iter it;
    iov_iter_init(&it, ITER_SOURCE, v, 2, 5100);
    iov_iter_state before;
    iov_iter_save_state(&it, &before);
    long r = extract_iter_to_sg(&it, 5100, &t, 32, 0);
    EXPECT_LT(r, 0);
    EXPECT_EQ(t.nents, 0u);
    EXPECT_EQ(iov_iter_count(&it), before.count);
    EXPECT_EQ(it.seg_offset, before.seg_offset);
    EXPECT_EQ(it.nr_segments, before.nr_segments);
    EXPECT_EQ(it.iov, v);
}

TEST_F(to_sg, kernel_vectors_page_vectors_and_their_offsets)
{
    // A kvec over vmalloc memory and one over the direct map.
    auto *vbuf = static_cast<char *>(vmalloc(3 * PAGE_SIZE));
    auto *kbuf = static_cast<char *>(kmalloc(300, GFP_KERNEL));
    std::string a = pattern(3 * PAGE_SIZE, 2), b = pattern(300, 3);
    ::memcpy(vbuf, a.data(), a.size());
    ::memcpy(kbuf, b.data(), b.size());
    kvec kv[2] = {{vbuf + 10, 9000}, {kbuf, 300}};
    iov_iter it;
    iov_iter_kvec(&it, ITER_SOURCE, kv, 2, 9300);
    iov_iter_advance(&it, 5);
    EXPECT_EQ(extract_iter_to_sg(&it, 9000, &t, 32, 0), 9000);
    EXPECT_EQ(t.nents, 4u) << "three vmalloc pages, one kmalloc piece";
    EXPECT_EQ(sg_page(&sgl[1]), vmalloc_to_page(vbuf + PAGE_SIZE));
    EXPECT_EQ(bytes(), a.substr(15, 8995) + b.substr(0, 5));
    EXPECT_EQ(iov_iter_count(&it), 295u);
    // At most sg_max entries: the iterator moves only by what they hold.
    t.nents = 0;
    EXPECT_EQ(extract_iter_to_sg(&it, 1000, &t, 1, 0), 295);

    page *pg = alloc_pages(GFP_KERNEL, 1);
    std::string c = pattern(2 * PAGE_SIZE, 4);
    ::memcpy(page_address(pg), c.data(), c.size());
    biovec bv[2] = {{pg, 5000, 100}, {pg + 1, 50, 7}}; // page, length, offset
    iov_iter_bvec(&it, ITER_SOURCE, bv, 2, 5050);
    iov_iter_advance(&it, 1000);
    t.nents = 0;
    EXPECT_EQ(extract_iter_to_sg(&it, 4050, &t, 32, 0), 4050);
    EXPECT_EQ(t.nents, 2u) << "one entry per vector piece";
    EXPECT_EQ(bytes(), c.substr(1100, 4000) + c.substr(4096 + 7, 50));
    __free_pages(pg, 1);
    vfree(vbuf);
    kfree(kbuf);
}

TEST_F(to_sg, the_discard_kind_is_refused)
{
    warn_capture w;
    iov_iter it;
    iov_iter_discard(&it, ITER_DEST, 100);
    EXPECT_EQ(extract_iter_to_sg(&it, 100, &t, 32, 0), -EIO);
    EXPECT_NE(w.take().find("extract_iter_to_sg(6) unsupported\n"), std::string::npos);
    EXPECT_EQ(w.traps, 1);
    EXPECT_EQ(extract_iter_to_sg(&it, 0, &t, 32, 0), 0) << "size 0";
}
