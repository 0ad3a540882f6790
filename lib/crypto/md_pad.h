// The block handling SHA-1 and SHA-224/256 share: whole 64-byte blocks go to the block function
// straight from the caller's data (a partial block is completed in the buffer first, and a full
// block is never held back); the last block is padded with 0x80, zeros and the message length
// in bits as a big-endian 64-bit number, in a second block when it does not fit.
#pragma once

#include <vorel/byteorder.h>
#include <vorel/string.h>
#include <vorel/types.h>

namespace vorel {

constexpr size_t MD_BLOCK_SIZE = 64;

// blocks(data, count) transforms count consecutive blocks.
template <typename Blocks>
inline void md_update(u64 *bytecount, u8 buf[MD_BLOCK_SIZE], const u8 *data, size_t len, Blocks blocks)
{
    size_t partial = size_t(*bytecount % MD_BLOCK_SIZE);
    *bytecount += len;
    if (partial + len >= MD_BLOCK_SIZE) {
        if (partial) {
            size_t fill = MD_BLOCK_SIZE - partial;
            memcpy(buf + partial, data, fill);
            blocks(buf, 1);
            data += fill;
            len -= fill;
            partial = 0;
        }
        size_t nblocks = len / MD_BLOCK_SIZE;
        blocks(data, nblocks);
        data += nblocks * MD_BLOCK_SIZE;
        len %= MD_BLOCK_SIZE;
    }
    if (len)
        memcpy(buf + partial, data, len);
}

// Pads the buffered bytes of a message of bytecount bytes and transforms the last block(s).
template <typename Blocks>
inline void md_final(u64 bytecount, u8 buf[MD_BLOCK_SIZE], Blocks blocks)
{
    size_t partial = size_t(bytecount % MD_BLOCK_SIZE);
    buf[partial++] = 0x80;
    if (partial > MD_BLOCK_SIZE - 8) {
        memset(buf + partial, 0, MD_BLOCK_SIZE - partial);
        blocks(buf, 1);
        partial = 0;
    }
    memset(buf + partial, 0, MD_BLOCK_SIZE - 8 - partial);
    put_unaligned_be64(bytecount << 3, buf + MD_BLOCK_SIZE - 8);
    blocks(buf, 1);
}

// The outer hash's only block of an HMAC: the inner digest (already at the start of block)
// after the 64-byte pad block that the outer state has hashed.
inline void md_hmac_outer_block(u8 block[MD_BLOCK_SIZE], size_t digest_size)
{
    block[digest_size] = 0x80;
    memset(block + digest_size + 1, 0, MD_BLOCK_SIZE - digest_size - 1 - 8);
    put_unaligned_be64(u64(MD_BLOCK_SIZE + digest_size) * 8, block + MD_BLOCK_SIZE - 8);
}

} // namespace vorel
