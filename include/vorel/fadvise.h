// Cache advice on an open file, explicit readahead, cache statistics (mm/fadvise.cpp), and the
// page-based forms of the folio operations.
#pragma once

#include <uapi/vorel/fadvise.h>
#include <vorel/fs.h>
#include <vorel/fs_types.h>
#include <vorel/types.h>

namespace vorel {

struct address_space;
struct file;
struct folio;
struct page;
struct pt_regs;
struct writeback_control;

static_assert(sizeof(cachestat_range) == 16 && sizeof(cachestat) == 40);

// The file's own advice operation when it has one, else generic_fadvise: 0 or a negative error.
int vfs_fadvise(struct file *file, loff_t offset, loff_t len, int advice);
int generic_fadvise(struct file *file, loff_t offset, loff_t len, int advice);

// cachestat(fd, range, result, flags): 0 or a negative error.
long sys_cachestat(unsigned int fd, const cachestat_range *urange, cachestat *ucs, unsigned int flags);
long sys_cachestat(const pt_regs *regs);

// Each acts on the folio that holds the page.
void unlock_page(page *pg);
void end_page_writeback(page *pg);
void wait_on_page_writeback(page *pg);
void mark_page_accessed(page *pg);
void set_page_writeback(page *pg);
bool set_page_dirty(page *pg);
bool set_page_dirty_lock(page *pg);
bool clear_page_dirty_for_io(page *pg);
bool redirty_page_for_writepage(writeback_control *wbc, page *pg);
// The page's folio enters the cache at index: 0 or a negative error.
int add_to_page_cache_lru(page *pg, address_space *mapping, pgoff_t index, gfp_t gfp);
// The page for index of the folio __filemap_get_folio_mpol finds or makes, or null.
page *pagecache_get_page(address_space *mapping, pgoff_t index, unsigned int fgp_flags, gfp_t gfp);

} // namespace vorel
