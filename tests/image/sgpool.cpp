// Scatterlists, memory pools and special-memory pools on the console after start-up: the
// subsys-level initcall makes the five "sgpool-" pools; tables chain in 204-entry blocks and
// pool-backed tables in 128-entry ones; a table built from pages merges consecutive frames and
// carries a buffer there and back; a task whose pool allocation cannot be served sleeps until
// the boot task frees an element; a special-memory pool places by first and best fit; a list
// sorts stably and a UUID text parses.  Each prints one line for the system test.
#include "image_test.h"

#include "../shared/test_kthread.h"
#include <vorel/genalloc.h>
#include <vorel/gfp.h>
#include <vorel/init.h>
#include <vorel/list_sort.h>
#include <vorel/mempool.h>
#include <vorel/mmzone.h>
#include <vorel/scatterlist.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/uuid.h>

#include "../../mm/slab.h"

namespace vorel {

namespace {

const char *cache_of(const void *obj) { return virt_to_slab(obj)->cache->name; }

int count_entries(scatterlist *sgl)
{
    int n = 0;
    for (scatterlist *s = sgl; s; s = sg_next(s))
        n++;
    return n;
}

// A pool whose allocator fails while mp_fail is set.
constinit bool mp_fail = false;
void *mp_alloc(gfp_t gfp, void *) { return mp_fail ? nullptr : kmalloc(48, gfp); }
void mp_free(void *element, void *) { kfree(element); }

constinit mempool *mp_pool = nullptr;
constinit void *mp_got = nullptr, *mp_spare = nullptr;
constinit bool mp_done = false, mp_freer_saw_waiter = false, mp_freer_saw_done = true;

[[noreturn]] void mp_park() { do_exit(0); }

int mp_waiter(void *)
{
    mp_got = mempool_alloc(mp_pool, GFP_KERNEL);
    mp_done = true;
    mp_park();
}

// Runs while the waiter waits on the pool's queue, and gives it an element.
int mp_freer(void *)
{
    mp_freer_saw_waiter = waitqueue_active(&mp_pool->wait);
    mp_freer_saw_done = mp_done;
    mempool_free(mp_spare, mp_pool);
    mp_park();
}

struct sort_item {
    int key, seq;
    list_head node;
};

int sort_cmp(void *, const list_head *a, const list_head *b)
{
    return container_of(const_cast<list_head *>(a), sort_item, node)->key -
           container_of(const_cast<list_head *>(b), sort_item, node)->key;
}

} // namespace

IMAGE_TEST(sgpool)
{
    // The pools, made by their initcall.
    IMAGE_CHECK(image_in_initcalls(4, sg_pool_init));
    IMAGE_CHECK(sg_pool_init() == 0);
    scatterlist *probe = sg_pool_alloc(128, GFP_KERNEL);
    IMAGE_CHECK(probe && strcmp(cache_of(probe), "sgpool-128") == 0);
    IMAGE_CHECK(kmem_cache_size(virt_to_slab(probe)->cache) == 128 * 20);
    sg_pool_free(probe, 128);
    printk(KERN_INFO "image-test: sgpool: five pools, sgpool-8 to sgpool-128, of %u-byte entries\n",
           unsigned(sizeof(scatterlist)));

    // Tables: 205 entries are 203, a link and 2; a chained 129 is 127, a link and an 8-block.
    sg_table t;
    IMAGE_CHECK(sg_alloc_table(&t, 205, GFP_KERNEL) == 0);
    IMAGE_CHECK(sg_is_chain(&t.sgl[203]) && count_entries(t.sgl) == 205);
    sg_free_table(&t);
    IMAGE_CHECK(sg_alloc_table_chained(&t, 129, nullptr, 0) == 0);
    IMAGE_CHECK(sg_is_chain(&t.sgl[127]));
    printk(KERN_INFO "image-test: sgpool: table 205 = 203+link+2, chained 129 from %s and %s\n", cache_of(t.sgl),
           cache_of(sg_chain_ptr(&t.sgl[127])));
    IMAGE_CHECK(count_entries(t.sgl) == 129);
    sg_free_table_chained(&t, 0);

    // From pages: frames 0-2, 5, 6 of a block make two entries; a buffer goes there and back.
    page *block = alloc_pages(GFP_KERNEL, 3);
    IMAGE_CHECK(block);
    page *pages[5] = {block, block + 1, block + 2, block + 5, block + 6};
    IMAGE_CHECK(sg_alloc_table_from_pages(&t, pages, 5, 100, 5 * 4096 - 200, GFP_KERNEL) == 0);
    IMAGE_CHECK(t.nents == 2 && t.sgl[0].length == 3 * 4096 - 100 && sg_next(t.sgl)->length == 2 * 4096 - 100);
    auto *buf = static_cast<u8 *>(kmalloc(5 * 4096, GFP_KERNEL));
    IMAGE_CHECK(buf);
    for (unsigned i = 0; i < 5 * 4096 - 200; i++)
        buf[i] = u8(i * 31 + 7);
    size_t in = sg_copy_from_buffer(t.sgl, t.nents, buf, 5 * 4096 - 200);
    IMAGE_CHECK(static_cast<u8 *>(page_address(block + 5))[0] == u8((3 * 4096 - 100) * 31 + 7));
    memset(buf, 0, 5 * 4096);
    size_t out = sg_pcopy_to_buffer(t.sgl, t.nents, buf, 5 * 4096, 1000);
    bool same = true;
    for (unsigned i = 0; i < out; i++)
        same &= buf[i] == u8((i + 1000) * 31 + 7);
    IMAGE_CHECK(same && in == 5 * 4096 - 200 && out == in - 1000);
    printk(KERN_INFO "image-test: sgpool: 5 pages in %u entries, %zu bytes in, %zu out from 1000\n", t.nents, in,
           out);
    sg_free_table(&t);
    kfree(buf);
    __free_pages(block, 3);

    // A memory pool: the waiter sleeps while the allocator fails and the reserve is empty.
    mp_pool = mempool_create(1, mp_alloc, mp_free, nullptr);
    IMAGE_CHECK(mp_pool);
    mp_spare = mempool_alloc_preallocated(mp_pool);
    IMAGE_CHECK(mp_spare && !mempool_alloc_preallocated(mp_pool));
    mp_fail = true;
    IMAGE_CHECK(test_kthread(mp_waiter, nullptr, true));
    IMAGE_CHECK(test_kthread(mp_freer, nullptr, true));
    schedule_preempt_disabled(); // the waiter waits, the freer frees, both park
    IMAGE_CHECK(mp_freer_saw_waiter && !mp_freer_saw_done);
    printk(KERN_INFO "image-test: sgpool: mempool waiter queued on an empty reserve\n");
    IMAGE_CHECK(mp_done && mp_got == mp_spare && !waitqueue_active(&mp_pool->wait));
    printk(KERN_INFO "image-test: sgpool: mempool waiter woke with the freed element\n");
    mp_fail = false;
    mempool_free(mp_got, mp_pool);
    mempool_destroy(mp_pool);

    // A special-memory pool of 32-byte units over 4 KiB.
    gen_pool *gp = gen_pool_create(5, -1);
    IMAGE_CHECK(gp && gen_pool_add_virt(gp, 0xe0000000, 0x0d000000, 4096, -1) == 0);
    unsigned long a = gen_pool_alloc(gp, 1);
    unsigned long b = gen_pool_alloc(gp, 100);
    unsigned long c = gen_pool_alloc(gp, 64);
    gen_pool_free(gp, a, 1);
    gen_pool_free(gp, c, 64);
    gen_pool_set_algo(gp, gen_pool_best_fit, nullptr);
    unsigned long d = gen_pool_alloc(gp, 32); // the one-unit hole before b
    printk(KERN_INFO "image-test: sgpool: gen_pool a=+%lu b=+%lu c=+%lu best=+%lu avail %zu of %zu, phys %08x\n",
           a - 0xe0000000, b - 0xe0000000, c - 0xe0000000, d - 0xe0000000, gen_pool_avail(gp), gen_pool_size(gp),
           gen_pool_virt_to_phys(gp, b));
    gen_pool_free(gp, b, 100);
    gen_pool_free(gp, d, 32);
    gen_pool_destroy(gp);

    // A stable sort and the two UUID byte orders.
    sort_item items[8];
    LIST_HEAD(head);
    const int keys[8] = {3, 1, 2, 1, 3, 0, 2, 1};
    for (int i = 0; i < 8; i++) {
        items[i] = {keys[i], i, {}};
        list_add_tail(&items[i].node, &head);
    }
    list_sort(nullptr, &head, sort_cmp);
    char order[32];
    int n = 0;
    for (auto *it : list_entries(&head, &sort_item::node))
        n += snprintf(order + n, sizeof(order) - size_t(n), "%d", it->seq);
    uuid_t u;
    guid_t g;
    IMAGE_CHECK(uuid_parse("00112233-4455-6677-8899-aabbccddeeff", &u) == 0);
    IMAGE_CHECK(guid_parse("00112233-4455-6677-8899-aabbccddeeff", &g) == 0);
    uuid_t r;
    uuid_gen(&r);
    IMAGE_CHECK((r.b[6] >> 4) == 4 && (r.b[8] >> 6) == 2);
    printk(KERN_INFO "image-test: sgpool: list_sort %s, uuid %*phN, guid %*phN\n", order, 16, u.b, 16, g.b);
    return 0;
}

} // namespace vorel
