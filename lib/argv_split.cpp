// Argument vectors: one heap copy of the text, cut into words in place, and a NULL-terminated
// array of pointers into it.  The word before the array's first element holds the copy, so
// that argv_free releases both.
#include <vorel/cmdline.h>
#include <vorel/ctype.h>
#include <vorel/slab.h>

namespace vorel {

constexpr size_t ARGV_MAX_TEXT = 0x3fffff;

static int count_argc(const char *str)
{
    int count = 0;
    bool was_space = true;

    for (; *str; str++) {
        if (isspace(*str)) {
            was_space = true;
        } else if (was_space) {
            was_space = false;
            count++;
        }
    }
    return count;
}

char **argv_split(gfp_t gfp, const char *str, int *argcp)
{
    char *argv_str = kstrndup(str, ARGV_MAX_TEXT, gfp);
    if (!argv_str)
        return nullptr;

    int argc = count_argc(argv_str);
    auto **argv = static_cast<char **>(kmalloc_array(size_t(argc) + 2, sizeof(char *), gfp));
    if (!argv) {
        kfree(argv_str);
        return nullptr;
    }

    *argv = argv_str;
    char **argv_ret = ++argv;
    bool was_space = true;
    for (char *p = argv_str; *p; p++) {
        if (isspace(*p)) {
            was_space = true;
            *p = '\0';
        } else if (was_space) {
            was_space = false;
            *argv++ = p;
        }
    }
    *argv = nullptr;
    if (argcp)
        *argcp = argc;
    return argv_ret;
}

void argv_free(char **argv)
{
    argv--;
    kfree(argv[0]);
    kfree(argv);
}

} // namespace vorel
