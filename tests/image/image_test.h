// The console test image's routines: each is registered by name and runs after the start-up
// when the command line names it ("image_test=NAME[,NAME...]").  A routine returns 0 when its
// checks held; IMAGE_CHECK reports a failed check with its line and makes the routine fail.
#pragma once

#include <vorel/compiler.h>
#include <vorel/init.h>
#include <vorel/printk.h>

namespace vorel {

struct image_test {
    const char *name;
    int (*fn)();
};

extern "C" const image_test __start_image_tests[], __stop_image_tests[];

// Whether fn is in the plain initcall table of the level.
inline bool image_in_initcalls(int level, initcall_t fn)
{
    initcall_range r = initcall_table(level, false);
    for (const initcall_t *p = r.start; p && p < r.end; p++)
        if (*p == fn)
            return true;
    return false;
}

// Registers "rsa" and its templates, then the crypto manager, once (their device initcalls, as
// the product's start-up runs them): 0, or -ENOENT when they are not in the initcall table.
int image_rsa_register();

} // namespace vorel

#define IMAGE_TEST(name)                                                                           \
    static int image_test_fn_##name();                                                             \
    static const ::vorel::image_test image_test_rec_##name __used __section("image_tests")         \
        __aligned(4) = {#name, image_test_fn_##name};                                              \
    static int image_test_fn_##name()

#define IMAGE_CHECK(cond)                                                                          \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            ::vorel::printk(KERN_ERR "image-test: check failed at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            return 1;                                                                              \
        }                                                                                          \
    } while (0)

// IMAGE_CHECK for one case of a table: the failure names the case.
#define IMAGE_CASE_CHECK(name, cond)                                                               \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            ::vorel::printk(KERN_ERR "image-test: %s: check failed at %s:%d: %s\n", name, __FILE__, __LINE__, #cond); \
            return 1;                                                                              \
        }                                                                                          \
    } while (0)
