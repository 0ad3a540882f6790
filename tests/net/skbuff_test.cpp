// Socket buffer core on the real page allocator, slab and page fragments: the record sizes the
// caches show, head allocation (the small-head rule, kmalloc buckets, truesize), device and
// NAPI receive buffers, the NAPI header cache, fast clones and data sharing, buffers with page
// fragments, the fatal over/under-run report, drop-reason names and their registry, queues and
// the route reference a header copy takes.
#include "net/skb_env.h"

#include <vorel/bottom_half.h>
#include <vorel/dst.h>
#include <vorel/errno.h>
#include <vorel/netdevice.h>
#include <vorel/rcupdate.h>

#include <cstdio>
#include <string>

namespace {

using namespace vorel;
using namespace skb_test;

using skbuff_core = skb_env;

TEST_F(skbuff_core, the_records_have_the_sizes_the_caches_show)
{
    // The image's /sys/kernel/slab must show the same (tests/system/skbuff_test.cpp).
    std::printf("skbuff sizes: skbuff_head_cache %zu skbuff_fclone_cache %zu skbuff_small_head %u\n", sizeof(skbuff),
                sizeof(skbuff_fclone_pair), SKB_SMALL_HEAD_SIZE);
    EXPECT_EQ(sizeof(skbuff), 176u);
    EXPECT_EQ(sizeof(skbuff_fclone_pair), 360u);
    EXPECT_EQ(kmem_cache_size(skbuff_cache), sizeof(skbuff));
    EXPECT_EQ(kmem_cache_size(skbuff_fclone_cache), sizeof(skbuff_fclone_pair));
    // The 576 bytes are 320 for packet data plus 256 for the shared info at the end of the head.
    // The head-size tests below use the same two numbers, so a change to the shared info or to the
    // small-head limit has to be carried through there too.
    EXPECT_EQ(kmem_cache_size(net_hotdata_skb_small_head_cache), 576u);
    EXPECT_EQ(sizeof(skbuff::cb), 48u);
}

TEST_F(skbuff_core, heads_come_from_the_small_cache_up_to_320_bytes_and_from_kmalloc_buckets_above)
{
    struct head_case {
        unsigned int size;
        bool small;
    };
    // The edge is at 320 because 320 + 256 fills a 576-byte small head exactly. A request for 321
    // is first rounded up to 352, and 352 + 256 = 608 no longer fits, so it goes to kmalloc.
    const head_case cases[] = {{0, true}, {1, true}, {320, true}, {321, false}, {1000, false}, {3000, false}};
    for (const head_case &c : cases) {
        SCOPED_TRACE(c.size);
        // The counter reports the change since it was built, not a total, so it has to be created
        // before the allocation. A fresh one in each round keeps the cases independent.
        cache_counter count({net_hotdata_skb_small_head_cache});
        skbuff *skb = alloc_skb(c.size, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        EXPECT_EQ(count.live(0), c.small ? 1 : 0);
        // The whole object is usable: 576 or the kmalloc bucket of the aligned size + 256.
        unsigned int object = c.small ? 576u : unsigned(kmalloc_size_roundup(((c.size + 31) & ~31u) + 256));
        // The last 256 bytes of the object belong to the shared info, so the data area ends at
        // object - 256. A small head gives 576 - 256 = 320 whatever size was asked for, even 0.
        EXPECT_EQ(skb_end_offset(skb), object - 256);
        // truesize charges the data area, the 176-byte header rounded up to 192, and the 256 bytes
        // of shared info. For a small head that is 320 + 192 + 256 = 768.
        EXPECT_EQ(skb->truesize, object - 256 + 192 + 256);
        if (c.size == 0)
            EXPECT_EQ(skb->truesize, 768u);
        if (!c.small)
            EXPECT_EQ(ksize(skb->head), object);
        EXPECT_EQ(skb->len, 0u);
        EXPECT_EQ(skb->data, skb->head);
        EXPECT_EQ(skb->mac_header, SKB_HEADER_UNSET);
        EXPECT_EQ(skb->transport_header, SKB_HEADER_UNSET);
        EXPECT_EQ(refcount_read(&skb->users), 1u);
        EXPECT_EQ(atomic_read(&skb_shinfo(skb)->dataref), 1);
        EXPECT_EQ(skb_shinfo(skb)->nr_frags, 0);
        EXPECT_EQ(skb_tailroom(skb), int(object - 256));
        kfree_skb(skb);
        EXPECT_EQ(count.live(0), 0);
    }
    // A size that cannot be met has to come back as a null pointer. Adding the rounding and the
    // shared info to a value this close to the signed limit must not wrap into a small request
    // that succeeds.
    EXPECT_EQ(alloc_skb(0x7fffffff, GFP_KERNEL), nullptr) << "a size no allocator can give";
}

TEST_F(skbuff_core, device_buffers_of_288_bytes_use_a_slab_head_and_of_289_a_page_fragment)
{
    net_device dev = {};
    std::strcpy(dev.name, "wlan0");
    napi_struct napi = {};
    napi.dev = &dev;
    struct rx_case {
        const char *what;
        unsigned int len;
        bool napi;
        bool frag;
        unsigned int headroom;
    };
    // Headroom counts towards the small-head limit: 288 + 32 and 286 + 34 are both 320, and one
    // byte more moves to a page fragment. The upper edge is one page: 3808 + 32 + 256 = 4096 fits,
    // while 3809 + 32 rounds up to 3872, and with 256 more it is 4128, so the head comes from the
    // slab again.
    const rx_case cases[] = {
        {"device 288", 288, false, false, 32}, {"device 289", 289, false, true, 32},
        {"device 3808", 3808, false, true, 32}, {"device 3809", 3809, false, false, 32},
        {"napi 286", 286, true, false, 34},    {"napi 287", 287, true, true, 34},
    };
    for (const rx_case &c : cases) {
        SCOPED_TRACE(c.what);
        // The NAPI caches belong to the CPU and carry no lock, so bottom halves stay off while a
        // buffer is taken from them or given back.
        local_bh_disable();
        skbuff *skb = c.napi ? napi_alloc_skb(&napi, c.len) : __netdev_alloc_skb(&dev, c.len, GFP_ATOMIC);
        local_bh_enable();
        ASSERT_NE(skb, nullptr);
        EXPECT_EQ(bool(skb->head_frag), c.frag);
        EXPECT_EQ(skb_headroom(skb), c.headroom);
        EXPECT_GE(skb_tailroom(skb), int(c.len));
        EXPECT_EQ(skb->dev, &dev);
        // Writing the full length proves that the bytes promised by the tailroom are really there,
        // and that filling them does not disturb the free that follows.
        memset(skb_put(skb, c.len), 0x5a, c.len);
        local_bh_disable();
        // A budget other than zero tells napi_consume_skb that it runs in NAPI context, where the
        // header may go to the per-CPU cache. That is why this call also needs bottom halves off.
        napi_consume_skb(skb, 64);
        local_bh_enable();
    }
    // A device buffer asked with direct reclaim allowed never takes a page fragment.
    skbuff *skb = __netdev_alloc_skb(&dev, 1000, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    EXPECT_FALSE(skb->head_frag);
    kfree_skb(skb);
}

TEST_F(skbuff_core, the_napi_cache_gives_back_32_headers_when_its_128th_arrives)
{
    // Bottom halves stay off for the whole test, because it reads and changes napi_alloc_cache
    // directly. A softirq that allocated or freed a packet in between would upset every count
    // below.
    local_bh_disable();
    // Empty the cache first.
    while (napi_alloc_cache.count)
        kmem_cache_free(skbuff_cache, napi_alloc_cache.skb_cache[--napi_alloc_cache.count]);
    // Built after the drain, so the headers freed there do not show up as negative numbers in the
    // counts that follow.
    cache_counter count({skbuff_cache});
    std::vector<skbuff *> heads;
    for (int i = 0; i < 128; i++)
        heads.push_back(static_cast<skbuff *>(kmem_cache_alloc(skbuff_cache, GFP_ATOMIC)));
    // One put short of the limit. All 127 headers stay in the cache, and the slab still counts 128
    // live objects because a cached header has not been freed.
    for (int i = 0; i < 127; i++)
        napi_skb_cache_put(heads[i]);
    EXPECT_EQ(napi_alloc_cache.count, 127u);
    EXPECT_EQ(count.live(0), 128);
    napi_skb_cache_put(heads[127]);
    // The 128th put frees the newest 32, heads[96] to heads[127], and 128 - 32 = 96 remain. This
    // leaves heads[95] on top, which the next allocation relies on.
    EXPECT_EQ(napi_alloc_cache.count, 96u);
    EXPECT_EQ(count.live(0), 96) << "the newest 32 went back to the cache in one bulk free";

    // A NAPI allocation takes the last entry; an empty cache refills with 32.
    skbuff *skb = __alloc_skb(100, GFP_ATOMIC, SKB_ALLOC_NAPI, NUMA_NO_NODE);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(skb, heads[95]);
    EXPECT_EQ(napi_alloc_cache.count, 95u);
    __napi_kfree_skb(skb, SKB_CONSUMED);
    EXPECT_EQ(napi_alloc_cache.count, 96u);
    while (napi_alloc_cache.count)
        kmem_cache_free(skbuff_cache, napi_alloc_cache.skb_cache[--napi_alloc_cache.count]);
    skb = __alloc_skb(100, GFP_ATOMIC, SKB_ALLOC_NAPI, NUMA_NO_NODE);
    ASSERT_NE(skb, nullptr);
    // The cache was empty, so the allocation fetched 32 headers in bulk and used one itself, which
    // leaves 31.
    EXPECT_EQ(napi_alloc_cache.count, 31u);
    // Bulk: cleared headers, from the cache first.
    void *bulk[40];
    // The cache holds 31 headers, fewer than the 40 asked for, so the call also has to go to the
    // slab to deliver the full number.
    EXPECT_EQ(napi_skb_cache_get_bulk(bulk, 40), 40u);
    // These are bare headers with no data head attached. They go straight back to their slab,
    // since kfree_skb would try to release a head that does not exist.
    for (void *p : bulk) {
        EXPECT_EQ(static_cast<skbuff *>(p)->len, 0u);
        kmem_cache_free(skbuff_cache, p);
    }
    napi_consume_skb(skb, 64);
    local_bh_enable();
}

TEST_F(skbuff_core, a_fast_clone_parent_gives_its_companion_to_the_first_clone_only)
{
    cache_counter count({skbuff_fclone_cache, skbuff_cache, net_hotdata_skb_small_head_cache});
    skbuff *skb = alloc_skb_fclone(100, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    memset(skb_put(skb, 100), 0x11, 100);
    // alloc_skb_fclone returns the first record of a pair, so container_of can find the companion
    // record and the reference count the two share. Doing this on a plain header would point into
    // unrelated memory.
    auto *pair = container_of(skb, skbuff_fclone_pair, skb1);
    EXPECT_EQ(skb->fclone, SKB_FCLONE_ORIG);
    EXPECT_EQ(refcount_read(&pair->fclone_ref), 1u);
    EXPECT_EQ(count.live(0), 1);
    EXPECT_EQ(count.live(1), 0);

    // The first clone uses the companion record, so it allocates no header and raises fclone_ref
    // to 2. The second clone finds the companion taken and falls back to skbuff_cache.
    skbuff *c1 = skb_clone(skb, GFP_KERNEL);
    EXPECT_EQ(c1, &pair->skb2);
    EXPECT_EQ(c1->fclone, SKB_FCLONE_CLONE);
    EXPECT_EQ(refcount_read(&pair->fclone_ref), 2u);
    skbuff *c2 = skb_clone(skb, GFP_KERNEL);
    ASSERT_NE(c2, nullptr);
    EXPECT_EQ(c2->fclone, SKB_FCLONE_UNAVAILABLE);
    EXPECT_EQ(count.live(1), 1) << "the second clone is a plain header";
    // Three headers now share one head: the parent and two clones. dataref counts users of the
    // data, while fclone_ref counts the records in use within the pair, so the plain clone appears
    // in the first count but not in the second.
    EXPECT_EQ(atomic_read(&skb_shinfo(skb)->dataref), 3);
    EXPECT_TRUE(skb->cloned && c1->cloned && c2->cloned);
    EXPECT_EQ(c1->data, skb->data);
    EXPECT_EQ(c2->len, 100u);

    // Freeing a clone keeps the data; the pair goes when both of its records are released.
    c2->pool_recycle = 1;
    kfree_skb(c2);
    EXPECT_EQ(count.live(1), 0);
    EXPECT_EQ(count.live(2), 1);
    EXPECT_EQ(atomic_read(&skb_shinfo(skb)->dataref), 2);
    skb->pool_recycle = 1;
    consume_skb(skb);
    EXPECT_EQ(count.live(0), 1) << "the companion still lives";
    EXPECT_EQ(count.live(2), 1);
    // Reading pair after the parent was consumed is valid because c1 lives inside the same object
    // and still holds it. After c1 is freed below, pair must not be touched.
    EXPECT_EQ(refcount_read(&pair->fclone_ref), 1u);
    EXPECT_EQ(c1->data[99], 0x11);
    kfree_skb(c1);
    EXPECT_EQ(count.live(0), 0);
    EXPECT_EQ(count.live(2), 0) << "the last data holder frees the head";
}

TEST_F(skbuff_core, pool_recycle_is_cleared_on_every_header_whose_data_reference_is_released)
{
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    skbuff *c = skb_clone(skb, GFP_KERNEL);
    ASSERT_NE(c, nullptr);
    skb->pool_recycle = 1;
    c->pool_recycle = 1;
    // skb_release_data drops the data reference and leaves the header allocated, so the flag can
    // still be read afterwards. dataref is then read through c, the remaining holder.
    skb_release_data(skb, SKB_CONSUMED); // one of two holders: the head stays
    EXPECT_FALSE(skb->pool_recycle);
    EXPECT_EQ(atomic_read(&skb_shinfo(c)->dataref), 1);
    // This frees the header alone. kfree_skb here would release the data a second time and take
    // away the reference that c still holds.
    kfree_skbmem(skb);
    kfree_skb(c);
}

TEST_F(skbuff_core, buffers_with_frags_take_at_most_17_pieces)
{
    struct frag_case {
        const char *what;
        unsigned long data_len;
        int order;
        bool fail_pages;
        int err;
        unsigned int nr_frags;
    };
    const frag_case cases[] = {
        {"18 pages at order 0", 18 * 4096, 0, false, -EMSGSIZE, 0},
        {"17 pages at order 0", 17 * 4096, 0, false, 0, 17},
        {"a page and a byte", 4097, 0, false, 0, 2},
        {"order 1 pieces", 3 * 8192, 1, false, 0, 3},
        {"no page to be had", 5000, 0, true, -ENOBUFS, 0},
    };
    // Without this warm-up, a first allocation could make a cache take a new slab page, and the
    // page count compared at the end of each round would be off for a reason unrelated to
    // fragments.
    kfree_skb(alloc_skb(64, GFP_KERNEL)); // the caches hold a slab of each
    for (const frag_case &c : cases) {
        SCOPED_TRACE(c.what);
        long pages = test_kernel::pages_in_use();
        // The call never reports 1, so a success that forgot to store an error code, or a failure
        // that left it alone, would be noticed.
        int err = 1;
        hosted_alloc_faults.fail_pages = c.fail_pages;
        skbuff *skb = alloc_skb_with_frags(64, c.data_len, c.order, &err, GFP_KERNEL);
        hosted_alloc_faults.fail_pages = false;
        if (c.err) {
            EXPECT_EQ(skb, nullptr);
            EXPECT_EQ(err, c.err);
        } else {
            ASSERT_NE(skb, nullptr);
            EXPECT_EQ(skb_shinfo(skb)->nr_frags, c.nr_frags);
            EXPECT_EQ(skb->data_len, c.data_len);
            EXPECT_EQ(skb->len, c.data_len);
            unsigned long piece = 4096ul << c.order;
            // Each piece is charged at its full size, however little of it is used. 4097 bytes at
            // order 0 take two pages, so 8192 is added to truesize while data_len stays 4097.
            EXPECT_EQ(skb->truesize, SKB_TRUESIZE(skb_end_offset(skb)) + c.nr_frags * piece);
            kfree_skb(skb);
        }
        EXPECT_EQ(test_kernel::pages_in_use(), pages) << "every page went back";
    }
}

TEST_F(skbuff_core, buffers_are_built_around_page_fragments_and_slab_objects)
{
    void *frag = __netdev_alloc_frag_align(1024 + 256, 64);
    ASSERT_NE(frag, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(frag) % 64, 0u);
    // The size passed covers the shared info as well: of the 1280 bytes, the last 256 are set
    // aside and 1024 remain for data.
    skbuff *skb = build_skb(frag, 1024 + 256);
    ASSERT_NE(skb, nullptr);
    EXPECT_TRUE(skb->head_frag);
    EXPECT_EQ(skb_end_offset(skb), 1024u);
    kfree_skb(skb);

    void *obj = kmalloc(700, GFP_KERNEL);
    skb = slab_build_skb(obj);
    ASSERT_NE(skb, nullptr);
    EXPECT_FALSE(skb->head_frag);
    // The end comes from ksize, the room the slab object really has, and not from the 700 bytes
    // requested. The packet owns obj from here on, so kfree_skb frees it and the test must not.
    EXPECT_EQ(skb_end_offset(skb), ksize(obj) - 256);
    kfree_skb(skb);

    // A zero fragment size means a slab object, with a one-time warning.
    obj = kmalloc(700, GFP_KERNEL);
    skb = build_skb(obj, 0);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(skb_end_offset(skb), ksize(obj) - 256);
    kfree_skb(skb);
    EXPECT_NE(test_log::text().find("Use slab_build_skb() instead"), std::string::npos);
    EXPECT_EQ(build_skb_around(nullptr, nullptr, 0), nullptr);
}

TEST_F(skbuff_core, writing_outside_the_buffer_is_the_fatal_report)
{
    // Each statement runs in a child process that dies in the report, so the parent carries on and
    // nothing needs freeing. A request for 100 bytes gets a 320-byte data area, which is why the
    // put is 400: 101 would still fit. The reported length is the one before the put.
    EXPECT_DEATH(
        {
            skbuff *skb = alloc_skb(100, GFP_KERNEL);
            skb_put(skb, 400);
        },
        "skbuff: skb_over_panic: text:[0-9a-f]+ len:0 put:400 head:[0-9a-f]+ data:[0-9a-f]+ tail:0x[0-9a-f]+ "
        "end:0x[0-9a-f]+ dev:<NULL>");
    // With 8 bytes reserved, a push of 9 moves data one byte below head, the smallest possible
    // underrun.
    EXPECT_DEATH(
        {
            net_device dev = {};
            std::strcpy(dev.name, "eth0");
            skbuff *skb = alloc_skb(100, GFP_KERNEL);
            skb->dev = &dev;
            skb_reserve(skb, 8);
            skb_push(skb, 9);
        },
        "skbuff: skb_under_panic: text:[0-9a-f]+ len:0 put:9 .* dev:eth0");
}

TEST_F(skbuff_core, the_core_drop_reasons_have_their_names_and_subsystems_fill_slots_1_to_3)
{
    struct name_case {
        drop_reason code;
        const char *name;
    };
    // The upper 16 bits of a code choose the subsystem slot and the lower bits index its list. 127
    // is the first index past the core list, and 1u << 16 | 1 names slot 1, where nothing is
    // registered.
    const name_case cases[] = {{0, nullptr},
                               {1, "CONSUMED"},
                               {2, "NOT_SPECIFIED"},
                               {3, "NO_SOCKET"},
                               {SKB_DROP_REASON_NOMEM, "NOMEM"},
                               {80, "HDR_TRUNC"},
                               {SKB_DROP_REASON_QUEUE_PURGE, "QUEUE_PURGE"},
                               {125, "RECURSION_LIMIT"},
                               {127, nullptr},
                               {1u << 16 | 1, nullptr}};
    for (const name_case &c : cases) {
        SCOPED_TRACE(c.code);
        const char *name = drop_reason_name(c.code);
        if (c.name)
            EXPECT_STREQ(name, c.name);
        else
            EXPECT_EQ(name, nullptr);
    }
    EXPECT_EQ(drop_reasons_by_subsys[0]->n_reasons, 127u);

    static const char *const mine[] = {"FIRST", "SECOND"};
    static const drop_reason_list list = {mine, 2};
    // Slot 0 belongs to the core and 4 is one past the last slot. Both calls must complain and
    // change nothing, and the log is cleared each time so that an earlier message cannot satisfy
    // the search.
    for (unsigned int bad : {0u, 4u}) {
        test_log::clear();
        drop_reasons_register_subsys(bad, &list);
        EXPECT_NE(test_log::text().find("invalid subsystem " + std::to_string(bad)), std::string::npos);
        drop_reasons_unregister_subsys(bad);
    }
    EXPECT_EQ(drop_reasons_by_subsys[0]->n_reasons, 127u) << "the core slot is untouched";
    drop_reasons_register_subsys(2, &list);
    EXPECT_STREQ(drop_reason_name(2u << 16 | 1), "SECOND");
    drop_reasons_unregister_subsys(2);
    EXPECT_EQ(drop_reason_name(2u << 16 | 1), nullptr);
}

TEST_F(skbuff_core, queues_keep_order_and_a_purge_frees_every_packet)
{
    skbuff_queue q;
    skb_queue_head_init(&q);
    cache_counter count({skbuff_cache});
    skb_queue_purge(&q); // empty: nothing to do
    skbuff *a = alloc_skb(10, GFP_KERNEL), *b = alloc_skb(10, GFP_KERNEL), *c = alloc_skb(10, GFP_KERNEL);
    // The three inserts run out of order on purpose: b alone, then a in front of it, then c behind
    // b, which gives a, b, c.
    skb_queue_tail(&q, b);
    skb_queue_head(&q, a);
    skb_append(b, c, &q);
    EXPECT_EQ(skb_queue_len(&q), 3u);
    EXPECT_EQ(skb_peek(&q), a);
    EXPECT_EQ(skb_peek_tail(&q), c);
    skb_unlink(b, &q);
    EXPECT_EQ(a->next, c);
    EXPECT_EQ(skb_dequeue_tail(&q), c);
    skb_queue_tail(&q, b);
    skb_queue_tail(&q, c);
    EXPECT_EQ(skb_dequeue(&q), a);
    kfree_skb(a);
    // a was taken off the queue and freed by the test, so the purge below has just b and c to
    // free.
    EXPECT_EQ(count.live(0), 2);
    skb_queue_purge_reason(&q, SKB_DROP_REASON_QUEUE_PURGE);
    EXPECT_TRUE(skb_queue_empty(&q));
    EXPECT_EQ(skb_queue_len(&q), 0u);
    EXPECT_EQ(count.live(0), 0);
    EXPECT_EQ(skb_dequeue(&q), nullptr);
}

TEST_F(skbuff_core, a_tree_purge_frees_every_packet_and_sums_their_truesize)
{
    rbtree_root root = {};
    unsigned int sum = 0;
    rbtree_node *parent = nullptr, **link = &root.node;
    for (int i = 0; i < 5; i++) {
        skbuff *skb = alloc_skb(100 * unsigned(i), GFP_KERNEL);
        sum += skb->truesize;
        rb_link_node(&skb->rbnode, parent, link);
        rb_insert_color(&skb->rbnode, &root);
        parent = &skb->rbnode;
        // Each node is linked to the right of the previous one, which is the largest so far and
        // therefore has no right child, even after rb_insert_color has rotated the tree. The last
        // size, 400, is past the small-head limit, so the truesizes being summed are not all
        // equal.
        link = &parent->right;
    }
    EXPECT_EQ(skb_rbtree_purge(&root), sum);
    EXPECT_EQ(root.node, nullptr);
}

TEST_F(skbuff_core, a_header_copy_takes_a_route_reference_and_the_release_drops_it)
{
    static dst_ops ops = {};
    ops.kmem_cachep = kmem_cache_create("skbuff_test_dst", sizeof(dst_entry), 0, 0, nullptr);
    dst_entry *dst = dst_alloc(&ops, nullptr, 0, 0);
    ASSERT_NE(dst, nullptr);
    // The references add up as one from dst_alloc and one from this hold. skb_dst_set hands the
    // second to the packet without raising the count, so the clone makes it 3.
    dst_hold(dst); // the test's reference and the packet's
    skbuff *skb = alloc_skb(10, GFP_KERNEL);
    skb_dst_set(skb, dst);
    skbuff *c = skb_clone(skb, GFP_KERNEL);
    EXPECT_EQ(skb_dst(c), dst);
    EXPECT_TRUE(c->slow_gro);
    EXPECT_EQ(dst_refcount(dst), 3u);
    kfree_skb(c);
    EXPECT_EQ(dst_refcount(dst), 2u);
    skb_dst_drop(skb);
    EXPECT_EQ(dst_refcount(dst), 1u) << "the packet's reference went";
    EXPECT_EQ(skb->dst_ref, 0u);
    // A borrowed route holds no reference and takes none.
    skb_dst_set_noref(skb, dst);
    c = skb_clone(skb, GFP_KERNEL);
    EXPECT_EQ(dst_refcount(dst), 1u);
    kfree_skb(c);
    kfree_skb(skb);
    EXPECT_EQ(dst_refcount(dst), 1u);
    // The count goes from 1 to 2 here, and the two releases take it to 0. From then on
    // dst_hold_safe has to refuse, since a route at zero cannot be revived.
    EXPECT_TRUE(dst_hold_safe(dst));
    dst_release(dst);
    dst_release(dst);
    EXPECT_FALSE(dst_hold_safe(dst)) << "released: no new reference";
    // Waits for the RCU callbacks queued so far, so that none of them is left to run after the
    // test.
    rcu_barrier();
}

TEST_F(skbuff_core, a_destructor_runs_once_when_the_head_state_is_released)
{
    // The destructor is a plain function pointer, so the lambda cannot capture and the counter has
    // to be static. It is reset by hand because a static keeps its value when the test is
    // repeated.
    static int runs;
    runs = 0;
    skbuff *skb = alloc_skb(10, GFP_KERNEL);
    skb->destructor = [](skbuff *) { runs++; };
    skb_get(skb);
    kfree_skb(skb);
    EXPECT_EQ(runs, 0) << "a second reference holds the packet";
    EXPECT_EQ(refcount_read(&skb->users), 1u);
    consume_skb(skb);
    EXPECT_EQ(runs, 1);
}

TEST_F(skbuff_core, a_message_packet_holds_its_first_packet_in_its_fragment_list)
{
    skbuff *first = alloc_skb(200, GFP_KERNEL);
    skb_put(first, 150);
    skbuff *msg = alloc_skb_for_msg(first);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->len, 150u);
    // All 150 bytes sit in the fragment list and none in the head of msg, so data_len equals len.
    EXPECT_EQ(msg->data_len, 150u);
    EXPECT_EQ(skb_shinfo(msg)->frag_list, first);
    EXPECT_EQ(msg->truesize, first->truesize);
    // Built after both packets exist, so freeing them shows as -2. Freeing msg frees first along
    // with it, and first must not be freed separately.
    cache_counter count({skbuff_cache});
    kfree_skb(msg);
    EXPECT_EQ(count.live(0), -2) << "both headers were freed";
}

} // namespace
