// Component framework: an aggregate device made of several independently probed devices.  A
// master (on a parent device) lists, with a match list, the components it needs; component
// drivers register their devices with bind and unbind operations; once all of a master's
// components are there, its bind runs and binds them in match order.  Removing any piece
// takes the whole aggregate down.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct device;
struct component_match;

struct component_ops {
    int (*bind)(device *comp, device *master, void *master_data);
    void (*unbind)(device *comp, device *master, void *master_data);
};

struct component_master_ops {
    int (*bind)(device *master);
    void (*unbind)(device *master);
};

int component_compare_dev(device *dev, void *data);
int component_compare_dev_name(device *dev, void *data);
int component_compare_of(device *dev, void *data);
void component_release_of(device *dev, void *data);

void component_match_add_release(device *parent, component_match **matchptr,
                                 void (*release)(device *, void *), int (*compare)(device *, void *),
                                 void *compare_data);
void component_match_add_typed(device *parent, component_match **matchptr, int (*compare_typed)(device *, int, void *),
                               void *compare_data);
inline void component_match_add(device *parent, component_match **matchptr, int (*compare)(device *, void *),
                                void *compare_data)
{
    component_match_add_release(parent, matchptr, nullptr, compare, compare_data);
}

int component_master_add_with_match(device *parent, const component_master_ops *ops, component_match *match);
void component_master_del(device *parent, const component_master_ops *ops);
bool component_master_is_bound(device *parent, const component_master_ops *ops);
int component_bind_all(device *parent, void *data);
void component_unbind_all(device *parent, void *data);

int component_add(device *dev, const component_ops *ops);
int component_add_typed(device *dev, const component_ops *ops, int subcomponent);
void component_del(device *dev, const component_ops *ops);

} // namespace vorel
