// Splicing socket-buffer data into a pipe: the packet's page fragments become pipe buffers by
// page reference; linear data that does not sit in a page fragment of its own (or is shared
// with a clone) is copied once into the sock's page fragment, whose page then travels instead.
// One call moves at most MAX_SKB_FRAGS pieces; the buffers cannot be stolen from the pipe.
#include <vorel/bug.h>
#include <vorel/kernel.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/pipe_fs_i.h>
#include <vorel/skbuff.h>
#include <vorel/sock.h>
#include <vorel/splice.h>
#include <vorel/string.h>

namespace vorel {

namespace {

void sock_spd_release(splice_page_batch *spd, unsigned int i) { put_page(spd->pages[i]); }

// Copies up to *len bytes at src into the sock's page fragment: the fragment's page, with
// *offset and *len set to where the copy went and how much fitted; NULL without memory.
page *linear_to_page(const u8 *src, unsigned int *len, unsigned int *offset, sock *sk)
{
    page_frag *pfrag = &sk->sk_frag;
    if (!sk_page_frag_refill(sk, pfrag))
        return nullptr;
    *len = min(*len, pfrag->size - pfrag->offset);
    memcpy(static_cast<u8 *>(page_address(pfrag->page)) + pfrag->offset, src, *len);
    *offset = pfrag->offset;
    pfrag->offset += *len;
    return pfrag->page;
}

bool spd_can_coalesce(const splice_page_batch *spd, const page *pg, unsigned int offset)
{
    if (!spd->nr_pages)
        return false;
    const partial_page *last = &spd->partial[spd->nr_pages - 1];
    return spd->pages[spd->nr_pages - 1] == pg && last->offset + last->len == offset;
}

// Adds one piece: true when the batch is full (or the copy found no memory), which ends the
// walk; *len is what was taken.
bool spd_fill_page(splice_page_batch *spd, page *pg, const u8 *linear_src, unsigned int *len,
                   unsigned int offset, sock *sk)
{
    if (unlikely(spd->nr_pages == int(MAX_SKB_FRAGS)))
        return true;
    if (linear_src) {
        pg = linear_to_page(linear_src + offset, len, &offset, sk);
        if (!pg)
            return true;
    }
    if (spd_can_coalesce(spd, pg, offset)) {
        spd->partial[spd->nr_pages - 1].len += *len;
        return false;
    }
    get_page(pg);
    spd->pages[spd->nr_pages] = pg;
    spd->partial[spd->nr_pages] = {offset, *len, 0};
    spd->nr_pages++;
    return false;
}

// One segment of plen bytes at poff of pg (or, copied, at linear_src + poff): skipped whole
// while *off lies past it; else pieces until *len or the segment runs out.  True ends the walk.
bool __splice_segment(page *pg, const u8 *linear_src, unsigned int poff, unsigned int plen, unsigned int *off,
                      unsigned int *len, splice_page_batch *spd, sock *sk)
{
    if (!*len)
        return true;
    if (*off >= plen) {
        *off -= plen;
        return false;
    }
    poff += *off;
    plen -= *off;
    *off = 0;
    do {
        unsigned int flen = min(*len, plen);
        if (spd_fill_page(spd, pg, linear_src, &flen, poff, sk))
            return true;
        poff += flen;
        plen -= flen;
        *len -= flen;
    } while (*len && plen);
    return false;
}

// The linear part, the page fragments, then the fragment list's members: true when the walk
// must end.
bool __skb_splice_bits(skbuff *skb, unsigned int *offset, unsigned int *len, splice_page_batch *spd, sock *sk)
{
    // A head in a page fragment of its own may be handed on by reference; a slab head, or
    // one a clone shares, is copied.
    bool copy = !skb->head_frag || skb_cloned(skb);
    if (copy) {
        if (__splice_segment(nullptr, skb->data, 0, skb_headlen(skb), offset, len, spd, sk))
            return true;
    } else {
        page *pg = virt_to_page(skb->data);
        unsigned int poff = unsigned(skb->data - static_cast<u8 *>(page_address(pg)));
        if (__splice_segment(pg, nullptr, poff, skb_headlen(skb), offset, len, spd, sk))
            return true;
    }
    const skbuff_shared_info *sh = skb_shinfo(skb);
    if (!skb->unreadable) {
        for (unsigned int i = 0; i < sh->nr_frags; i++) {
            const skbuff_frag *f = &sh->frags[i];
            page *pg = skb_frag_page(f);
            if (WARN_ON_ONCE(!pg))
                return false;
            if (__splice_segment(pg, nullptr, skb_frag_off(f), skb_frag_size(f), offset, len, spd, sk))
                return true;
        }
    }
    for (skbuff *iter = sh->frag_list; iter; iter = iter->next) {
        if (*offset >= iter->len) {
            *offset -= iter->len;
            continue;
        }
        if (__skb_splice_bits(iter, offset, len, spd, sk))
            return true;
    }
    return false;
}

} // namespace

// The splice flags do not change how pages are handed over: a full pipe takes what fits.
int skb_splice_bits(skbuff *skb, sock *sk, unsigned int offset, pipe_info *pipe, unsigned int len, unsigned int)
{
    page *pages[MAX_SKB_FRAGS];
    partial_page partial[MAX_SKB_FRAGS];
    splice_page_batch spd = {pages, partial, 0, MAX_SKB_FRAGS, &nosteal_pipe_buf_ops, sock_spd_release};
    __skb_splice_bits(skb, &offset, &len, &spd, sk);
    if (!spd.nr_pages)
        return 0;
    return int(splice_to_pipe(pipe, &spd));
}

} // namespace vorel
