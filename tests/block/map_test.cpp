// Buffers mapped into pass-through requests on memdisk's multi-queue face (which moves the
// data of pass-through commands from or to its first sectors), and the segment mapping of a
// request's data into scatter tables and DMA ranges.
#include <string>
#include <vector>

#include <tests/shared/warn_capture.h>
#include <vorel/blk-map.h>
#include <vorel/blk-mq-dma.h>
#include <vorel/blk-mq.h>
#include <vorel/device.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/scatterlist.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/vmalloc.h>
#include <vorel/workqueue.h>

#include "tests/uaccess/user_space.h"
#include "block_env.h"

using namespace vorel;
using test_uspace::user_space;

namespace {

constexpr u32 UA = 0x26000000;
const std::string pattern = [] {
    std::string s(8192, '\0');
    for (size_t i = 0; i < s.size(); i++)
        s[i] = char('a' + i % 23);
    return s;
}();

memdisk::memdisk *disk_with_pattern(queue_limits *lim = nullptr)
{
    memdisk::memdisk *md = memdisk::create_mq(1024, {}, lim);
    memdisk::write_bytes(md, 0, pattern.data(), pattern.size());
    return md;
}

request *cmd(memdisk::memdisk *md, blk_opf_t op) { return blk_mq_alloc_request(md->q, op, 0); }

// Runs the request to completion and frees it.
blk_status_t run_cmd(request *rq)
{
    blk_status_t st = blk_execute_rq(rq, false);
    blk_mq_free_request(rq);
    return st;
}

} // namespace

TEST(blk_map, kernel_buffers_are_mapped_in_place_or_copied_when_misaligned_or_on_the_stack)
{
    block_test::run([] {
        memdisk::memdisk *md = disk_with_pattern();
        // A directly mapped, aligned buffer is one vector over the buffer itself.
        char *heap = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
        request *rq = cmd(md, REQ_OP_DRV_IN);
        ASSERT_EQ(blk_rq_map_kern(rq, heap, 4096, GFP_KERNEL), 0);
        EXPECT_EQ(rq->bio->io_vec[0].bv_page, virt_to_page(heap));
        EXPECT_EQ(blk_rq_bytes(rq), 4096u);
        EXPECT_EQ(run_cmd(rq), BLK_STS_OK);
        EXPECT_EQ(std::string(heap, 4096), pattern.substr(0, 4096));
        // Misaligned: copied through a page of its own, the read data copied back at the end.
        vorel::memset(heap, 0, 4096);
        rq = cmd(md, REQ_OP_DRV_IN);
        ASSERT_EQ(blk_rq_map_kern(rq, heap + 1, 1024, GFP_KERNEL), 0);
        EXPECT_NE(rq->bio->io_vec[0].bv_page, virt_to_page(heap));
        EXPECT_EQ(run_cmd(rq), BLK_STS_OK);
        EXPECT_EQ(std::string(heap + 1, 1024), pattern.substr(0, 1024));
        // On the stack, even aligned: copied.
        alignas(4096) char stack_buf[4096] = {};
        rq = cmd(md, REQ_OP_DRV_IN);
        ASSERT_EQ(blk_rq_map_kern(rq, stack_buf, 4096, GFP_KERNEL), 0);
        EXPECT_NE(page_address(rq->bio->io_vec[0].bv_page), static_cast<void *>(stack_buf));
        EXPECT_EQ(run_cmd(rq), BLK_STS_OK);
        EXPECT_EQ(std::string(stack_buf, 4096), pattern.substr(0, 4096));
        // A write from the stack copies the data in first.
        vorel::memcpy(stack_buf, "stack data", 10);
        rq = cmd(md, REQ_OP_DRV_OUT);
        ASSERT_EQ(blk_rq_map_kern(rq, stack_buf, 512, GFP_KERNEL), 0);
        EXPECT_EQ(run_cmd(rq), BLK_STS_OK);
        char got[10];
        memdisk::read_bytes(md, 0, got, 10);
        EXPECT_EQ(std::string(got, 10), "stack data");
        // A virtually mapped buffer is added page by page.
        void *vbuf = vmalloc(3 * PAGE_SIZE);
        rq = cmd(md, REQ_OP_DRV_IN);
        ASSERT_EQ(blk_rq_map_kern(rq, static_cast<char *>(vbuf) + 512, 8192, GFP_KERNEL), 0);
        EXPECT_EQ(rq->bio->iter.size, 8192u);
        EXPECT_EQ(rq->bio->io_vec[0].bv_page, vmalloc_to_page(vbuf));
        EXPECT_EQ(rq->bio->private_data, static_cast<char *>(vbuf) + 512);
        EXPECT_EQ(run_cmd(rq), BLK_STS_OK);
        EXPECT_TRUE(std::string(static_cast<char *>(vbuf) + 512, 8192) == "stack data" + pattern.substr(10));
        vfree(vbuf);
        // Refused kernel buffers.
        struct bad_kbuf {
            const char *what;
            void *buf;
            unsigned len;
        } bad[] = {
            {"length 0", heap, 0},
            {"no buffer", nullptr, 512},
            {"longer than the device takes", heap, (md->q->limits.max_hw_sectors << 9) + 512},
            {"wrapping past 4 GiB", reinterpret_cast<void *>(0xfffff000ul), 8192},
        };
        for (auto &b : bad) {
            rq = cmd(md, REQ_OP_DRV_IN);
            EXPECT_EQ(blk_rq_map_kern(rq, b.buf, b.len, GFP_KERNEL), -EINVAL) << b.what;
            EXPECT_EQ(rq->bio, nullptr) << b.what;
            blk_mq_free_request(rq);
        }
        kfree(heap);
        memdisk::destroy(md);
    });
}

