// Hex-dump lines: groups of 1, 2, 4 or 8 bytes (a group's bytes in memory order, so the text is
// the same on every build) and an optional printable-ASCII column.
#include <vorel/byteorder.h>
#include <vorel/ctype.h>
#include <vorel/hexdump.h>
#include <vorel/kernel.h>
#include <vorel/printk.h>
#include <vorel/sprintf.h>

namespace vorel {

// Formats one row of bytes as hex text, and prints a longer region by running that formatter once
// per row. When the row fits, the formatter returns the length of the text without its terminator.
// When it does not, the return is the length worked out from the shape of the row, not from what
// was stored. The printing loop hands over a local buffer sized for the widest row and puts the
// prefix in front of each line. Both methods normalise the row size by the same rule, so the
// loop's step matches the bytes shown on a line.
int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
                       size_t linebuflen, bool ascii)
{
    const u8 *ptr = static_cast<const u8 *>(buf);
    int ngroups, ascii_column, j;
    size_t lx = 0;

    if (rowsize != 16 && rowsize != 32)
        rowsize = 16;
    if (len > size_t(rowsize))
        len = size_t(rowsize);
    if (groupsize != 1 && groupsize != 2 && groupsize != 4 && groupsize != 8)
        groupsize = 1;
    // Ten bytes in groups of four would leave a broken last group, so such a row is shown byte by
    // byte.
    if (len % size_t(groupsize) != 0)
        groupsize = 1;

    ngroups = int(len) / groupsize;
    // The column is fixed by the row size and not by len, so a short last row keeps its text
    // aligned. For 16 single bytes it is 32 + 16 + 1 = 49, two past the 47 characters of hex.
    ascii_column = rowsize * 2 + rowsize / groupsize + 1;

    if (!linebuflen)
        goto overflow1;
    if (!len)
        goto nil;

    if (groupsize > 1) {
        for (j = 0; j < ngroups; j++) {
            const u8 *g = ptr + j * groupsize;
            const char *sep = j ? " " : "";
            size_t room = linebuflen - lx;
            int ret;
            if (groupsize == 8)
                ret = snprintf(linebuf + lx, room, "%s%16.16llx", sep, get_unaligned_be64(g));
            else if (groupsize == 4)
                ret = snprintf(linebuf + lx, room, "%s%8.8x", sep, get_unaligned_be32(g));
            else
                ret = snprintf(linebuf + lx, room, "%s%4.4x", sep, get_unaligned_be16(g));
            // snprintf returns the untruncated length, so a result of room or more means the group
            // was cut; the text is already terminated then.
            if (size_t(ret) >= room)
                goto overflow1;
            lx += size_t(ret);
        }
    } else {
        for (j = 0; j < int(len); j++) {
            if (linebuflen < lx + 2)
                goto overflow2;
            lx = size_t(hex_byte_pack(linebuf + lx, ptr[j]) - linebuf);
            if (linebuflen < lx + 2)
                goto overflow2;
            linebuf[lx++] = ' ';
        }
        // Takes back the space written after the last byte.
        if (j)
            lx--;
    }
    if (!ascii)
        goto nil;

    while (lx < size_t(ascii_column)) {
        if (linebuflen < lx + 2)
            goto overflow2;
        linebuf[lx++] = ' ';
    }
    for (j = 0; j < int(len); j++) {
        if (linebuflen < lx + 2)
            goto overflow2;
        u8 ch = ptr[j];
        linebuf[lx++] = (isascii(ch) && isprint(ch)) ? char(ch) : '.';
    }
nil:
    linebuf[lx] = '\0';
    return int(lx);
overflow2:
    linebuf[lx++] = '\0';
overflow1:
    return ascii ? ascii_column + int(len) : (groupsize * 2 + 1) * ngroups - 1;
}

void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
                    int groupsize, const void *buf, size_t len, bool ascii)
{
    const u8 *ptr = static_cast<const u8 *>(buf);
    // The widest row is 32 single bytes: the text column starts at 97, and 32 characters and the
    // terminator make 130, so 131 is enough.
    char linebuf[32 * 3 + 2 + 32 + 1];

    if (rowsize != 16 && rowsize != 32)
        rowsize = 16;
    for (size_t i = 0; i < len; i += size_t(rowsize)) {
        size_t linelen = min(len - i, size_t(rowsize));
        hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf), ascii);
        switch (prefix_type) {
        case DUMP_PREFIX_ADDRESS:
            printk("%s%s%p: %s\n", level, prefix_str, ptr + i, linebuf);
            break;
        case DUMP_PREFIX_OFFSET:
            printk("%s%s%.8x: %s\n", level, prefix_str, unsigned(i), linebuf);
            break;
        default:
            printk("%s%s%s\n", level, prefix_str, linebuf);
            break;
        }
    }
}

} // namespace vorel
