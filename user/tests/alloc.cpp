// The bump allocator: aligned, disjoint blocks that survive later allocations, growth of the
// break past its first step, and a refusal that leaves the allocator usable.
#include <rt/check.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>

int main(int, char **, char **)
{
    unsigned long start = brk(nullptr);
    struct block {
        unsigned char *p;
        unsigned long size;
    } blocks[12];
    unsigned long sizes[] = {1, 15, 16, 17, 0, 100, 4096, 70000, 3, 200000, 1, 64};
    for (int i = 0; i < 12; i++) {
        check_case("block %d of %lu bytes", i, sizes[i]);
        blocks[i].size = sizes[i];
        blocks[i].p = static_cast<unsigned char *>(malloc(sizes[i]));
        CHECK(blocks[i].p != nullptr);
        CHECK_EQ(reinterpret_cast<unsigned long>(blocks[i].p) % 16, 0ul);
        CHECK(reinterpret_cast<unsigned long>(blocks[i].p) >= start);
        memset(blocks[i].p, i + 1, sizes[i]);
    }
    for (int i = 0; i < 12; i++) {
        check_case("block %d kept", i);
        bool intact = true;
        for (unsigned long k = 0; k < blocks[i].size; k++)
            intact &= blocks[i].p[k] == i + 1;
        CHECK(intact);
        if (i)
            CHECK(blocks[i].p >= blocks[i - 1].p + blocks[i - 1].size);
    }
    check_case(nullptr);
    CHECK(static_cast<unsigned long>(brk(nullptr)) >= start + 270000);

    // More than the address space holds: refused, and later requests still work.
    CHECK_EQ(malloc(0xf0000000ul), static_cast<void *>(nullptr));
    CHECK_EQ(malloc(~0ul), static_cast<void *>(nullptr));
    CHECK_EQ(calloc(0x10000, 0x10001), static_cast<void *>(nullptr));
    auto *z = static_cast<unsigned char *>(calloc(10, 10));
    CHECK(z != nullptr);
    bool zero = true;
    for (int k = 0; k < 100; k++)
        zero &= z[k] == 0;
    CHECK(zero);
    free(z);
    return check_summary("alloc");
}
