// Bios and bio sets (block/bio.cpp): sets that allocate bios and their vector tables with a
// guaranteed minimum, their per-CPU free caches and rescuer, and the operations that build,
// clone, split, chain, complete and release bios.
#pragma once

#include <vorel/blk_types.h>
#include <vorel/list.h>
#include <vorel/mempool.h>
#include <vorel/spinlock.h>
#include <vorel/workqueue.h>

namespace vorel {

struct folio;
struct kmem_cache;

// A CPU's free bios of one set: those freed in task context and those freed in hard-interrupt
// context; the bios on them are uninitialised but for next.
struct bio_alloc_cache {
    bio *free_list;
    bio *free_list_irq;
    u32 nr;
    u32 nr_irq;
};

constexpr unsigned BIOSET_NEED_VECS = 1;
constexpr unsigned BIOSET_NEED_RESCUER = 2;
constexpr unsigned BIOSET_PERCPU_CACHE = 4;

// The cache stops growing past this many bios per CPU; the interrupt list is spliced only once
// this many have gathered there.
constexpr unsigned ALLOC_CACHE_MAX = 256;
constexpr unsigned ALLOC_CACHE_THRESHOLD = 16;

struct bioset {
    kmem_cache *bio_slab;
    u32 front_pad;
    bio_alloc_cache *cache; // per CPU
    mempool bio_pool;
    mempool bvec_pool;
    u32 back_pad;
    spinlock_t rescue_lock;
    bio_list rescue_list;
    work_item rescue_work;
    workqueue *rescue_workqueue;
    hlist_node cpuhp_dead;
};

extern bioset default_bioset;

inline bool bioset_initialized(const bioset *bs) { return bs->bio_slab != nullptr; }
int bioset_init(bioset *bs, unsigned pool_size, unsigned front_pad, int flags);
void bioset_exit(bioset *bs);

void bio_init(bio *b, block_device *bdev, biovec *table, unsigned short max_vecs, blk_opf_t opf);
void bio_reset(bio *b, block_device *bdev, blk_opf_t opf);
void bio_reuse(bio *b, blk_opf_t opf);
// A caller-owned bio with nr_vecs inline vectors (NULL above 1024): bio_init it, kfree it.
bio *bio_kmalloc(unsigned short nr_vecs, gfp_t gfp);
void bio_uninit(bio *b);

bio *bio_alloc_bioset(block_device *bdev, unsigned short nr_vecs, blk_opf_t opf, gfp_t gfp, bioset *bs);
inline bio *bio_alloc(block_device *bdev, unsigned short nr_vecs, blk_opf_t opf, gfp_t gfp)
{
    return bio_alloc_bioset(bdev, nr_vecs, opf, gfp, &default_bioset);
}
void bio_put(bio *b);
inline void bio_get(bio *b)
{
    b->flags = u16(b->flags | (1u << BIO_HAS_REFS));
    atomic_inc(&b->refs);
}
bio *bio_alloc_clone(block_device *bdev, bio *src, gfp_t gfp, bioset *bs);
int bio_init_clone(block_device *bdev, bio *b, bio *src, gfp_t gfp);

int bio_add_page(bio *b, page *pg, unsigned len, unsigned offset);
bool bio_add_folio(bio *b, folio *f, size_t len, size_t off);
void __bio_add_page(bio *b, page *pg, unsigned len, unsigned off);
void bio_add_folio_nofail(bio *b, folio *f, size_t len, size_t off);
void bio_add_virt_nofail(bio *b, void *vaddr, unsigned len);
bool bvec_try_merge_page(biovec *bv, page *pg, unsigned len, unsigned off);
struct request_queue;
bool bvec_try_merge_hw_page(request_queue *q, biovec *bv, page *pg, unsigned len, unsigned off);
unsigned bio_add_vmalloc_chunk(bio *b, void *vaddr, unsigned len);
bool bio_add_vmalloc(bio *b, void *vaddr, unsigned len);
void bio_iov_bvec_set(bio *b, const iov_iter *iter);
int bio_iov_iter_get_pages(bio *b, iov_iter *iter, unsigned len_align_mask);
int bio_iov_iter_align_down(bio *b, iov_iter *iter, unsigned len_align_mask);
int bio_iov_iter_bounce(bio *b, iov_iter *iter, size_t maxlen, size_t align);
void bio_iov_iter_unbounce(bio *b, bool is_error, bool mark_dirty);

void __bio_advance(bio *b, unsigned bytes);
inline void bio_advance(bio *b, unsigned bytes) { __bio_advance(b, bytes); }
void bio_advance_iter_single(const bio *b, bvec_iter *iter, unsigned bytes);
// The current segment of an iterator over a vector table: page, offset within it and length,
// bounded by the page end.
biovec bvec_iter_bvec(const biovec *table, const bvec_iter &iter);
void bvec_iter_advance(const biovec *table, bvec_iter *iter, unsigned bytes);

// A walk over the folios of a non-cloned bio.
struct folio_iter {
    folio *f;
    size_t offset;
    size_t length;
    size_t remaining; // bytes of the current vector after this piece
    unsigned idx;     // current vector
};
void bio_first_folio(folio_iter *fi, bio *b, unsigned idx);
void bio_next_folio(folio_iter *fi, bio *b);

void bio_trim(bio *b, u64 offset, u64 size);
void bio_copy_data(bio *dst, bio *src);
void bio_copy_data_iter(bio *dst, bvec_iter *dst_iter, bio *src, bvec_iter *src_iter);
void zero_fill_bio_iter(bio *b, bvec_iter iter);
inline void zero_fill_bio(bio *b) { zero_fill_bio_iter(b, b->iter); }
void guard_bio_eod(bio *b);

void bio_chain(bio *b, bio *parent);
void bio_chain_endio(bio *b);
bio *bio_chain_and_submit(bio *prev, bio *new_bio);
bio *blk_next_bio(bio *b, block_device *bdev, unsigned nr_pages, blk_opf_t opf, gfp_t gfp);
void bio_endio(bio *b);
inline void bio_io_error(bio *b)
{
    b->status = BLK_STS_IOERR;
    bio_endio(b);
}
void bio_await(bio *b, void *arg, void (*submit)(bio *b, void *arg));
int submit_bio_wait(bio *b);
int bio_submit_or_kill(bio *b, unsigned flags);
int bdev_rw_virt(block_device *bdev, u64 sector, void *data, size_t len, blk_opf_t op);

bio *bio_split(bio *b, int sectors, gfp_t gfp, bioset *bs);

void bio_free_pages(bio *b);
void bio_free_folios(bio *b);
void __bio_release_pages(bio *b, bool mark_dirty);
inline void bio_release_pages(bio *b, bool mark_dirty)
{
    if (bio_flagged(b, BIO_PAGES_PINNED))
        __bio_release_pages(b, mark_dirty);
}
void bio_set_pages_dirty(bio *b);
void bio_check_pages_dirty(bio *b);

// Start-up of bio allocation (subsystem level).
int init_bio();

} // namespace vorel
