// The uevent core's own helper, shared with its tests.
#pragma once

#include <vorel/kobject.h>

namespace vorel {

// Removes every MODALIAS= variable from the environment, keeping the order of the rest.
void zap_modalias_env(uevent_env *env);

// The uevent socket of each network namespace (an initcall).
int kobject_uevent_init();

} // namespace vorel
