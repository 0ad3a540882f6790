// FIFOs: ring buffers of fixed-size elements whose capacity is a power of two, with in and out
// counters that run freely (and wrap): used = in - out, element i lives at (i & mask) x esize.
// One producer and one consumer need no lock: the producer only advances in, the consumer
// only out, each after a write barrier that orders the data before its counter.  Several
// producers or consumers need the caller's lock.
//
// A record FIFO (1-byte elements) stores variable-length records, each behind a header of
// recsize (1 or 2) bytes holding its length, low byte first; a record is at most 255 or 65535
// bytes long.
//
// These are the out-of-line operations; the typed front ends belong to their users.
#pragma once

#include <vorel/gfp.h>
#include <vorel/types.h>

namespace vorel {

struct scatterlist;

struct __kfifo {
    unsigned int in;    // elements ever written
    unsigned int out;   // elements ever read
    unsigned int mask;  // capacity - 1
    unsigned int esize; // bytes per element
    void *data;
};

inline unsigned int __kfifo_used(const __kfifo *fifo) { return fifo->in - fifo->out; }
inline unsigned int __kfifo_unused(const __kfifo *fifo) { return (fifo->mask + 1) - (fifo->in - fifo->out); }

// Element FIFOs.  Counts are in elements; the user copies count bytes.
// 0, -EINVAL (fewer than 2 elements, or no element size), -ENOMEM.
int __kfifo_alloc_node(__kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp, int node);
inline int __kfifo_alloc(__kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp)
{
    return __kfifo_alloc_node(fifo, size, esize, gfp, -1);
}
void __kfifo_free(__kfifo *fifo);
// Over a caller's buffer of size bytes: the largest power of two of elements that fits.
int __kfifo_init(__kfifo *fifo, void *buffer, unsigned int size, size_t esize);
unsigned int __kfifo_in(__kfifo *fifo, const void *buf, unsigned int len);
unsigned int __kfifo_out(__kfifo *fifo, void *buf, unsigned int len);
unsigned int __kfifo_out_peek(__kfifo *fifo, void *buf, unsigned int len);
// Elements readable in one piece from the out position (whose ring offset goes to *tail).
unsigned int __kfifo_out_linear(__kfifo *fifo, unsigned int *tail, unsigned int n);
// 0 or -EFAULT; *copied is the bytes moved (whole elements).  What was moved before a fault is
// committed.
int __kfifo_from_user(__kfifo *fifo, const void *from, unsigned long len, unsigned int *copied);
int __kfifo_to_user(__kfifo *fifo, void *to, unsigned long len, unsigned int *copied);
// Scatterlist entries (0 to 2) for len elements of free space or of data; the caller moves in
// or out after the transfer.  dma, unless DMA_ADDR_INVALID, is the bus address of the buffer.
unsigned int __kfifo_dma_in_prepare(__kfifo *fifo, scatterlist *sgl, int nents, unsigned int len, dma_addr_t dma);
unsigned int __kfifo_dma_out_prepare(__kfifo *fifo, scatterlist *sgl, int nents, unsigned int len, dma_addr_t dma);

// Record FIFOs.  Lengths are in bytes.
unsigned int __kfifo_max_r(unsigned int len, size_t recsize);
// Stores a record (cut to the largest length the header can hold): its length, or 0 without
// room.
unsigned int __kfifo_in_r(__kfifo *fifo, const void *buf, unsigned int len, size_t recsize);
// Copies the start of the next record: the bytes copied.  The out form consumes the whole
// record even when the buffer was shorter.
unsigned int __kfifo_out_peek_r(__kfifo *fifo, void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_r(__kfifo *fifo, void *buf, unsigned int len, size_t recsize);
// The next record's bytes readable in one piece (its ring offset goes to *tail).
unsigned int __kfifo_out_linear_r(__kfifo *fifo, unsigned int *tail, unsigned int n, size_t recsize);
void __kfifo_skip_r(__kfifo *fifo, size_t recsize);
// The next record's length (meaningful only when the FIFO is not empty).
unsigned int __kfifo_len_r(__kfifo *fifo, size_t recsize);
// 0 or -EFAULT; a fault commits and consumes nothing.
int __kfifo_from_user_r(__kfifo *fifo, const void *from, unsigned long len, unsigned int *copied, size_t recsize);
int __kfifo_to_user_r(__kfifo *fifo, void *to, unsigned long len, unsigned int *copied, size_t recsize);
unsigned int __kfifo_dma_in_prepare_r(__kfifo *fifo, scatterlist *sgl, int nents, unsigned int len, size_t recsize,
                                      dma_addr_t dma);
void __kfifo_dma_in_finish_r(__kfifo *fifo, unsigned int len, size_t recsize);
unsigned int __kfifo_dma_out_prepare_r(__kfifo *fifo, scatterlist *sgl, int nents, unsigned int len, size_t recsize,
                                       dma_addr_t dma);

} // namespace vorel
