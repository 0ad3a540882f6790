// The buffered copy loop of writes, as a template over the mapping's write_begin and write_end:
// generic_perform_write calls them through the mapping's operations, and a file system whose
// own steps are known (tmpfs) instantiates it with them called directly, in line.
#pragma once

#include <asm/cacheflush.h>
#include <vorel/backing-dev.h>
#include <vorel/fs.h>
#include <vorel/iov_iter_page.h>
#include <vorel/pagemap.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/uio.h>
#include <vorel/writeback.h>

namespace vorel {

// begin(iocb, mapping, pos, len, &folio, &fsdata) and end(iocb, mapping, pos, len, copied,
// folio, fsdata) have the signatures of the write_begin and write_end slots.  throttle is
// mapping_can_writeback(mapping): the dirty throttle returns at once for a device without
// writeback (tmpfs, ramfs), its first step being that check, so it is made once by the caller
// and the calls skipped.
//
// perform_write_from is the loop from a pass at pos after passes that wrote `written` bytes
// from the write's position (the caller's own first pass, for one), with the source left at
// pos.
template <typename Begin, typename End>
__always_inline ssize_t perform_write_from(kiocb *iocb, iov_iter *i, bool throttle, Begin begin, End end, loff_t pos,
                                           ssize_t written)
{
    address_space *mapping = iocb->ki_filp->f_mapping;
    long status = 0;
    do {
        size_t offset = size_t(pos & loff_t(PAGE_SIZE - 1));
        size_t bytes = min(PAGE_SIZE - offset, iov_iter_count(i));
    retry:
        if (throttle)
            balance_dirty_pages_ratelimited(mapping);
        if (fatal_signal_pending(current)) {
            status = -EINTR;
            break;
        }
        folio *f;
        void *fsdata = nullptr;
        status = begin(iocb, mapping, pos, unsigned(bytes), &f, &fsdata);
        if (unlikely(status < 0))
            break;
        offset = size_t(pos - folio_pos(f));
        bytes = min(bytes, folio_bytes(f) - offset);
        if (mapping_writably_mapped(mapping))
            flush_dcache_page(&f->p);
        size_t copied = copy_folio_from_iter_atomic_inline(f, offset, bytes, i);
        flush_dcache_page(&f->p);
        status = end(iocb, mapping, pos, unsigned(bytes), unsigned(copied), f, fsdata);
        if (unlikely(status != long(copied))) {
            iov_iter_revert(i, copied - size_t(max(status, 0l)));
            if (unlikely(status < 0))
                break;
        }
        // cond_resched's own first test in line: most writes find no reschedule due.
        if (unlikely(need_resched()))
            cond_resched();
        if (unlikely(status == 0)) {
            // A short copy the file system rejected: a smaller one is more likely to succeed;
            // with nothing copied the source is faulted in outside the folio lock.
            if (copied) {
                bytes = copied;
                goto retry;
            }
            if (fault_in_iov_iter_readable(i, bytes) == bytes) {
                status = -EFAULT;
                break;
            }
        } else {
            pos += status;
            written += status;
        }
    } while (iov_iter_count(i));
    if (!written)
        return status;
    iocb->ki_pos += written;
    return written;
}

template <typename Begin, typename End>
__always_inline ssize_t perform_write_with(kiocb *iocb, iov_iter *i, bool throttle, Begin begin, End end)
{
    return perform_write_from(iocb, i, throttle, begin, end, iocb->ki_pos, 0);
}

} // namespace vorel
