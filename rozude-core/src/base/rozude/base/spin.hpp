// The processor's hint for a thread that spins on a flag another thread will set: it lets the
// sibling hyperthread run and saves power, where a bare loop would flood the memory order buffer.
#pragma once

namespace rozude {

[[gnu::always_inline]] inline void spin_hint() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace rozude
