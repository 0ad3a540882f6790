// The initial UTS namespace: a static record owned by the initial user namespace, never
// counted or freed.
#include <vorel/user_namespace.h>
#include <vorel/utsname.h>

namespace vorel {

constinit uts_namespace init_uts_ns = {
    .user_ns = &init_user_ns,
    .ucounts = nullptr,
    .ns = NS_COMMON_INIT(NS_TYPE_UTS, UTS_NS_INIT_ID, UTS_NS_INIT_INO, nullptr),
};

} // namespace vorel
