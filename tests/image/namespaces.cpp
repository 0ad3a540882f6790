// Namespaces from user mode: the sc probe of user_code.S calls unshare, sethostname and uname
// with their arguments in r3 onwards (the name and the uname record in the user data page).
// The caller is the boot task: a new user namespace with a new UTS namespace owned by it, a
// host name set there, then uname inside; back in its old namespaces, uname shows the initial
// names unchanged.  The routine gives the boot task its credentials and proxy back at the end.
#include "image_test.h"
#include "user_space.h"

#include <vorel/cred.h>
#include <vorel/errno.h>
#include <vorel/nsproxy.h>
#include <vorel/sched.h>
#include <vorel/string.h>
#include <vorel/utsname.h>

namespace vorel {

using namespace image;

namespace {

constexpr u32 CR0_SO = 0x10000000;
constexpr unsigned long NAME_OFF = 0x400;  // a host name
constexpr unsigned long UTS_OFF = 0x500;   // a uname record (390 bytes)
constexpr u32 NR_UNSHARE = 282, NR_SETHOSTNAME = 74, NR_NEWUNAME = 122;
constexpr u32 NEW_USER_UTS = 0x10000000 | 0x04000000;

// One call through the probe: its result (a negative error number when CR0.SO came back set).
s32 call(user_world *w, u32 nr, u32 a, u32 b)
{
    auto *pat = reinterpret_cast<reg_block *>(w->data + PAT_OFF);
    auto *out = reinterpret_cast<reg_block *>(w->data + OUT_OFF);
    memset(pat, 0, sizeof(*pat));
    pat->gpr[0] = nr;
    pat->gpr[3] = a;
    pat->gpr[4] = b;
    memset(out, 0xa5, sizeof(*out));
    run_sc_probe(w);
    return (out->cr & CR0_SO) ? -s32(out->gpr[3]) : s32(out->gpr[3]);
}

const char *uname_nodename(user_world *w) { return reinterpret_cast<new_utsname *>(w->data + UTS_OFF)->nodename; }

} // namespace

IMAGE_TEST(namespaces)
{
    user_world w;
    IMAGE_CHECK(user_world_begin(&w));
    nsproxy *old = current->nsproxy;
    get_nsproxy(old);
    int failed = 0;

    s32 r = call(&w, NR_UNSHARE, 0x1, 0);
    printk(KERN_INFO "image-test: namespaces unshare(0x1): %d\n", r);
    IMAGE_CASE_CHECK("unshare(0x1)", r == -EINVAL);

    r = call(&w, NR_UNSHARE, NEW_USER_UTS, 0);
    printk(KERN_INFO "image-test: namespaces unshare(CLONE_NEWUSER|CLONE_NEWUTS): %d\n", r);
    IMAGE_CASE_CHECK("unshare", r == 0 && current->nsproxy->uts_ns != &init_uts_ns && current_user_ns() != &init_user_ns);

    memcpy(w.data + NAME_OFF, "inner", 5);
    r = call(&w, NR_SETHOSTNAME, u32(USER_DATA + NAME_OFF), 5);
    printk(KERN_INFO "image-test: namespaces sethostname(\"inner\"): %d\n", r);
    IMAGE_CASE_CHECK("sethostname", r == 0);

    r = call(&w, NR_NEWUNAME, u32(USER_DATA + UTS_OFF), 0);
    printk(KERN_INFO "image-test: namespaces uname inside: %d, nodename \"%s\"\n", r, uname_nodename(&w));
    IMAGE_CASE_CHECK("uname inside", r == 0 && strcmp(uname_nodename(&w), "inner") == 0);

    // Back in the initial namespaces: the parent's names are as they were.
    switch_task_namespaces(current, old);
    commit_creds(const_cast<cred *>(get_cred(&init_cred)));
    r = call(&w, NR_NEWUNAME, u32(USER_DATA + UTS_OFF), 0);
    printk(KERN_INFO "image-test: namespaces uname outside: %d, nodename \"%s\"\n", r, uname_nodename(&w));
    IMAGE_CASE_CHECK("uname outside", r == 0 && strcmp(uname_nodename(&w), init_uts_ns.name.nodename) == 0 &&
                                          strcmp(init_uts_ns.name.nodename, "inner") != 0);

    user_world_end(&w);
    IMAGE_CHECK(current->cred == &init_cred && current->nsproxy == old);
    return failed;
}

} // namespace vorel
