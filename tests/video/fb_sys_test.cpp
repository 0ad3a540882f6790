// Read and write of a framebuffer in ordinary memory against user buffers: the limits at the
// end of the screen memory, the errors noted when a request is cut, faults, a framebuffer
// without memory and the warning for one outside virtual memory.
#include "tests/base/driver_core_env.h"
#include "tests/shared/printk_capture.h"
#include "tests/shared/user_memory.h"

#include <vorel/errno.h>
#include <vorel/fb.h>
#include <vorel/slab.h>

#include <cstring>
#include <string>

using namespace vorel;
using namespace dcore_test;

namespace {

// Calls fb_sys_read and fb_sys_write directly, comparing each result with how far the position
// moved and which bytes arrived. One fixture serves the whole test, so its memory, flags and sizes
// carry over from block to block. The order therefore matters: the later blocks shrink the screen
// size, clear the flags and finally remove the screen base.
constexpr fb_ops sys_ops = {.fb_read = fb_sys_read, .fb_write = fb_sys_write};

struct sys_fixture {
    static constexpr u32 TOTAL = 64;
    fb_info *info = framebuffer_alloc(0, nullptr);
    u8 *mem = static_cast<u8 *>(kzalloc(TOTAL, GFP_KERNEL));
    sys_fixture()
    {
        info->fbops = &sys_ops;
        info->flags = FBINFO_VIRTFB;
        info->screen_base = mem;
        info->fix.smem_len = TOTAL;
        // Every byte holds its own offset, so the first byte of a read shows where it started.
        for (u32 i = 0; i < TOTAL; i++)
            mem[i] = u8(i);
    }
    ~sys_fixture()
    {
        // Freed through the fixture's own pointer, because the test ends with screen_base set to
        // null.
        kfree(mem);
        framebuffer_release(info);
    }
};

} // namespace

TEST(fb_sys, reads_and_writes_at_the_end_of_the_screen_memory)
{
    run([] {
        sys_fixture f;
        constexpr u32 total = sys_fixture::TOTAL;
        // Twice the screen memory, so a request of total + 1 bytes is cut by the framebuffer's
        // limit and not by the user buffer.
        char *user = static_cast<char *>(test_user::place(nullptr, 2 * total));
        struct rcase {
            loff_t pos;
            size_t count;
            vorel::ssize_t result;
        };
        // A position at or past the end, or a negative one, reads 0 bytes; 10 bytes at 60 of 64
        // give the last 4.
        const rcase reads[] = {
            {total, 8, 0}, {total + 100, 8, 0}, {total - 4, 10, 4}, {0, total + 1, total}, {8, 0, 0}, {-1, 8, 0},
        };
        for (const rcase &c : reads) {
            loff_t pos = c.pos;
            EXPECT_EQ(fb_sys_read(f.info, user, c.count, &pos), c.result) << c.pos << "+" << c.count;
            EXPECT_EQ(pos, c.pos + (c.result > 0 ? c.result : 0));
            if (c.result > 0)
                EXPECT_EQ(test_user::read(user, 1)[0], char(c.pos)) << "the bytes at the position";
        }
        loff_t pos = 0;
        EXPECT_EQ(fb_sys_read(f.info, static_cast<char *>(test_user::unmapped()), 8, &pos), -EFAULT);
        EXPECT_EQ(pos, 0);

        test_user::write(user, std::string(2 * total, 'w').data(), 2 * total);
        // Past the end is -EFBIG and exactly at the end -ENOSPC, but a write that stores something
        // returns its count: 10 bytes at 60 give 4.
        const rcase writes[] = {
            {total + 1, 1, -EFBIG}, {total, 1, -ENOSPC}, {total - 4, 10, 4}, {0, total + 1, total}, {-1, 1, -EFBIG},
        };
        for (const rcase &c : writes) {
            // Cleared for each case, so the count of 'w' bytes below covers this write alone.
            std::memset(f.mem, 0, total);
            loff_t wpos = c.pos;
            EXPECT_EQ(fb_sys_write(f.info, user, c.count, &wpos), c.result) << c.pos << "+" << c.count;
            EXPECT_EQ(wpos, c.pos + (c.result > 0 ? c.result : 0));
            unsigned written = 0;
            for (u32 i = 0; i < total; i++)
                written += f.mem[i] == 'w';
            EXPECT_EQ(written, unsigned(c.result > 0 ? c.result : 0)) << c.pos << "+" << c.count;
        }
        pos = 0;
        EXPECT_EQ(fb_sys_write(f.info, static_cast<char *>(test_user::unmapped()), 8, &pos), -EFAULT);
        EXPECT_EQ(pos, 0);

        // The screen size, when set, bounds the file instead of the memory's length.
        f.info->screen_size = 16;
        // Position 16 is now the end although the memory has 64 bytes, and 8 bytes at 12 are cut
        // to 4.
        pos = 16;
        EXPECT_EQ(fb_sys_read(f.info, user, 8, &pos), 0);
        pos = 12;
        EXPECT_EQ(fb_sys_write(f.info, user, 8, &pos), 4);

        // Outside virtual memory: warned once per direction, and served.
        f.info->flags = 0;
        test_log::clear();
        pos = 0;
        EXPECT_EQ(fb_sys_read(f.info, user, 4, &pos), 4);
        pos = 0;
        EXPECT_EQ(fb_sys_read(f.info, user, 4, &pos), 4);
        std::string log = test_log::plain();
        std::string warning = "fb" + std::to_string(f.info->node) + ": Framebuffer is not in virtual address space.";
        size_t first = log.find(warning);
        EXPECT_NE(first, std::string::npos) << log;
        EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << "once";

        // The position is 4 after the last read, inside the 16-byte screen, so -ENODEV comes from
        // the absent memory and not from a limit.
        f.info->screen_base = nullptr;
        EXPECT_EQ(fb_sys_read(f.info, user, 4, &pos), -ENODEV);
        EXPECT_EQ(fb_sys_write(f.info, user, 4, &pos), -ENODEV);
    });
}
