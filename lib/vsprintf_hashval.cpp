// The pointer-hashing key and mode: the key comes from the random generator once it is ready;
// the mode (auto, always or never hash) comes from the boot options and is fixed once, while
// the slab allocator starts.  Apart from the formatter so that only the boot path pulls in
// the random generator and the kernel log.
#include <vorel/compiler.h>
#include <vorel/init.h>
#include <vorel/printk.h>
#include <vorel/random.h>
#include <vorel/string.h>
#include <vorel/vsprintf_internal.h>

namespace vorel {

namespace {

enum hash_pointers_policy { HASH_PTR_AUTO = 0, HASH_PTR_ALWAYS = 1, HASH_PTR_NEVER = 2 };
constinit hash_pointers_policy hash_pointers_mode = HASH_PTR_AUTO;

void hash_pointers_notice()
{
    static const char *const lines[] = {
        "**********************************************************",
        "**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **",
        "**                                                      **",
        "** This system shows unhashed kernel memory addresses   **",
        "** via the console, logs, and other interfaces. This    **",
        "** might reduce the security of your system.            **",
        "**                                                      **",
        "** If you see this message and you are not debugging    **",
        "** the kernel, report this immediately to your system   **",
        "** administrator!                                       **",
        "**                                                      **",
        "** Use hash_pointers=always to force this mode off      **",
        "**                                                      **",
        "**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **",
        "**********************************************************",
    };
    for (const char *l : lines)
        pr_warn("%s\n", l);
}

int hash_pointers_mode_parse(char *str)
{
    if (!str || !*str) {
        pr_warn("Hash pointers mode empty; falling back to auto.\n");
        hash_pointers_mode = HASH_PTR_AUTO;
    } else if (!strncmp(str, "auto", 4)) {
        pr_info("Hash pointers mode set to auto.\n");
        hash_pointers_mode = HASH_PTR_AUTO;
    } else if (!strncmp(str, "never", 5)) {
        pr_info("Hash pointers mode set to never.\n");
        hash_pointers_mode = HASH_PTR_NEVER;
    } else if (!strncmp(str, "always", 6)) {
        pr_info("Hash pointers mode set to always.\n");
        hash_pointers_mode = HASH_PTR_ALWAYS;
    } else {
        pr_warn("Unknown hash_pointers mode '%s' specified; assuming auto.\n", str);
        hash_pointers_mode = HASH_PTR_AUTO;
    }
    return 0;
}

int no_hash_pointers_enable(char *) { return hash_pointers_mode_parse(const_cast<char *>("never")); }

int debug_boot_weak_hash_enable(char *)
{
    debug_boot_weak_hash = 1;
    pr_info("debug_boot_weak_hash enabled\n");
    return 0;
}

} // namespace

early_param("hash_pointers", hash_pointers_mode_parse);
early_param("no_hash_pointers", no_hash_pointers_enable);
early_param("debug_boot_weak_hash", debug_boot_weak_hash_enable);

int fill_ptr_key()
{
    get_random_bytes(&ptr_key.key, sizeof(ptr_key.key));
    // Readers test the flag first, so the key must be in place before it.
    barrier();
    WRITE_ONCE(ptr_key.filled, true);
    return 0;
}

void hash_pointers_finalize(bool slab_debug)
{
    switch (hash_pointers_mode) {
    case HASH_PTR_ALWAYS:
        no_hash_pointers = false;
        break;
    case HASH_PTR_NEVER:
        no_hash_pointers = true;
        break;
    case HASH_PTR_AUTO:
    default:
        no_hash_pointers = slab_debug;
        break;
    }
    if (no_hash_pointers)
        hash_pointers_notice();
}

} // namespace vorel
