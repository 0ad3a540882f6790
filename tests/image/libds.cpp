// The kernel library's data structures on the console after start-up: proportions, priority
// lists, an object pool, a generic radix tree over the 32-bit range, a resizable hash table
// that grows through its rehash work, an associative array with shortcuts, a scalable bitmap
// queue shown through a sequence file, and byte and record FIFOs.  Each prints one line for the system test.
#include "image_test.h"
#include "wq_online.h"

#include <vorel/assoc_array.h>
#include <vorel/err.h>
#include <vorel/flex_proportions.h>
#include <vorel/generic-radix-tree.h>
#include <vorel/irq_work.h>
#include <vorel/irqflags.h>
#include <vorel/kfifo.h>
#include <vorel/objpool.h>
#include <vorel/plist.h>
#include <vorel/rhashtable.h>
#include <vorel/sbitmap.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/workqueue.h>

namespace vorel {

namespace {

struct image_item {
    u32 key;
    rhash_head node;
};

constexpr rhashtable_params image_params = {
    .key_len = sizeof(u32),
    .key_offset = offsetof(image_item, key),
    .head_offset = offsetof(image_item, node),
    .automatic_shrinking = true,
};

// The decrementer interrupt runs queued interrupt work; the rehash work then runs as at a
// sleepable point.
void image_run_rehash(rhashtable *ht)
{
    unsigned long flags;
    local_irq_save(flags);
    irq_work_run();
    local_irq_restore(flags);
    // A worker already running (not pending) is waited for too: it may have been preempted
    // part-way through a rehash.
    int i = 0;
    do
        flush_work(&ht->run_work);
    while (work_pending(&ht->run_work) && ++i < 8);
}

struct image_obj {
    u32 key[4];
    int freed;
};

unsigned long image_chunk(const u32 *k, int level) { return level < 128 ? k[level / 32] : 0; }

constexpr assoc_array_ops image_ops = {
    .get_key_chunk = [](const void *key, int level) { return image_chunk(static_cast<const u32 *>(key), level); },
    .get_object_key_chunk = [](const void *o, int level) { return image_chunk(static_cast<const image_obj *>(o)->key, level); },
    .compare_object = [](const void *o, const void *key) { return !memcmp(static_cast<const image_obj *>(o)->key, key, 16); },
    .diff_objects =
        [](const void *o, const void *key) {
            const u32 *a = static_cast<const image_obj *>(o)->key, *b = static_cast<const u32 *>(key);
            for (int i = 0; i < 4; i++)
                if (u32 x = a[i] ^ b[i])
                    return i * 32 + __builtin_ctz(x);
            return -1;
        },
    .free_object = [](void *o) { static_cast<image_obj *>(o)->freed++; },
};

int image_count_object(const void *, void *data)
{
    ++*static_cast<unsigned *>(data);
    return 0;
}

// The text a show method printed, its lines joined by spaces.
const char *image_show_line(seq_file *m)
{
    for (u32 i = 0; i < m->count; i++)
        if (m->buf[i] == '\n')
            m->buf[i] = ' ';
    while (m->count && m->buf[m->count - 1] == ' ')
        m->count--;
    m->buf[m->count < m->size ? m->count : m->size - 1] = 0;
    return m->buf;
}

} // namespace

// Flushes wait for worker threads: the body runs in a kernel thread.
static int libds_body();
IMAGE_TEST(libds) { return image_run_with_workqueues(libds_body); }

static int libds_body()
{
    // Proportions: 1000 events, one period, half left; a source's share.
    fprop_global g;
    fprop_local a, b;
    fprop_global_init(&g, GFP_KERNEL);
    fprop_local_init_percpu(&a, GFP_KERNEL);
    fprop_local_init_percpu(&b, GFP_KERNEL);
    IMAGE_CHECK(!fprop_new_period(&g, 1));
    __fprop_add_percpu(&g, &a, 749);
    __fprop_add_percpu(&g, &b, 250);
    IMAGE_CHECK(fprop_new_period(&g, 1) && g.events == 500);
    unsigned long num, den;
    fprop_fraction_percpu(&g, &a, &num, &den);
    printk(KERN_INFO "image-test: libds: proportions %lu/%lu after one period\n", num, den);

    // Priority lists: 5, 1, 5, 3.
    PLIST_HEAD(head);
    plist_node pn[4];
    int prios[4] = {5, 1, 5, 3};
    for (int i = 0; i < 4; i++) {
        plist_node_init(&pn[i], prios[i]);
        plist_add(&pn[i], &head);
    }
    plist_requeue(&pn[0], &head);
    char order[16];
    int at = 0;
    for (plist_node *n : plist_nodes(&head))
        at += snprintf(order + at, sizeof(order) - size_t(at), "%s%d", at ? "," : "", int(n - pn));
    IMAGE_CHECK(!strcmp(order, "1,3,2,0"));

    // An object pool of 3 objects.
    objpool pool;
    IMAGE_CHECK(objpool_init(&pool, 3, 20, GFP_KERNEL, nullptr, nullptr, nullptr) == 0);
    void *o1 = objpool_pop(&pool), *o2 = objpool_pop(&pool), *o3 = objpool_pop(&pool);
    IMAGE_CHECK(o1 && o2 && o3 && !objpool_pop(&pool));
    objpool_push(o2, &pool);
    printk(KERN_INFO "image-test: libds: plist %s, objpool ring %d of %d-byte objects\n", order, pool.ring_size,
           pool.object_size);
    objpool_fini(&pool);
    IMAGE_CHECK(objpool_drop(o1, &pool) == -EAGAIN && objpool_drop(o3, &pool) == 0);

    // A generic radix tree across the 32-bit range.
    genradix<u32> radix = GENRADIX_INITIALIZER;
    for (u32 i = 0; i < 64; i++)
        *genradix_ptr_alloc(&radix, i * 0xffffffu, GFP_KERNEL) = i + 1;
    unsigned depth = unsigned(reinterpret_cast<uintptr_t>(radix.tree.root) & 7), seen = 0;
    for (genradix_iter it = genradix_iter_init(&radix, 0); u32 *p = genradix_iter_peek(&it, &radix);
         genradix_iter_advance(&it, &radix))
        seen += *p != 0;
    IMAGE_CHECK(seen == 64 && *genradix_ptr(&radix, 63 * 0xffffffu) == 64);
    genradix_free(&radix);

    // A resizable hash table: 3000 keys grow it, removing them shrinks it again.
    static image_item items[3000];
    rhashtable ht;
    IMAGE_CHECK(rhashtable_init(&ht, &image_params) == 0);
    for (u32 i = 0; i < 3000; i++) {
        items[i].key = i * 2654435761u;
        IMAGE_CHECK(rhashtable_lookup_insert_fast(&ht, &items[i].node, image_params) == 0);
        if (i % 256 == 0)
            image_run_rehash(&ht);
    }
    image_run_rehash(&ht);
    unsigned grown = ht.tbl->size;
    for (u32 i = 0; i < 3000; i++)
        IMAGE_CHECK(rhashtable_lookup_fast(&ht, &items[i].key, image_params) == &items[i]);
    IMAGE_CHECK(rhashtable_lookup_insert_fast(&ht, &items[7].node, image_params) == -EEXIST);
    // With preemption off the background shrink runs once all of them are gone, wherever the
    // ticks fall in the loop (a worker run part-way would stop at a larger size).
    preempt_disable();
    u32 removed = 0;
    for (u32 i = 0; i < 2990; i++)
        removed += rhashtable_remove_fast(&ht, &items[i].node, image_params) == 0;
    preempt_enable();
    IMAGE_CHECK(removed == 2990);
    image_run_rehash(&ht);
    printk(KERN_INFO "image-test: libds: genradix depth %u, rhashtable 64 -> %u -> %u buckets\n", depth, grown,
           ht.tbl->size);
    rhashtable_destroy(&ht);

    // An associative array: 17 keys sharing 100 bits make a shortcut; all of them found.
    assoc_array array;
    assoc_array_init(&array);
    static image_obj objs[40];
    for (int i = 0; i < 40; i++) {
        objs[i] = {{0xcafe0000, 0x12345678, 0x9abcdef0, u32(i) << 4}, 0};
        assoc_array_edit *e = assoc_array_insert(&array, &image_ops, objs[i].key, &objs[i]);
        IMAGE_CHECK(!IS_ERR_OR_NULL(e));
        assoc_array_apply_edit(e);
    }
    bool shortcut = assoc_array_ptr_is_meta(array.root) && assoc_array_ptr_is_shortcut(array.root);
    unsigned counted = 0;
    assoc_array_iterate(&array, image_count_object, &counted);
    for (int i = 0; i < 40; i++)
        IMAGE_CHECK(assoc_array_find(&array, &image_ops, objs[i].key) == &objs[i]);
    assoc_array_edit *e = assoc_array_delete(&array, &image_ops, objs[3].key);
    IMAGE_CHECK(!IS_ERR_OR_NULL(e));
    assoc_array_apply_edit(e);
    IMAGE_CHECK(objs[3].freed == 0);
    rcu_barrier();
    IMAGE_CHECK(objs[3].freed == 1 && array.nr_leaves_on_tree == 39);
    printk(KERN_INFO "image-test: libds: assoc_array %u objects, root %s\n", counted, shortcut ? "shortcut" : "node");
    assoc_array_destroy(&array, &image_ops);

    // A scalable bitmap queue of 10 tags: each handed out once, two freed through their words'
    // cleared masks, then taken back by a batch get.
    sbitmap_queue sbq;
    IMAGE_CHECK(sbitmap_queue_init_node(&sbq, 10, -1, false, GFP_KERNEL, -1) == 0);
    unsigned long tags = 0;
    for (int tag; (tag = __sbitmap_queue_get(&sbq)) != -1;) {
        IMAGE_CHECK(!(tags & (1ul << tag)));
        tags |= 1ul << tag;
    }
    IMAGE_CHECK(tags == 0x3ff);
    sbitmap_queue_clear(&sbq, 4, 0);
    sbitmap_queue_clear(&sbq, 5, 0);
    static char shown[2][128];
    seq_file m{};
    m.buf = shown[0];
    m.size = sizeof(shown[0]);
    sbitmap_show(&sbq.sb, &m);
    image_show_line(&m);
    seq_file bits{};
    bits.buf = shown[1];
    bits.size = sizeof(shown[1]);
    sbitmap_bitmap_show(&sbq.sb, &bits);
    image_show_line(&bits);
    unsigned offset = 0;
    unsigned long batch = __sbitmap_queue_get_batch(&sbq, 2, &offset);
    printk(KERN_INFO "image-test: libds: sbitmap %s, %s, batch %#lx at %u, wake batch %u\n", shown[0], shown[1],
           batch, offset, sbq.wake_batch);
    sbitmap_queue_free(&sbq);

    // FIFOs: elements across the end of the ring, and a record cut to its 1-byte header.
    __kfifo fifo;
    IMAGE_CHECK(__kfifo_alloc(&fifo, 100, 4, GFP_KERNEL) == 0);
    unsigned capacity = fifo.mask + 1;
    fifo.in = fifo.out = 0xfffffff0;
    u32 in[100], out[100];
    for (u32 i = 0; i < 100; i++)
        in[i] = i * 3;
    IMAGE_CHECK(__kfifo_in(&fifo, in, 100) == 100 && __kfifo_out(&fifo, out, 100) == 100);
    IMAGE_CHECK(!memcmp(in, out, sizeof in));
    __kfifo_free(&fifo);
    IMAGE_CHECK(__kfifo_alloc(&fifo, 512, 1, GFP_KERNEL) == 0);
    static u8 rec[300];
    unsigned stored = __kfifo_in_r(&fifo, rec, 300, 1);
    IMAGE_CHECK(__kfifo_len_r(&fifo, 1) == 255);
    __kfifo_free(&fifo);
    printk(KERN_INFO "image-test: libds: kfifo capacity %u, a 300-byte record stored as %u\n", capacity, stored);
    return 0;
}

} // namespace vorel
