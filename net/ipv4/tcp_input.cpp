// TCP receiving: options, validation, ECN feedback, acknowledgments, the data queues, receive
// memory and ACK timing, and the state machine outside ESTABLISHED.
#include <vorel/tcp_input.h>

namespace vorel {
} // namespace vorel