TEST(blk_map, a_misaligned_user_read_is_bounced_and_reaches_the_user_at_unmap)
{
    block_test::run([] {
        user_space us;
        us.map_range(UA, 2 * PAGE_SIZE);
        page *u0 = virt_to_page(&us.at(UA)), *u1 = virt_to_page(&us.at(UA + PAGE_SIZE));
        int r0 = page_ref_count(u0), r1 = page_ref_count(u1);
        memdisk::memdisk *md = disk_with_pattern();
        request *rq = cmd(md, REQ_OP_DRV_IN);
        ASSERT_EQ(blk_rq_map_user(md->q, rq, nullptr, user_space::ptr(UA + 1), 4096, GFP_KERNEL), 0);
        EXPECT_EQ(page_ref_count(u0), r0) << "bounced, not pinned";
        bio *first = rq->bio;
        EXPECT_EQ(blk_execute_rq(rq, false), BLK_STS_OK);
        EXPECT_EQ(us.at(UA + 1), 0) << "not before the unmap";
        EXPECT_EQ(blk_rq_unmap_user(first), 0);
        blk_mq_free_request(rq);
        std::string got(4096, '\0');
        for (u32 i = 0; i < 4096; i++)
            got[i] = char(us.at(UA + 1 + i));
        EXPECT_EQ(got, pattern.substr(0, 4096));
        // An aligned user buffer is pinned, read in place and released.
        rq = cmd(md, REQ_OP_DRV_IN);
        ASSERT_EQ(blk_rq_map_user(md->q, rq, nullptr, user_space::ptr(UA), 8192, GFP_KERNEL), 0);
        EXPECT_GT(page_ref_count(u1), r1);
        EXPECT_EQ(rq->bio->io_vec[0].bv_page, u0);
        first = rq->bio;
        EXPECT_EQ(blk_execute_rq(rq, false), BLK_STS_OK);
        EXPECT_EQ(blk_rq_unmap_user(first), 0);
        blk_mq_free_request(rq);
        EXPECT_EQ(page_ref_count(u0), r0);
        EXPECT_EQ(page_ref_count(u1), r1);
        EXPECT_EQ(us.at(UA + 8191), u8(pattern[8191]));
        memdisk::destroy(md);
    });
}

namespace {
struct unmap_work {
    work_item work;
    bio *first;
    int ret;
};
void unmap_in_work(work_item *w)
{
    auto *u = container_of(w, unmap_work, work);
    u->ret = blk_rq_unmap_user(u->first);
}
} // namespace

TEST(blk_map, unmapping_a_copied_read_from_a_work_item_copies_nothing)
{
    block_test::run([] {
        user_space us;
        us.map_range(UA, PAGE_SIZE);
        memdisk::memdisk *md = disk_with_pattern();
        request *rq = cmd(md, REQ_OP_DRV_IN);
        ASSERT_EQ(blk_rq_map_user(md->q, rq, nullptr, user_space::ptr(UA + 3), 512, GFP_KERNEL), 0);
        unmap_work u{{}, rq->bio, 1};
        EXPECT_EQ(blk_execute_rq(rq, false), BLK_STS_OK);
        blk_mq_free_request(rq);
        INIT_WORK(&u.work, unmap_in_work);
        queue_work(system_wq, &u.work);
        flush_work(&u.work);
        EXPECT_EQ(u.ret, -EINTR);
        for (u32 i = 0; i < 512; i++)
            ASSERT_EQ(us.at(UA + 3 + i), 0) << i;
        memdisk::destroy(md);
    });
}

