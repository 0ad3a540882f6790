// Multi-page bio I/O for block-mapped files (fs/mpage.cpp): reads and writes of whole folios,
// and of runs of consecutive folios, as one bio while their disk blocks stay contiguous, with
// the buffer-based folio operations as the fallback for everything else.
#pragma once

#include <vorel/buffer_head.h>

namespace vorel {

struct readahead_control;
struct writeback_control;

// Reads the locked folios of the read-ahead request in index order; each comes back unlocked
// through the read completion or the fallback.  Stops (leaving the rest to the caller) at a
// folio whose read failed at once.
void mpage_readahead(readahead_control *rac, get_block_t get_block);
// Reads one locked folio: 0.
int mpage_read_folio(folio *f, get_block_t get_block);
// Writes the dirty folios writeback_iter hands out for wbc; write_folio, when given, is tried
// first on each folio (a positive result sends it here).  0 or the last error.
int __mpage_writepages(address_space *mapping, writeback_control *wbc, get_block_t get_block,
                       int (*write_folio)(folio *f, writeback_control *wbc));

} // namespace vorel
