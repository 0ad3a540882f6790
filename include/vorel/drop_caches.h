// vm.drop_caches (fs/drop_caches.cpp): its handler and the "vm" table that holds it.
#pragma once

#include <vorel/sysctl.h>

namespace vorel {

int drop_caches_sysctl_handler(const ctl_table *table, int write, void *buffer, size_t *length, loff_t *ppos);
extern const ctl_table vm_drop_caches_sysctls[1];

} // namespace vorel
