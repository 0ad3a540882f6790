// The initial IPC namespace: a static record owned by the initial user namespace, never counted
// or freed.
#include <vorel/ipc_namespace.h>
#include <vorel/user_namespace.h>

namespace vorel {

constinit ipc_namespace init_ipc_ns = {
    .ns = NS_COMMON_INIT(NS_TYPE_IPC, IPC_NS_INIT_ID, IPC_NS_INIT_INO, nullptr),
    .user_ns = &init_user_ns,
    .ucounts = nullptr,
};

} // namespace vorel