TEST(blk_map, a_vector_array_that_would_need_splitting_is_copied_instead)
{
    block_test::run([] {
        queue_limits lim = {};
        lim.virt_boundary_mask = 4095;
        lim.max_segment_size = 0;
        memdisk::memdisk *md = memdisk::create_mq(1024, {}, &lim);
        page *a = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0), *b = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
        vorel::memcpy(page_address(a), "first half", 10);
        vorel::memcpy(static_cast<char *>(page_address(b)) + 512, "second half", 11);
        // The second vector starts inside a page: a gap the device's virtual boundary forbids.
        biovec vec[2] = {{a, 512, 0}, {b, 512, 512}};
        iov_iter it;
        iov_iter_bvec(&it, WRITE, vec, 2, 1024);
        request *rq = cmd(md, REQ_OP_DRV_OUT);
        ASSERT_EQ(blk_rq_map_user_iov(md->q, rq, nullptr, &it, GFP_KERNEL), 0);
        EXPECT_EQ(rq->bio->vcnt, 1u) << "one bounce page";
        EXPECT_NE(rq->bio->io_vec[0].bv_page, a);
        bio *first = rq->bio;
        EXPECT_EQ(blk_execute_rq(rq, false), BLK_STS_OK);
        EXPECT_EQ(blk_rq_unmap_user(first), 0);
        blk_mq_free_request(rq);
        char got[11];
        memdisk::read_bytes(md, 0, got, 10);
        EXPECT_EQ(std::string(got, 10), "first half");
        memdisk::read_bytes(md, 512, got, 11);
        EXPECT_EQ(std::string(got, 11), "second half");
        // Vectors that fit are attached as they stand.
        biovec whole[1] = {{a, 4096, 0}};
        iov_iter_bvec(&it, WRITE, whole, 1, 4096);
        rq = cmd(md, REQ_OP_DRV_OUT);
        ASSERT_EQ(blk_rq_map_user_iov(md->q, rq, nullptr, &it, GFP_KERNEL), 0);
        EXPECT_EQ(rq->bio->io_vec, whole);
        first = rq->bio;
        EXPECT_EQ(run_cmd(rq), BLK_STS_OK);
        EXPECT_EQ(blk_rq_unmap_user(first), 0);
        __free_pages(a, 0);
        __free_pages(b, 0);
        memdisk::destroy(md);
    });
}

