// Interrupt state: interrupts are disabled exactly when MSR[EE] is clear.  A saved state
// (unsigned long flags) is restored with local_irq_restore; enabling, or restoring a state
// with interrupts on, lets pending interrupts in at once.
#pragma once

#include <asm/irqflags.h>
#include <vorel/compiler.h>

namespace vorel {

__always_inline void local_irq_disable() { arch_local_irq_disable(); }
__always_inline void local_irq_enable() { arch_local_irq_enable(); }
__always_inline void local_irq_restore(unsigned long flags) { arch_local_irq_restore(flags); }
__always_inline bool irqs_disabled() { return arch_irqs_disabled(); }
__always_inline bool irqs_disabled_flags(unsigned long flags) { return arch_irqs_disabled_flags(flags); }

#define local_irq_save(flags) ((flags) = ::vorel::arch_local_irq_save())
#define local_save_flags(flags) ((flags) = ::vorel::arch_local_save_flags())
#define raw_local_irq_save(flags) local_irq_save(flags)
#define raw_local_irq_restore(flags) ::vorel::local_irq_restore(flags)
#define raw_local_irq_disable() ::vorel::local_irq_disable()
#define raw_local_irq_enable() ::vorel::local_irq_enable()

// Scoped forms: the state is restored on every path out of the scope.
class irq_save_guard {
public:
    irq_save_guard() : flags_(arch_local_irq_save()) {}
    ~irq_save_guard() { arch_local_irq_restore(flags_); }
    irq_save_guard(const irq_save_guard &) = delete;
    irq_save_guard &operator=(const irq_save_guard &) = delete;
    unsigned long flags() const { return flags_; }

private:
    unsigned long flags_;
};

class irq_disable_guard {
public:
    irq_disable_guard() { local_irq_disable(); }
    ~irq_disable_guard() { local_irq_enable(); }
    irq_disable_guard(const irq_disable_guard &) = delete;
    irq_disable_guard &operator=(const irq_disable_guard &) = delete;
};

} // namespace vorel
