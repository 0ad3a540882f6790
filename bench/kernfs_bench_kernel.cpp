// The kernel side of the kernfs lookup benchmark (bench/kernfs_bench.cpp): a hierarchy of its
// own with 10,000 sibling directories, looked up by name (a reference taken and dropped, as
// every caller does), and torn down again with the grace periods of its frees waited for.
#include <vorel/err.h>
#include <vorel/kernfs.h>
#include <vorel/rcupdate.h>
#include <vorel/sprintf.h>

void bench_blocking(void (*fn)(void *), void *arg);

namespace {

using namespace vorel;

constexpr unsigned SIBLINGS = 10000;
char names[SIBLINGS][8];
kernfs_root *root;

} // namespace

const char *kernfs_bench_name(unsigned i) { return names[i]; }

bool kernfs_bench_setup()
{
    root = kernfs_create_root(nullptr, 0, nullptr);
    if (IS_ERR(root))
        return false;
    kernfs_node *top = kernfs_root_to_node(root);
    for (unsigned i = 0; i < SIBLINGS; i++) {
        snprintf(names[i], sizeof(names[i]), "n%05u", i);
        if (IS_ERR(kernfs_create_dir(top, names[i], 0755, nullptr)))
            return false;
    }
    return true;
}

// Lookups of n names in a scattered order.
void kernfs_bench_lookup(unsigned long long n)
{
    kernfs_node *top = kernfs_root_to_node(root);
    for (unsigned long long i = 0; i < n; i++) {
        kernfs_node *kn = kernfs_find_and_get(top, names[(i * 7919) % SIBLINGS]);
        kernfs_put(kn);
    }
}

void kernfs_bench_teardown()
{
    if (IS_ERR_OR_NULL(root))
        return;
    bench_blocking(
        [](void *) {
            kernfs_destroy_root(root);
            rcu_barrier();
        },
        nullptr);
    root = nullptr;
}
