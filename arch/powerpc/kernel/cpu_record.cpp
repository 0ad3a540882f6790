// The current processor's record: a copy of its row of the processor table (identify_cpu fills
// it at boot), kept apart from the table so that code reading the feature words does not bring
// the whole table and its set-up routines along.
#include <asm/cputable.h>

namespace vorel {

constinit cpu_spec boot_cpu_record = {};
extern "C" {
constinit cpu_spec *cur_cpu_spec = nullptr;
}
constinit const char *base_platform = nullptr;

} // namespace vorel
