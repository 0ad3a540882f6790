// The initial network namespace: a static record owned by the initial user namespace, never
// counted or freed.
#include <vorel/net_namespace.h>
#include <vorel/user_namespace.h>

namespace vorel {

constinit net init_net = {
    .ns = NS_COMMON_INIT(NS_TYPE_NET, NET_NS_INIT_ID, NET_NS_INIT_INO, nullptr),
    .user_ns = &init_user_ns,
    .ucounts = nullptr,
    .proc_net = nullptr,
};

} // namespace vorel
