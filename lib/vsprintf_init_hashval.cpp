// Fills the pointer-hashing key as soon as the random generator is ready: a subsys-level
// initcall.
#include <vorel/init.h>
#include <vorel/notifier.h>
#include <vorel/random.h>
#include <vorel/vsprintf_internal.h>

namespace vorel {

namespace {

int fill_ptr_key_callback(notifier_block *, unsigned long, void *) { return fill_ptr_key(); }

constinit notifier_block fill_ptr_key_nb = {fill_ptr_key_callback, nullptr, 0};

} // namespace

int vsprintf_init_hashval()
{
    execute_with_initialized_rng(&fill_ptr_key_nb);
    return 0;
}
subsys_initcall(vsprintf_init_hashval);

} // namespace vorel
