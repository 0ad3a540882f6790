// FIFOs and record FIFOs (see kfifo.h).  Every copy is split at the end of the buffer into the
// part up to it and the part that wraps to its start.  Producers write the data, then a write
// barrier, then advance in; consumers read the data before they advance out.
#include <vorel/kfifo.h>

#include <asm/barrier.h>
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/dma-mapping.h>
#include <vorel/errno.h>
#include <vorel/kernel.h>
#include <vorel/scatterlist.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>

namespace vorel {

namespace {

// The byte geometry of a copy of len elements at ring position off.
struct kfifo_span {
    unsigned int off;   // byte offset of the position
    unsigned int len;   // bytes in all
    unsigned int first; // bytes up to the end of the buffer
};

kfifo_span kfifo_span_at(const __kfifo *fifo, unsigned int len, unsigned int off)
{
    unsigned int size = (fifo->mask + 1) * fifo->esize;
    off = (off & fifo->mask) * fifo->esize;
    len *= fifo->esize;
    return {off, len, min(len, size - off)};
}

void kfifo_copy_in(__kfifo *fifo, const void *src, unsigned int len, unsigned int off)
{
    kfifo_span s = kfifo_span_at(fifo, len, off);
    auto *data = static_cast<u8 *>(fifo->data);
    memcpy(data + s.off, src, s.first);
    memcpy(data, static_cast<const u8 *>(src) + s.first, s.len - s.first);
    // The data is in place before the producer's counter moves.
    smp_wmb();
}

void kfifo_copy_out(__kfifo *fifo, void *dst, unsigned int len, unsigned int off)
{
    kfifo_span s = kfifo_span_at(fifo, len, off);
    auto *data = static_cast<u8 *>(fifo->data);
    memcpy(dst, data + s.off, s.first);
    memcpy(static_cast<u8 *>(dst) + s.first, data, s.len - s.first);
    // The data is read before the consumer's counter moves.
    smp_wmb();
}

// The elements of a copy of len elements that did not make it: the bytes left over, rounded
// up to whole elements.
unsigned int kfifo_lost(const __kfifo *fifo, unsigned long bytes_left)
{
    return unsigned(DIV_ROUND_UP(bytes_left, static_cast<unsigned long>(fifo->esize)));
}

unsigned int kfifo_copy_from_user(__kfifo *fifo, const void *from, unsigned int len, unsigned int off)
{
    kfifo_span s = kfifo_span_at(fifo, len, off);
    auto *data = static_cast<u8 *>(fifo->data);
    unsigned long left = copy_from_user(data + s.off, from, s.first);
    if (left)
        left += s.len - s.first;
    else
        left = copy_from_user(data, static_cast<const u8 *>(from) + s.first, s.len - s.first);
    smp_wmb();
    return kfifo_lost(fifo, left);
}

unsigned int kfifo_copy_to_user(__kfifo *fifo, void *to, unsigned int len, unsigned int off)
{
    kfifo_span s = kfifo_span_at(fifo, len, off);
    auto *data = static_cast<u8 *>(fifo->data);
    unsigned long left = copy_to_user(to, data + s.off, s.first);
    if (left)
        left += s.len - s.first;
    else
        left = copy_to_user(static_cast<u8 *>(to) + s.first, data, s.len - s.first);
    smp_wmb();
    return kfifo_lost(fifo, left);
}

unsigned int setup_sgl_buf(__kfifo *fifo, scatterlist *sgl, unsigned int data_offset, int nents, unsigned int len,
                           dma_addr_t dma)
{
    if (nents <= 0 || !len)
        return 0;
    sg_set_buf(sgl, static_cast<u8 *>(fifo->data) + data_offset, len);
    if (dma != DMA_ADDR_INVALID) {
        sg_dma_address(sgl) = dma + data_offset;
        sg_dma_len(sgl) = len;
    }
    return 1;
}

// The entries for len elements at ring position off: the piece up to the end of the buffer
// and the one wrapped to its start.
unsigned int setup_sgl(__kfifo *fifo, scatterlist *sgl, int nents, unsigned int len, unsigned int off, dma_addr_t dma)
{
    kfifo_span s = kfifo_span_at(fifo, len, off);
    unsigned int n = setup_sgl_buf(fifo, sgl, s.off, nents, s.first, dma);
    n += setup_sgl_buf(fifo, sgl + n, 0, nents - int(n), s.len - s.first, dma);
    return n;
}

// A record header: recsize bytes, low byte first, at consecutive ring positions.
unsigned int kfifo_peek_n(const __kfifo *fifo, size_t recsize)
{
    const u8 *data = static_cast<const u8 *>(fifo->data);
    unsigned int l = data[fifo->out & fifo->mask];
    if (recsize > 1)
        l |= unsigned(data[(fifo->out + 1) & fifo->mask]) << 8;
    return l;
}

void kfifo_poke_n(__kfifo *fifo, unsigned int n, size_t recsize)
{
    u8 *data = static_cast<u8 *>(fifo->data);
    data[fifo->in & fifo->mask] = u8(n);
    if (recsize > 1)
        data[(fifo->in + 1) & fifo->mask] = u8(n >> 8);
}

} // namespace

int __kfifo_alloc_node(__kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp, int node)
{
    fifo->in = 0;
    fifo->out = 0;
    fifo->esize = unsigned(esize);
    fifo->data = nullptr;
    fifo->mask = 0;
    if (size < 2 || !esize)
        return -EINVAL;
    // A capacity beyond 32 bits or a buffer beyond the address space cannot be had.
    if (size > 0x80000000u)
        return -ENOMEM;
    size = unsigned(roundup_pow_of_two(size));
    size_t bytes;
    if (__builtin_mul_overflow(size_t(size), esize, &bytes))
        return -ENOMEM;
    fifo->data = kmalloc(bytes, gfp);
    (void)node; // one memory node
    if (!fifo->data)
        return -ENOMEM;
    fifo->mask = size - 1;
    return 0;
}

void __kfifo_free(__kfifo *fifo)
{
    kfree(fifo->data);
    fifo->in = 0;
    fifo->out = 0;
    fifo->esize = 0;
    fifo->data = nullptr;
    fifo->mask = 0;
}

int __kfifo_init(__kfifo *fifo, void *buffer, unsigned int size, size_t esize)
{
    fifo->in = 0;
    fifo->out = 0;
    fifo->esize = unsigned(esize);
    fifo->data = buffer;
    fifo->mask = 0;
    if (!esize)
        return -EINVAL;
    size /= unsigned(esize);
    if (size < 2)
        return -EINVAL;
    if (!is_power_of_2(size))
        size = unsigned(rounddown_pow_of_two(size));
    fifo->mask = size - 1;
    return 0;
}

unsigned int __kfifo_in(__kfifo *fifo, const void *buf, unsigned int len)
{
    len = min(len, __kfifo_unused(fifo));
    kfifo_copy_in(fifo, buf, len, fifo->in);
    fifo->in += len;
    return len;
}

unsigned int __kfifo_out_peek(__kfifo *fifo, void *buf, unsigned int len)
{
    len = min(len, __kfifo_used(fifo));
    kfifo_copy_out(fifo, buf, len, fifo->out);
    return len;
}

unsigned int __kfifo_out(__kfifo *fifo, void *buf, unsigned int len)
{
    len = __kfifo_out_peek(fifo, buf, len);
    fifo->out += len;
    return len;
}

unsigned int __kfifo_out_linear(__kfifo *fifo, unsigned int *tail, unsigned int n)
{
    unsigned int size = fifo->mask + 1;
    unsigned int off = fifo->out & fifo->mask;
    if (tail)
        *tail = off;
    return min3(n, __kfifo_used(fifo), size - off);
}

int __kfifo_from_user(__kfifo *fifo, const void *from, unsigned long len, unsigned int *copied)
{
    unsigned int n = unsigned(min<unsigned long>(len / fifo->esize, __kfifo_unused(fifo)));
    unsigned int lost = kfifo_copy_from_user(fifo, from, n, fifo->in);
    n -= lost;
    fifo->in += n;
    *copied = n * fifo->esize;
    return lost ? -EFAULT : 0;
}

int __kfifo_to_user(__kfifo *fifo, void *to, unsigned long len, unsigned int *copied)
{
    unsigned int n = unsigned(min<unsigned long>(len / fifo->esize, __kfifo_used(fifo)));
    unsigned int lost = kfifo_copy_to_user(fifo, to, n, fifo->out);
    n -= lost;
    fifo->out += n;
    *copied = n * fifo->esize;
    return lost ? -EFAULT : 0;
}

unsigned int __kfifo_dma_in_prepare(__kfifo *fifo, scatterlist *sgl, int nents, unsigned int len, dma_addr_t dma)
{
    len = min(len, __kfifo_unused(fifo));
    return setup_sgl(fifo, sgl, nents, len, fifo->in, dma);
}

unsigned int __kfifo_dma_out_prepare(__kfifo *fifo, scatterlist *sgl, int nents, unsigned int len, dma_addr_t dma)
{
    len = min(len, __kfifo_used(fifo));
    return setup_sgl(fifo, sgl, nents, len, fifo->out, dma);
}

unsigned int __kfifo_max_r(unsigned int len, size_t recsize)
{
    unsigned int max = (1u << (recsize << 3)) - 1;
    return min(len, max);
}

unsigned int __kfifo_len_r(__kfifo *fifo, size_t recsize) { return kfifo_peek_n(fifo, recsize); }

unsigned int __kfifo_in_r(__kfifo *fifo, const void *buf, unsigned int len, size_t recsize)
{
    // A record longer than its header can say is cut, or every later record would be misread.
    len = __kfifo_max_r(len, recsize);
    if (len + recsize > __kfifo_unused(fifo))
        return 0;
    kfifo_poke_n(fifo, len, recsize);
    kfifo_copy_in(fifo, buf, len, fifo->in + unsigned(recsize));
    fifo->in += len + unsigned(recsize);
    return len;
}

unsigned int __kfifo_out_peek_r(__kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
    if (fifo->in == fifo->out)
        return 0;
    unsigned int n = kfifo_peek_n(fifo, recsize);
    len = min(len, n);
    kfifo_copy_out(fifo, buf, len, fifo->out + unsigned(recsize));
    return len;
}

unsigned int __kfifo_out_r(__kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
    if (fifo->in == fifo->out)
        return 0;
    unsigned int n = kfifo_peek_n(fifo, recsize);
    len = __kfifo_out_peek_r(fifo, buf, len, recsize);
    // The rest of a record longer than the buffer goes too.
    fifo->out += n + unsigned(recsize);
    return len;
}

unsigned int __kfifo_out_linear_r(__kfifo *fifo, unsigned int *tail, unsigned int n, size_t recsize)
{
    if (fifo->in == fifo->out)
        return 0;
    // The record's data starts after its header and may wrap: only the part up to the end of
    // the buffer is linear.
    unsigned int off = (fifo->out + unsigned(recsize)) & fifo->mask;
    if (tail)
        *tail = off;
    return min3(n, kfifo_peek_n(fifo, recsize), fifo->mask + 1 - off);
}

void __kfifo_skip_r(__kfifo *fifo, size_t recsize)
{
    unsigned int n = kfifo_peek_n(fifo, recsize);
    fifo->out += n + unsigned(recsize);
}

int __kfifo_from_user_r(__kfifo *fifo, const void *from, unsigned long len, unsigned int *copied, size_t recsize)
{
    unsigned int l = __kfifo_max_r(unsigned(min<unsigned long>(len, 0xffffffffu)), recsize);
    if (l + recsize > __kfifo_unused(fifo)) {
        *copied = 0;
        return 0;
    }
    kfifo_poke_n(fifo, l, recsize);
    if (kfifo_copy_from_user(fifo, from, l, fifo->in + unsigned(recsize))) {
        *copied = 0;
        return -EFAULT;
    }
    fifo->in += l + unsigned(recsize);
    *copied = l;
    return 0;
}

int __kfifo_to_user_r(__kfifo *fifo, void *to, unsigned long len, unsigned int *copied, size_t recsize)
{
    if (fifo->in == fifo->out) {
        *copied = 0;
        return 0;
    }
    unsigned int n = kfifo_peek_n(fifo, recsize);
    unsigned int l = unsigned(min<unsigned long>(len, n));
    if (kfifo_copy_to_user(fifo, to, l, fifo->out + unsigned(recsize))) {
        *copied = 0;
        return -EFAULT;
    }
    fifo->out += n + unsigned(recsize);
    *copied = l;
    return 0;
}

namespace {

// The pieces for a record of len bytes (cut to what its header holds) whose header is at
// position pos, when room bytes take the header and the record; 0 entries when not.
unsigned int setup_sgl_r(__kfifo *fifo, scatterlist *sgl, int nents, unsigned int len, size_t recsize,
                         dma_addr_t dma, unsigned int room, unsigned int pos)
{
    BUG_ON(!nents);
    len = __kfifo_max_r(len, recsize);
    if (len + recsize > room)
        return 0;
    return setup_sgl(fifo, sgl, nents, len, pos + unsigned(recsize), dma);
}

} // namespace

unsigned int __kfifo_dma_in_prepare_r(__kfifo *fifo, scatterlist *sgl, int nents, unsigned int len, size_t recsize,
                                      dma_addr_t dma)
{
    return setup_sgl_r(fifo, sgl, nents, len, recsize, dma, __kfifo_unused(fifo), fifo->in);
}

void __kfifo_dma_in_finish_r(__kfifo *fifo, unsigned int len, size_t recsize)
{
    len = __kfifo_max_r(len, recsize);
    kfifo_poke_n(fifo, len, recsize);
    fifo->in += len + unsigned(recsize);
}

unsigned int __kfifo_dma_out_prepare_r(__kfifo *fifo, scatterlist *sgl, int nents, unsigned int len, size_t recsize,
                                       dma_addr_t dma)
{
    return setup_sgl_r(fifo, sgl, nents, len, recsize, dma, __kfifo_used(fifo), fifo->out);
}

} // namespace vorel
