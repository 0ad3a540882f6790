// The key retention service on the console.  "keys" makes, under a non-root credential (uid and
// gid 1000), a keyring and "user" keys through the real API (a permanent one, ones that expire in
// 90 seconds, 3 days and 10 days, a rejected one), reads /proc/keys and /proc/key-users from a
// proc mount, and prints their lines as "keys: LINE"; the system test checks them against the
// listings' format.  The listings' device initcall is run first, as the product's start-up does.
#include "image_test.h"
#include "wq_online.h"

#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/init_syscalls.h>
#include <vorel/key.h>
#include <vorel/string.h>
#include <uapi/vorel/fcntl.h>

#include "../../security/keys/internal.h"

namespace vorel {

namespace {

constinit char keys_buf[4096];

int print_file(const char *path)
{
    struct file *f = filp_open(path, O_RDONLY, 0);
    IMAGE_CHECK(!IS_ERR(f));
    loff_t pos = 0;
    ssize_t len = 0, n;
    while ((n = kernel_read(f, keys_buf + len, sizeof(keys_buf) - 1 - size_t(len), &pos)) > 0)
        len += n;
    filp_close(f, nullptr);
    IMAGE_CHECK(n == 0);
    keys_buf[len] = 0;
    for (char *line = keys_buf; *line;) {
        char *nl = strchr(line, '\n');
        if (nl)
            *nl = 0;
        printk(KERN_INFO "keys: %s\n", line);
        if (!nl)
            break;
        line = nl + 1;
    }
    return 0;
}

int keys_body()
{
    IMAGE_CHECK(image_in_initcalls(6, key_proc_init));
    IMAGE_CHECK(key_proc_init() == 0);
    cred *c = prepare_creds();
    IMAGE_CHECK(c);
    c->uid = c->euid = c->suid = c->fsuid = 1000;
    c->gid = c->egid = c->sgid = c->fsgid = 1000;
    const cred *old = override_creds(c);

    constexpr key_perm_t PERM = KEY_POS_ALL | KEY_USR_ALL; // 3f3f0000
    key *ring = keyring_alloc("ring", 1000, 1000, c, KEY_POS_ALL | KEY_USR_VIEW, 0, nullptr, nullptr);
    IMAGE_CHECK(!IS_ERR(ring));
    key_ref_t ref = make_key_ref(ring, true);
    key_ref_t perm = key_create_or_update(ref, "user", "desc", "hello", 5, PERM, 0);
    key_ref_t m90 = key_create_or_update(ref, "user", "ninety", "abc", 3, PERM, 0);
    key_ref_t d3 = key_create_or_update(ref, "user", "threedays", "abc", 3, PERM, 0);
    IMAGE_CHECK(!IS_ERR(perm) && !IS_ERR(m90) && !IS_ERR(d3));
    key *empty = keyring_alloc("empty", 1000, 1000, c, KEY_POS_ALL | KEY_USR_VIEW, 0, nullptr, ring);
    IMAGE_CHECK(!IS_ERR(empty));
    key *neg = key_alloc(&key_type_user, "rejected", 1000, 1000, c, PERM, 0, nullptr);
    IMAGE_CHECK(!IS_ERR(neg));
    IMAGE_CHECK(key_reject_and_link(neg, 10 * 86400, ENOKEY, nullptr, nullptr) == 0);
    key_set_timeout(key_ref_to_ptr(m90), 90);
    key_set_timeout(key_ref_to_ptr(d3), 3 * 86400);
    printk(KERN_INFO "keys: made %08x %08x %08x %08x %08x %08x\n", unsigned(ring->serial),
           unsigned(key_ref_to_ptr(perm)->serial), unsigned(key_ref_to_ptr(m90)->serial),
           unsigned(key_ref_to_ptr(d3)->serial), unsigned(empty->serial), unsigned(neg->serial));

    IMAGE_CHECK(init_mkdir("/keysproc", 0755) == 0);
    IMAGE_CHECK(init_mount("proc", "/keysproc", "proc", 0, nullptr) == 0);
    int ret = print_file("/keysproc/keys");
    if (ret == 0)
        ret = print_file("/keysproc/key-users");

    key_ref_put(perm);
    key_ref_put(m90);
    key_ref_put(d3);
    key_put(empty);
    key_put(neg);
    key_put(ring);
    revert_creds(old);
    put_cred(c);
    return ret;
}

} // namespace

IMAGE_TEST(keys) { return image_run_as_process1(keys_body, "keys", true); }

} // namespace vorel
