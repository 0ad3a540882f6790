// Named reservations: "reserve_mem=size:align:name" carves a block out of boot memory at start-up
// and records it under a name, so that a driver can find it later (and its contents, kept over
// a warm restart) or release it to the page allocator.  Up to eight names.
#include <vorel/cmdline.h>
#include <vorel/ctype.h>
#include <vorel/init.h>
#include <vorel/errno.h>
#include <vorel/memblock.h>
#include <vorel/mutex.h>
#include <vorel/printk.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

#include <asm/page.h>

#include "memblock_deps.h"

namespace vorel {

constinit reserve_mem_table named_reserves[RESERVE_MEM_MAX_ENTRIES] = {};
constinit int named_reserves_count;

namespace {

// Serialises lookups and releases, which may run after boot.
constinit DEFINE_MUTEX(named_reserves_lock);

reserve_mem_table *reserve_mem_lookup(const char *name)
{
    for (int i = 0; i < named_reserves_count; i++) {
        reserve_mem_table *map = &named_reserves[i];
        if (map->size && !strcmp(name, map->name))
            return map;
    }
    return nullptr;
}

bool has_non_space(const char *s)
{
    for (; *s; s++)
        if (!isspace(*s))
            return true;
    return false;
}

} // namespace

int reserve_mem_find_by_name(const char *name, phys_addr_t *start, phys_addr_t *size)
{
    mutex_lock(&named_reserves_lock);
    reserve_mem_table *map = reserve_mem_lookup(name);
    if (map) {
        *start = map->start;
        *size = map->size;
    }
    mutex_unlock(&named_reserves_lock);
    return map ? 1 : 0;
}

int reserve_mem_release_by_name(const char *name)
{
    char buf[28];

    mutex_lock(&named_reserves_lock);
    reserve_mem_table *map = reserve_mem_lookup(name);
    if (map) {
        auto *start = static_cast<char *>(__va(map->start));
        snprintf(buf, sizeof(buf), "reserve_mem:%s", name);
        free_reserved_area(start, start + map->size, 0, buf);
        map->size = 0;
    }
    mutex_unlock(&named_reserves_lock);
    return map ? 1 : 0;
}

int reserve_mem(char *p)
{
    phys_addr_t start, tmp;
    char *oldp;

    if (!p)
        goto err_param;
    if (named_reserves_count >= RESERVE_MEM_MAX_ENTRIES) {
        pr_err("reserve_mem: no more room for reserved memory\n");
        return -EBUSY;
    }

    {
        oldp = p;
        unsigned long long size = memparse(p, &p);
        if (!size || p == oldp || *p != ':')
            goto err_param;

        unsigned long long align = memparse(p + 1, &p);
        if (*p != ':')
            goto err_param;
        if (align < SMP_CACHE_BYTES)
            align = SMP_CACHE_BYTES;
        // The window arithmetic needs a power of two.
        if (align & (align - 1))
            goto err_param;

        const char *name = p + 1;
        size_t len = strlen(name);
        if (!len || len >= size_t(RESERVE_MEM_NAME_SIZE) || !has_non_space(name))
            goto err_param;

        if (reserve_mem_find_by_name(name, &start, &tmp)) {
            pr_err("reserve_mem: name \"%s\" was already used\n", name);
            return -EBUSY;
        }

        // Sizes and alignments beyond the physical space cannot be met.
        start = size <= PHYS_ADDR_MAX && align <= PHYS_ADDR_MAX / 2 + 1
                    ? memblock_phys_alloc_range(phys_addr_t(size), phys_addr_t(align), 0, 0)
                    : 0;
        if (!start) {
            pr_err("reserve_mem: memblock allocation failed\n");
            return -ENOMEM;
        }

        reserve_mem_table *map = &named_reserves[named_reserves_count++];
        strscpy(map->name, name);
        map->start = start;
        map->size = phys_addr_t(size);
        return 1;
    }

err_param:
    pr_err("reserve_mem: empty or malformed parameter\n");
    return -EINVAL;
}

__setup("reserve_mem=", reserve_mem);

} // namespace vorel
