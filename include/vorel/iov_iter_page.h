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

// The byte at offset of the page to a destination user buffer with room for it, as one user
// store: 1, the iterator advanced; or 0 after a fault, the iterator as it was.  The copy's
// checks and its routine's set-up cost more than the byte.
__always_inline size_t copy_page_byte_to_ubuf(page *page, size_t offset, iov_iter *i)
{
    void *base = static_cast<u8 *>(i->ubuf) + i->seg_offset;
    if (!access_ok(base, 1) || put_user_byte_inline(static_cast<u8 *>(page_address(page))[offset], base))
        return 0;
    i->seg_offset += 1;
    i->count -= 1;
    return 1;
}

// The user step of the walk: at most the iterator's count, advanced by what was copied.
__always_inline size_t copy_page_to_ubuf(page *page, size_t offset, size_t bytes, iov_iter *i)
{
    size_t len = min(bytes, size_t(i->count));
    if (!len)
        return 0;
    if (len == 1)
        return copy_page_byte_to_ubuf(page, offset, i);
    void *base = static_cast<u8 *>(i->ubuf) + i->seg_offset;
    size_t progress = len - _copy_to_user(base, static_cast<u8 *>(page_address(page)) + offset, len);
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

// Whether copy_ubuf_to_page may copy the piece: a source user buffer, the piece inside the
// page.
__always_inline bool ubuf_to_page_fits(size_t offset, size_t bytes, const iov_iter *i)
{
    return i->kind == ITER_UBUF && i->is_source && offset + bytes <= PAGE_SIZE && offset + bytes >= bytes;
}

// The next byte of a source user buffer to offset of the page, as one user load: 1, the
// iterator advanced; or 0 after a fault, the iterator as it was.  Faults are handled as the
// caller has them (fixed up only, with page faults disabled).
__always_inline size_t copy_ubuf_byte_to_page(page *page, size_t offset, iov_iter *i)
{
    u8 *to = static_cast<u8 *>(page_address(page)) + offset;
    if (get_user_byte_inline(to, mask_user_address(static_cast<u8 *>(i->ubuf) + i->seg_offset)))
        return 0;
    i->seg_offset += 1;
    i->count -= 1;
    return 1;
}

// The user step of a copy into a page: at most the iterator's count, a fault stopping the copy
// after the bytes before the faulting one, the iterator advanced by what was copied.  Faults
// are handled as the caller has them.
__always_inline size_t copy_ubuf_to_page(page *page, size_t offset, size_t bytes, iov_iter *i)
{
    size_t n = min(bytes, size_t(i->count));
    if (!n)
        return 0;
    if (n == 1)
        return copy_ubuf_byte_to_page(page, offset, i);
    n -= __copy_tofrom_user(static_cast<u8 *>(page_address(page)) + offset,
                            mask_user_address(static_cast<u8 *>(i->ubuf) + i->seg_offset), n);
    i->seg_offset += u32(n);
    i->count -= u32(n);
    return n;
}

__always_inline size_t copy_page_from_iter_inline(page *page, size_t offset, size_t bytes, iov_iter *i)
{
    if (likely(ubuf_to_page_fits(offset, bytes, i)))
        return copy_ubuf_to_page(page, offset, bytes, i);
    return copy_page_from_iter(page, offset, bytes, i);
}

// copy_folio_from_iter_atomic for writes of cached files: one source user buffer and a piece
// inside the page, its first step in line; after a short copy the loop goes on out of line.
__always_inline size_t copy_folio_from_iter_atomic_inline(folio *folio, size_t offset, size_t bytes, iov_iter *i)
{
    if (likely(ubuf_to_page_fits(offset, bytes, i))) {
        pagefault_disable();
        size_t n = copy_ubuf_to_page(&folio->p, offset, bytes, i);
        pagefault_enable();
        if (n == bytes || !n)
            return n;
        return n + copy_folio_from_iter_atomic(folio, offset + n, bytes - n, i);
    }
    return copy_folio_from_iter_atomic(folio, offset, bytes, i);
}

} // namespace vorel