TEST(blk_map, user_vectors_are_cut_to_buf_len_and_failures_leave_nothing_pinned_or_attached)
{
    block_test::run([] {
        user_space us;
        us.map_range(UA, 4 * PAGE_SIZE);
        u32 vec_ua = UA + 3 * PAGE_SIZE;
        iovec vecs[3] = {{user_space::ptr(UA), 1024}, {user_space::ptr(UA + PAGE_SIZE), 1024},
                         {user_space::ptr(UA + 2 * PAGE_SIZE), 1024}};
        us.fill(vec_ua, vecs, sizeof(vecs));
        memdisk::memdisk *md = disk_with_pattern();
        request *rq = cmd(md, REQ_OP_DRV_IN);
        ASSERT_EQ(blk_rq_map_user_io(rq, nullptr, user_space::ptr(vec_ua), 2048, GFP_KERNEL, true, 3, false, READ), 0);
        EXPECT_EQ(blk_rq_bytes(rq), 2048u) << "the shorter of the vectors and buf_len";
        bio *first = rq->bio;
        EXPECT_EQ(blk_execute_rq(rq, false), BLK_STS_OK);
        EXPECT_EQ(blk_rq_unmap_user(first), 0);
        blk_mq_free_request(rq);
        EXPECT_EQ(us.at(UA + PAGE_SIZE + 1023), u8(pattern[2047]));
        EXPECT_EQ(us.at(UA + 2 * PAGE_SIZE), 0) << "the third vector is not mapped";
        // No vectors, nothing to map: 0; an empty cut with the count check: -EINVAL.
        rq = cmd(md, REQ_OP_DRV_IN);
        EXPECT_EQ(blk_rq_map_user_io(rq, nullptr, nullptr, 0, GFP_KERNEL, false, 0, false, READ), 0);
        EXPECT_EQ(blk_rq_map_user_io(rq, nullptr, user_space::ptr(vec_ua), 0, GFP_KERNEL, true, 3, true, READ), -EINVAL);
        EXPECT_EQ(rq->bio, nullptr);
        blk_mq_free_request(rq);

        // Failures: the pins taken before the fault are released and the request has no bio.
        page *pages[4];
        int refs[4];
        for (u32 i = 0; i < 4; i++) {
            pages[i] = virt_to_page(&us.at(UA + i * PAGE_SIZE));
            refs[i] = page_ref_count(pages[i]);
        }
        std::vector<iovec> many(1025, iovec{user_space::ptr(UA + 1), 1});
        struct failure {
            const char *what;
            blk_opf_t op;
            iov_iter it;
            int err;
        };
        std::vector<failure> failures(4);
        failures[0] = {"pinned buffer running into unmapped memory", REQ_OP_DRV_IN, {}, -EFAULT};
        iov_iter_ubuf(&failures[0].it, READ, user_space::ptr(UA + 3 * PAGE_SIZE), 2 * PAGE_SIZE);
        failures[1] = {"copied write faulting mid-copy", REQ_OP_DRV_OUT, {}, -EFAULT};
        iov_iter_ubuf(&failures[1].it, WRITE, user_space::ptr(UA + 3 * PAGE_SIZE + 1), 2 * PAGE_SIZE);
        failures[2] = {"unmapped buffer", REQ_OP_DRV_IN, {}, -EFAULT};
        iov_iter_ubuf(&failures[2].it, READ, user_space::ptr(0x29000000), PAGE_SIZE);
        failures[3] = {"more than 1024 vectors to copy", REQ_OP_DRV_IN, {}, -ENOMEM};
        iov_iter_init(&failures[3].it, READ, many.data(), many.size(), many.size());
        for (auto &f : failures) {
            rq = cmd(md, f.op);
            EXPECT_EQ(blk_rq_map_user_iov(md->q, rq, nullptr, &f.it, GFP_KERNEL), f.err) << f.what;
            EXPECT_EQ(rq->bio, nullptr) << f.what;
            EXPECT_EQ(blk_rq_bytes(rq), 0u) << f.what;
            blk_mq_free_request(rq);
            for (u32 i = 0; i < 4; i++)
                EXPECT_EQ(page_ref_count(pages[i]), refs[i]) << f.what << " page " << i;
        }
        memdisk::destroy(md);
    });
}

TEST(blk_map, a_bio_that_would_need_splitting_is_not_appended)
{
    block_test::run([] {
        queue_limits lim = {};
        lim.max_hw_sectors = 8;
        memdisk::memdisk *md = memdisk::create_mq(1024, {}, &lim);
        page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 1);
        request *rq = cmd(md, REQ_OP_DRV_IN);
        bio *b = bio_alloc(md->whole, 2, REQ_OP_DRV_IN, GFP_KERNEL);
        __bio_add_page(b, pg, 8192, 0);
        EXPECT_EQ(blk_rq_append_bio(rq, b), -EREMOTEIO);
        EXPECT_EQ(rq->bio, nullptr);
        bio_put(b);
        // Two that fit, one after the other.
        for (int i = 0; i < 2; i++) {
            b = bio_alloc(md->whole, 1, REQ_OP_DRV_IN, GFP_KERNEL);
            __bio_add_page(b, pg + i, 2048, 0);
            EXPECT_EQ(blk_rq_append_bio(rq, b), 0);
        }
        EXPECT_EQ(blk_rq_bytes(rq), 4096u);
        EXPECT_EQ(rq->bio->next, rq->biotail);
        EXPECT_EQ(blk_rq_unmap_user(rq->bio), 0);
        rq->bio = rq->biotail = nullptr;
        blk_mq_free_request(rq);
        __free_pages(pg, 1);
        memdisk::destroy(md);
    });
}

// ---- Segment mapping --------------------------------------------------------------------

namespace {
// A read request over the given vectors of pages.
request *segment_rq(memdisk::memdisk *md, std::vector<biovec> vecs)
{
    request *rq = cmd(md, REQ_OP_READ);
    bio *b = bio_alloc(md->whole, u16(vecs.size()), REQ_OP_READ, GFP_KERNEL);
    for (auto &v : vecs)
        __bio_add_page(b, v.bv_page, v.bv_len, v.bv_offset);
    blk_rq_bio_prep(rq, b, unsigned(vecs.size()));
    return rq;
}
void drop_segment_rq(request *rq)
{
    bio_put(rq->bio);
    rq->bio = rq->biotail = nullptr;
    blk_mq_free_request(rq);
}
} // namespace

