// A bump allocator over the break: each block is carved from the top of the heap, which grows
// with brk in 64 KiB steps; nothing is given back.
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>

namespace {

constexpr unsigned long block_align = 16;
constexpr unsigned long grow_step = 64 * 1024;

unsigned long heap_next; // next free byte
unsigned long heap_end;  // current break

} // namespace

extern "C" {

void *malloc(unsigned long size)
{
    if (!heap_end) {
        long cur = brk(nullptr);
        heap_next = heap_end = static_cast<unsigned long>(cur);
    }
    unsigned long start = (heap_next + block_align - 1) & ~(block_align - 1);
    if (start < heap_next || size > ~0ul - start)
        return nullptr;
    unsigned long end = start + size;
    if (end > heap_end) {
        unsigned long want = (end + grow_step - 1) & ~(grow_step - 1);
        if (want < end)
            want = end;
        unsigned long got = static_cast<unsigned long>(brk(reinterpret_cast<void *>(want)));
        if (got < end)
            return nullptr;
        heap_end = got;
    }
    heap_next = end;
    return reinterpret_cast<void *>(start);
}

void *calloc(unsigned long count, unsigned long size)
{
    if (size && count > ~0ul / size)
        return nullptr;
    void *p = malloc(count * size);
    if (p)
        memset(p, 0, count * size);
    return p;
}

void free(void *)
{
}

} // extern "C"
