// The device-number map: which object stands behind a device number, found by the narrowest
// registered range containing it (character-device lookup).
#pragma once

#include <vorel/kobject.h>
#include <vorel/mutex.h>
#include <vorel/types.h>

namespace vorel {

struct module;
struct kobj_map;

using kobj_probe_t = kobject *(u32 dev, int *part, void *data);

struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, mutex *lock);
int kobj_map(struct kobj_map *domain, u32 dev, unsigned long range, module *owner, kobj_probe_t *probe,
             int (*lock)(u32 dev, void *data), void *data);
void kobj_unmap(struct kobj_map *domain, u32 dev, unsigned long range);
kobject *kobj_lookup(struct kobj_map *domain, u32 dev, int *index);

} // namespace vorel