TEST(blk_mq_dma, contiguous_vectors_join_within_a_boundary_window_and_split_across_it)
{
    block_test::run([] {
        queue_limits lim = {};
        lim.seg_boundary_mask = 0xffff;
        lim.max_segment_size = 65536;
        memdisk::memdisk *md = memdisk::create_mq(1024, {}, &lim);
        page *pg = alloc_pages(GFP_KERNEL, 5); // 128 KiB, aligned to its size
        ASSERT_EQ((page_to_pfn(pg) << PAGE_SHIFT) & 0x1ffff, 0u);
        struct seg_case {
            const char *what;
            std::vector<biovec> vecs;
            std::vector<unsigned> lens;
        } cases[] = {
            {"one window", {{pg, 4096, 0}, {pg + 1, 4096, 0}}, {8192}},
            {"across the 64 KiB boundary", {{pg + 15, 4096, 0}, {pg + 16, 4096, 0}}, {4096, 4096}},
            {"not contiguous", {{pg, 4096, 0}, {pg + 2, 4096, 0}}, {4096, 4096}},
            {"17 pages cut at the boundary", {{pg, 65536, 0}, {pg + 16, 4096, 0}}, {65536, 4096}},
        };
        scatterlist sgl[4];
        for (auto &c : cases) {
            request *rq = segment_rq(md, c.vecs);
            sg_init_table(sgl, 4);
            scatterlist *last = nullptr;
            int n = __blk_rq_map_sg(rq, sgl, &last);
            ASSERT_EQ(n, int(c.lens.size())) << c.what;
            for (int i = 0; i < n; i++)
                EXPECT_EQ(sgl[i].length, c.lens[i]) << c.what;
            EXPECT_EQ(sg_page(&sgl[0]), c.vecs[0].bv_page) << c.what;
            EXPECT_EQ(last, &sgl[n - 1]) << c.what;
            EXPECT_TRUE(sg_is_last(last)) << c.what;
            drop_segment_rq(rq);
        }
        // A special payload is one entry.
        request *rq = cmd(md, REQ_OP_DISCARD);
        rq->rq_flags |= RQF_SPECIAL_PAYLOAD;
        rq->special_vec = {pg, 24, 0};
        sg_init_table(sgl, 4);
        scatterlist *last = nullptr;
        EXPECT_EQ(__blk_rq_map_sg(rq, sgl, &last), 1);
        EXPECT_EQ(sgl[0].length, 24u);
        rq->rq_flags &= ~RQF_SPECIAL_PAYLOAD;
        blk_mq_free_request(rq);
        __free_pages(pg, 5);
        memdisk::destroy(md);
    });
}

TEST(blk_mq_dma, the_dma_iterator_maps_each_range_and_stops_with_status_9_on_a_failure)
{
    block_test::run([] {
        queue_limits lim = {};
        lim.seg_boundary_mask = 0xffff;
        lim.max_segment_size = 65536;
        memdisk::memdisk *md = memdisk::create_mq(1024, {}, &lim);
        page *pg = alloc_pages(GFP_KERNEL, 5);
        u64 mask = 0xffffffff;
        device dev{};
        device_initialize(&dev);
        dev.init_name = "memdisk-dma";
        dev.coherent_mask = 0xffffffff;
        dev.stream_mask = &mask;
        dev.cache_coherent = true;
        request *rq = segment_rq(md, {{pg, 4096, 0}, {pg + 1, 4096, 0}, {pg + 4, 512, 0}});
        blk_dma_iter it;
        dma_iova_state state;
        std::vector<std::pair<dma_addr_t, u32>> ranges;
        for (bool ok = blk_rq_dma_map_iter_start(rq, &dev, &state, &it); ok;
             ok = blk_rq_dma_map_iter_next(rq, &dev, &state, &it))
            ranges.push_back({it.addr, it.len});
        EXPECT_EQ(it.status, BLK_STS_OK) << "the data is exhausted";
        dma_addr_t base = dma_addr_t(page_to_pfn(pg) << PAGE_SHIFT);
        EXPECT_EQ(ranges, (std::vector<std::pair<dma_addr_t, u32>>{{base, 8192}, {base + 4 * 4096, 512}}));
        // A device that cannot reach the pages.
        mask = 0xfff;
        warn_capture w;
        EXPECT_FALSE(blk_rq_dma_map_iter_start(rq, &dev, &state, &it));
        EXPECT_EQ(it.status, 9);
        EXPECT_EQ(it.status, BLK_STS_RESOURCE);
        w.take();
        drop_segment_rq(rq);
        __free_pages(pg, 5);
        memdisk::destroy(md);
    });
}
