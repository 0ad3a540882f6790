// A mapped io_uring ring for the test programs: the three system calls, the setup with the ring
// memory and the SQE array mapped at their offsets, entries taken at the SQ tail (the index
// array naming each slot itself) and completions read at the CQ head.
#pragma once

#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/io_uring.h>
#include <uapi/vorel/mman.h>

namespace uring {

inline long setup(unsigned entries, ring_params *p) { return syscall(__NR_io_uring_setup, long(entries), long(p)); }
inline long enter(int fd, unsigned submit, unsigned min, unsigned flags, const void *arg = nullptr,
                  unsigned long argsz = 0)
{
    return syscall(__NR_io_uring_enter, fd, long(submit), long(min), long(flags), long(arg), long(argsz));
}
inline long register_op(int fd, unsigned op, const void *arg, unsigned nr)
{
    return syscall(__NR_io_uring_register, fd, long(op), long(arg), long(nr));
}

struct ring {
    int fd;
    ring_params p;
    char *mem;
    unsigned long mem_size;
    io_uring_sqe *sqes;
    unsigned long sqes_size;
    volatile unsigned *sq_head, *sq_tail, *sq_flags, *cq_head, *cq_tail, *cq_flags;
    unsigned *sq_array;
    io_uring_cqe *cqes;
};

// Maps the ring memory and the SQE array of the ring's descriptor at the sizes of its setup
// record: false when a mapping failed.
inline bool map(ring *r)
{
    r->mem_size = r->p.sq_offsets.index_array + r->p.sq_size * 4;
    long m = mmap(nullptr, r->mem_size, PROT_READ | PROT_WRITE, MAP_SHARED, r->fd, RING_OFF_SQ_RING);
    r->sqes_size = r->p.sq_size * sizeof(io_uring_sqe) * ((r->p.flags & SETUP_BIG_SQE) ? 2 : 1);
    long s = mmap(nullptr, r->sqes_size, PROT_READ | PROT_WRITE, MAP_SHARED, r->fd, RING_OFF_SQES);
    if ((m < 0 && m > -4096) || (s < 0 && s > -4096))
        return false;
    r->mem = reinterpret_cast<char *>(m);
    r->sqes = reinterpret_cast<io_uring_sqe *>(s);
    r->sq_head = reinterpret_cast<unsigned *>(r->mem + r->p.sq_offsets.head);
    r->sq_tail = reinterpret_cast<unsigned *>(r->mem + r->p.sq_offsets.tail);
    r->sq_flags = reinterpret_cast<unsigned *>(r->mem + r->p.sq_offsets.flags);
    r->cq_head = reinterpret_cast<unsigned *>(r->mem + r->p.cq_offsets.head);
    r->cq_tail = reinterpret_cast<unsigned *>(r->mem + r->p.cq_offsets.tail);
    r->cq_flags = reinterpret_cast<unsigned *>(r->mem + r->p.cq_offsets.flags);
    r->sq_array = reinterpret_cast<unsigned *>(r->mem + r->p.sq_offsets.index_array);
    r->cqes = reinterpret_cast<io_uring_cqe *>(r->mem + r->p.cq_offsets.cqes);
    return true;
}

inline void unmap(ring *r)
{
    munmap(r->mem, r->mem_size);
    munmap(r->sqes, r->sqes_size);
}

// A ring made from the setup record with (flags, thread fields; none: all zero): 0, or the
// setup's error (-1 when a mapping failed).
inline long open(ring *r, unsigned entries, const ring_params *with)
{
    memset(r, 0, sizeof *r);
    if (with)
        r->p = *with;
    long fd = setup(entries, &r->p);
    if (fd < 0)
        return fd;
    r->fd = int(fd);
    return map(r) ? 0 : -1;
}

// A ring with only these setup flags.
inline long open(ring *r, unsigned entries, unsigned flags = 0)
{
    ring_params p;
    memset(&p, 0, sizeof p);
    p.flags = flags;
    return open(r, entries, &p);
}

// Whether a ring with these setup flags was made and mapped.
inline bool opened(ring *r, unsigned entries, unsigned flags = 0) { return open(r, entries, flags) == 0; }

inline void close(ring *r)
{
    unmap(r);
    ::close(r->fd);
}

// A cleared entry at the SQ tail, with its opcode and user_data; the tail moves past it.
inline io_uring_sqe *get_sqe(ring *r, unsigned char op, unsigned long long data)
{
    unsigned tail = *r->sq_tail;
    unsigned idx = tail & (r->p.sq_size - 1);
    io_uring_sqe *sqe = &r->sqes[idx];
    memset(sqe, 0, sizeof *sqe);
    sqe->opcode = op;
    sqe->user_data = data;
    r->sq_array[idx] = idx;
    __atomic_store_n(r->sq_tail, tail + 1, __ATOMIC_RELEASE);
    return sqe;
}

// The completion at the CQ head, taken: false when there is none.
inline bool reap(ring *r, io_uring_cqe *out)
{
    unsigned head = *r->cq_head;
    if (head == __atomic_load_n(r->cq_tail, __ATOMIC_ACQUIRE))
        return false;
    *out = r->cqes[head & (r->p.cq_size - 1)];
    *r->cq_head = head + 1;
    return true;
}

} // namespace uring
