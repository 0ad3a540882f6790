// The MS-DOS partition table: four primary entries in sector 0 and a chain of extended boot
// records numbered from 5, with the disk signature as each partition's UUID.  A FAT boot
// sector in sector 0 is a recognised disk without partitions; an AIX disk and a GPT protective
// record are left to others.  Every field is read as little-endian bytes.
#include "check.h"

#include <vorel/byteorder.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

namespace vorel {

namespace {

constexpr size_t MSDOS_DISK_SIG = 0x1b8, MSDOS_PART_TABLE = 0x1be, MSDOS_ENTRY = 16, MSDOS_MAGIC = 510;
// Entry fields.
constexpr size_t P_BOOT_IND = 0, P_SYS_IND = 4, P_START_SECT = 8, P_NR_SECTS = 12;

constexpr u8 MBR_TYPE_05_EXTENDED = 0x05, MBR_TYPE_0F_EXTENDED_LBA = 0x0f; // and 0x85, whose low bits are 5
constexpr u8 EFI_PMBR_OSTYPE_EFI_GPT = 0xee, MBR_TYPE_FD_RAID = 0xfd, MBR_TYPE_82_SWAP = 0x82,
             MBR_TYPE_83_DATA = 0x83, MBR_TYPE_8E_VOLUME_GROUP = 0x8e, DM6_PARTITION = 0x54, EZD_PARTITION = 0x55;
constexpr u8 AIX_LABEL_MAGIC[4] = {0xc9, 0xc2, 0xd4, 0xc1};
// How many chain sectors in a row may hold no data partition.
constexpr int MAX_EMPTY_LINKS = 100;

const u8 *entry(const u8 *sector, int i) { return sector + MSDOS_PART_TABLE + MSDOS_ENTRY * size_t(i); }
u8 sys_ind(const u8 *p) { return p[P_SYS_IND]; }
u32 start_sect(const u8 *p) { return get_unaligned_le32(p + P_START_SECT); }
u32 nr_sects(const u8 *p) { return get_unaligned_le32(p + P_NR_SECTS); }

bool is_extended_partition(const u8 *p)
{
    u8 t = sys_ind(p);
    return (t & 0x7f) == MBR_TYPE_05_EXTENDED || t == MBR_TYPE_0F_EXTENDED_LBA;
}

bool msdos_magic_present(const u8 *sector) { return sector[MSDOS_MAGIC] == 0x55 && sector[MSDOS_MAGIC + 1] == 0xaa; }

u32 ssz(parsed_partitions *state) { return state->disk->queue->limits.logical_block_size / 512; }

// An AIX disk: its label, none of the types another system would use, and "_LVM" in sector 7.
bool aix_magic_present(parsed_partitions *state, const u8 *sector)
{
    if (memcmp(sector, AIX_LABEL_MAGIC, sizeof(AIX_LABEL_MAGIC)))
        return false;
    for (int i = 0; i < 4; i++) {
        const u8 *p = entry(sector, i);
        u8 t = sys_ind(p);
        if (t == MBR_TYPE_82_SWAP || t == MBR_TYPE_83_DATA || t == MBR_TYPE_8E_VOLUME_GROUP ||
            t == MBR_TYPE_FD_RAID || is_extended_partition(p))
            return false;
    }
    Sector sect;
    const u8 *d = static_cast<const u8 *>(read_part_sector(state, 7, &sect));
    bool ret = false;
    if (d) {
        ret = !memcmp(d, "_LVM", 4);
        put_dev_sector(sect);
    }
    return ret;
}

// A FAT boot sector: reserved sectors and FATs present, and a media byte FAT allows.
bool fat_valid_boot_sector(const u8 *sector)
{
    u8 media = sector[21];
    return get_unaligned_le16(sector + 14) && sector[16] && (media == 0xf0 || media >= 0xf8);
}

void set_info(parsed_partitions *state, int slot, u32 disksig)
{
    parsed_partition *p = &state->parts[slot];
    snprintf(p->info.uuid, sizeof(p->info.uuid), "%08x-%02x", disksig, unsigned(slot));
    p->info.volname[0] = 0;
    p->has_info = true;
}

// The logical partitions of the extended partition at first_sector, first_size: each chain
// sector's data entries, then its link, always relative to the outermost extended partition.
void parse_extended(parsed_partitions *state, u64 first_sector, u64 first_size, u32 disksig)
{
    u64 this_sector = first_sector, this_size = first_size, sector_size = ssz(state);
    int empty = 1;
    for (;;) {
        if (state->next == state->limit)
            return;
        Sector sect;
        const u8 *data = static_cast<const u8 *>(read_part_sector(state, this_sector, &sect));
        if (!data)
            return;
        if (!msdos_magic_present(data)) {
            put_dev_sector(sect);
            return;
        }
        for (int i = 0; i < 4; i++) {
            const u8 *p = entry(data, i);
            if (!nr_sects(p) || is_extended_partition(p))
                continue;
            u64 offs = u64(start_sect(p)) * sector_size, size = u64(nr_sects(p)) * sector_size;
            u64 next = this_sector + offs;
            // The third and fourth entries must lie inside the chain sector's own range.
            if (i >= 2 && (offs + size > this_size || next < first_sector || next + size > first_sector + first_size))
                continue;
            put_partition(state, state->next, next, size);
            set_info(state, state->next, disksig);
            if (sys_ind(p) == MBR_TYPE_FD_RAID)
                state->parts[state->next].flags = ADDPART_FLAG_RAID;
            empty = 0;
            if (++state->next == state->limit) {
                put_dev_sector(sect);
                return;
            }
        }
        int i;
        for (i = 0; i < 4; i++) {
            const u8 *p = entry(data, i);
            if (nr_sects(p) && is_extended_partition(p)) {
                this_sector = first_sector + u64(start_sect(p)) * sector_size;
                this_size = u64(nr_sects(p)) * sector_size;
                break;
            }
        }
        put_dev_sector(sect);
        if (i == 4 || ++empty > MAX_EMPTY_LINKS)
            return;
    }
}

} // namespace

int msdos_partition(parsed_partitions *state)
{
    u64 sector_size = ssz(state);
    Sector sect;
    const u8 *data = static_cast<const u8 *>(read_part_sector(state, 0, &sect));
    if (!data)
        return -1;
    if (aix_magic_present(state, data)) {
        put_dev_sector(sect);
        pp_append(state, " [AIX]");
        return 0;
    }
    if (!msdos_magic_present(data)) {
        put_dev_sector(sect);
        return 0;
    }
    // Boot indicators other than 0 and 0x80 mean this is no partition table, but perhaps a FAT
    // boot sector: a disk without partitions.
    for (int i = 0; i < 4; i++) {
        if (entry(data, i)[P_BOOT_IND] & 0x7f) {
            bool fat = i == 0 && fat_valid_boot_sector(data);
            put_dev_sector(sect);
            if (fat) {
                pp_append(state, "\n");
                return 1;
            }
            return 0;
        }
    }
    for (int i = 0; i < 4; i++) {
        if (sys_ind(entry(data, i)) == EFI_PMBR_OSTYPE_EFI_GPT) {
            put_dev_sector(sect);
            return 0;
        }
    }
    u32 disksig = get_unaligned_le32(data + MSDOS_DISK_SIG);
    state->next = 5;
    for (int slot = 1; slot <= 4; slot++) {
        const u8 *p = entry(data, slot - 1);
        u64 start = u64(start_sect(p)) * sector_size, size = u64(nr_sects(p)) * sector_size;
        if (!size)
            continue;
        if (is_extended_partition(p)) {
            // The container keeps one or two sectors, so that it holds no data by mistake.
            u64 n = sector_size > 2 ? sector_size : 2;
            put_partition(state, slot, start, size < n ? size : n);
            pp_append(state, " <");
            parse_extended(state, start, size, disksig);
            pp_append(state, " >");
            continue;
        }
        put_partition(state, slot, start, size);
        set_info(state, slot, disksig);
        if (sys_ind(p) == MBR_TYPE_FD_RAID)
            state->parts[slot].flags = ADDPART_FLAG_RAID;
        if (sys_ind(p) == DM6_PARTITION)
            pp_append(state, "[DM]");
        if (sys_ind(p) == EZD_PARTITION)
            pp_append(state, "[EZD]");
    }
    pp_append(state, "\n");
    // The sub-partition tables that other systems nest inside an entry have no readers in this system.
    put_dev_sector(sect);
    return 1;
}

} // namespace vorel
