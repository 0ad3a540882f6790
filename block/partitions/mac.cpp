// The Apple partition map: a driver descriptor in block 0 with the map's block size, then one
// map entry per block from block 1.  Every field is read as big-endian bytes.
#include "check.h"

#include <vorel/byteorder.h>
#include <vorel/string.h>

namespace vorel {

namespace {

constexpr u16 MAC_DRIVER_MAGIC = 0x4552, MAC_PARTITION_MAGIC = 0x504d;
// Driver descriptor and map entry fields, by byte offset.
constexpr size_t MD_SIGNATURE = 0, MD_BLOCK_SIZE = 2;
constexpr size_t MP_SIGNATURE = 0, MP_MAP_COUNT = 4, MP_START_BLOCK = 8, MP_BLOCK_COUNT = 12, MP_TYPE = 48,
                 MAC_PARTITION_SIZE = 136;

} // namespace

int mac_partition(parsed_partitions *state)
{
    Sector sect;
    const u8 *data = static_cast<const u8 *>(read_part_sector(state, 0, &sect));
    if (!data)
        return -1;
    if (get_unaligned_be16(data + MD_SIGNATURE) != MAC_DRIVER_MAGIC) {
        put_dev_sector(sect);
        return 0;
    }
    u32 secsize = get_unaligned_be16(data + MD_BLOCK_SIZE);
    put_dev_sector(sect);
    if (secsize & (secsize - 1))
        return -1;
    // The first entry, at byte secsize, must lie inside the sectors of one map block.
    u32 datasize = secsize & ~511u, partoffset = secsize % 512;
    if (partoffset + MAC_PARTITION_SIZE > datasize)
        return -1;
    data = static_cast<const u8 *>(read_part_sector(state, datasize / 512, &sect));
    if (!data)
        return -1;
    const u8 *part = data + partoffset;
    if (get_unaligned_be16(part + MP_SIGNATURE) != MAC_PARTITION_MAGIC) {
        put_dev_sector(sect);
        return 0;
    }
    u32 blocks_in_map = get_unaligned_be32(part + MP_MAP_COUNT);
    put_dev_sector(sect);
    if (blocks_in_map >= DISK_MAX_PARTS)
        return 0;
    if (blocks_in_map >= u32(state->limit))
        blocks_in_map = u32(state->limit - 1);
    pp_append(state, " [mac]");
    // Blocks are at least 512 bytes and a power of two, so an entry never crosses a sector.
    u64 factor = secsize / 512;
    for (u32 slot = 1; slot <= blocks_in_map; slot++) {
        u64 pos = u64(slot) * secsize;
        data = static_cast<const u8 *>(read_part_sector(state, pos / 512, &sect));
        if (!data)
            return -1;
        part = data + pos % 512;
        if (get_unaligned_be16(part + MP_SIGNATURE) != MAC_PARTITION_MAGIC) {
            put_dev_sector(sect);
            break;
        }
        // In 64 bits: a map entry past 2^32 sectors must not wrap onto other data.
        put_partition(state, int(slot), u64(get_unaligned_be32(part + MP_START_BLOCK)) * factor,
                      u64(get_unaligned_be32(part + MP_BLOCK_COUNT)) * factor);
        if (!strncasecmp(reinterpret_cast<const char *>(part + MP_TYPE), "Vorel_RAID", 10))
            state->parts[slot].flags |= ADDPART_FLAG_RAID;
        put_dev_sector(sect);
    }
    pp_append(state, "\n");
    return 1;
}

} // namespace vorel
