// The copies between part of a page and an I/O iterator (lib/iov_iter.cpp) with their common
// step in line, for the read and write paths of cached files: one user buffer and a piece
// within one page, as nearly every read and write has.  Other iterators and pieces go to the
// functions' walks.
#pragma once

#include <asm/user_byte.h>
#include <vorel/compiler.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/uaccess.h>
#include <vorel/uio.h>

namespace vorel {

// Whether copy_page_to_ubuf may copy the piece: a destination user buffer, the piece inside
// the page.
__always_inline bool page_to_ubuf_fits(size_t offset, size_t bytes, const iov_iter *i)
{
    return i->kind == ITER_UBUF && !i->is_source && offset + bytes <= PAGE_SIZE && offset + bytes >= bytes;
}

// The user step of the walk: at most the iterator's count, advanced by what was copied.
__always_inline size_t copy_page_to_ubuf(page *page, size_t offset, size_t bytes, iov_iter *i)
{
    size_t len = min(bytes, size_t(i->count));
    if (!len)
        return 0;
    void *base = static_cast<u8 *>(i->ubuf) + i->seg_offset;
    const u8 *from = static_cast<u8 *>(page_address(page)) + offset;
    size_t progress;
    // A single byte is one user store: the copy's checks and its routine's set-up cost more
    // than the byte.  The same bytes arrive, and a store that faults copies nothing.
    if (len == 1)
        progress = access_ok(base, 1) && !put_user_byte_inline(*from, base);
    else
        progress = len - _copy_to_user(base, from, len);
    i->seg_offset += u32(progress);
    i->count -= u32(progress);
    return progress;
}

__always_inline size_t copy_page_to_iter_inline(page *page, size_t offset, size_t bytes, iov_iter *i)
{
    if (likely(page_to_ubuf_fits(offset, bytes, i)))
        return copy_page_to_ubuf(page, offset, bytes, i);
    return copy_page_to_iter(page, offset, bytes, i);
}

// copy_folio_from_iter_atomic for writes of cached files: one source user buffer and a piece
// inside the page, its first step in line; after a short copy the loop goes on out of line.
__always_inline size_t copy_folio_from_iter_atomic_inline(folio *folio, size_t offset, size_t bytes, iov_iter *i)
{
    if (likely(i->kind == ITER_UBUF && i->is_source && offset + bytes <= PAGE_SIZE && offset + bytes >= bytes)) {
        void *to = static_cast<u8 *>(page_address(&folio->p)) + offset;
        pagefault_disable();
        size_t n = min(bytes, size_t(i->count));
        if (n == 1) {
            // A single byte is one user load, as for reads.
            n = !get_user_byte_inline(static_cast<u8 *>(to), mask_user_address(static_cast<u8 *>(i->ubuf) + i->seg_offset));
            i->seg_offset += u32(n);
            i->count -= u32(n);
        } else if (n) {
            n -= __copy_tofrom_user(to, mask_user_address(static_cast<u8 *>(i->ubuf) + i->seg_offset), n);
            i->seg_offset += u32(n);
            i->count -= u32(n);
        }
        pagefault_enable();
        if (n == bytes || !n)
            return n;
        return n + copy_folio_from_iter_atomic(folio, offset + n, bytes - n, i);
    }
    return copy_folio_from_iter_atomic(folio, offset, bytes, i);
}

} // namespace vorel
