// The hosted checksumming copy.  User memory is reached only through the layer's user copy,
// which walks the task's page tables and reports a fault, so the copy goes through a bounce
// buffer in pieces: each piece is read (from user or kernel memory), written and summed as the
// console's routine sums it.  The pieces end on 256-byte boundaries of the destination, so the
// units of every piece but the last are whole lines after the first, as in one pass; their
// sums add up (with the end-around carry) to the one-pass sum, each rotated as the whole
// copy's odd destination rotates it.
#include <vorel/checksum.h>
#include <vorel/uaccess.h>

namespace vorel {

wsum csum_partial_copy_generic(const void *src, void *dst, int len)
{
    constexpr size_t PIECE = 256;
    u8 bounce[PIECE];
    auto s = reinterpret_cast<uintptr_t>(src), d = reinterpret_cast<uintptr_t>(dst);
    size_t n = len > 0 ? size_t(len) : 0;
    bool odd = d & 1;
    wsum acc = 0xffffffff; // the starting value, what a copy of nothing returns
    bool first = true;
    while (n) {
        size_t piece = PIECE - (d & (PIECE - 1));
        if (piece > n)
            piece = n;
        if (__copy_tofrom_user(bounce, reinterpret_cast<const void *>(s), piece) ||
            __copy_tofrom_user(reinterpret_cast<void *>(d), bounce, piece))
            return 0;
        wsum part = csum_partial_copy_sum(bounce, reinterpret_cast<const void *>(d), int(piece));
        if (odd && !first) // a later piece starts even: rotate it as the whole copy is rotated
            part = (part << 8) | (part >> 24);
        if (first) {
            acc = part;
            first = false;
        } else {
            wsum t = acc + part;
            acc = t + (t < part); // the end-around carry
        }
        s += piece;
        d += piece;
        n -= piece;
    }
    return acc;
}

} // namespace vorel
