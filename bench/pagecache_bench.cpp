// The page cache over the booted kernel: a batch lookup of 31 cached folios (the references
// dropped again) and an uncontended folio lock and unlock pair.
// Kernel headers before the host's: theirs define the error numbers as macros, and the
// kernel's current-task macro is not needed here.
#include <vorel/gfp.h>
#include <vorel/lru.h>
#include <vorel/mm.h>
#include <vorel/pagemap.h>
#undef current

#include "bench.h"

void bench_memory_boot();

namespace {

using namespace vorel;

constinit address_space mapping = {};
constexpr address_space_ops no_ops = {};

void setup()
{
    static bool done;
    if (done)
        return;
    done = true;
    bench_memory_boot();
    address_space_init_once(&mapping);
    mapping.aops = &no_ops;
    mapping.alloc_gfp = GFP_HIGHUSER_MOVABLE;
    for (pgoff_t i = 0; i < FOLIO_BATCH_SIZE; i++) {
        folio *f = __filemap_get_folio(&mapping, i, PCF_CREATE | PCF_LOCK, GFP_KERNEL);
        folio_unlock(f);
        folio_put(f);
    }
    lru_add_drain();
}

} // namespace

BENCH(pagecache_batch_lookup)
{
    setup();
    bench::report("pagecache: filemap_get_folios of 31 + release", bench::measure([](uint64_t n) {
                      for (uint64_t i = 0; i < n; i++) {
                          folio_batch fb;
                          folio_batch_init(&fb);
                          pgoff_t start = 0;
                          bench::keep(filemap_get_folios(&mapping, &start, FOLIO_BATCH_SIZE - 1, &fb));
                          folios_put(&fb);
                      }
                  }));
}

BENCH(pagecache_lock_unlock)
{
    setup();
    folio *f = static_cast<folio *>(filemap_get_entry(&mapping, 3));
    bench::report("pagecache: folio_lock + folio_unlock (uncontended)", bench::measure([f](uint64_t n) {
                      for (uint64_t i = 0; i < n; i++) {
                          folio_lock(f);
                          folio_unlock(f);
                      }
                  }));
    folio_put(f);
}
