// The initial control-group namespace: a static record owned by the initial user namespace,
// never counted or freed.
#include <vorel/cgroup.h>
#include <vorel/cgroup_namespace.h>
#include <vorel/user_namespace.h>

namespace vorel {

constinit cgroup_namespace init_cgroup_ns = {
    .ns = NS_COMMON_INIT(NS_TYPE_CGROUP, CGROUP_NS_INIT_ID, CGROUP_NS_INIT_INO, nullptr),
    .user_ns = &init_user_ns,
    .ucounts = nullptr,
    .root_cset = &init_css_set,
};

} // namespace vorel
