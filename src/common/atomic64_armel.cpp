// The atomics of the static ARMv5TE build that gcc leaves to libatomic: 64-bit loads and stores
// (ours and libcrypto's) and libcrypto's 64-bit "or". libatomic has them too, but beside its
// plain code it links ARMv7 copies picked at run time, which mark the whole program ARMv7.
// These go through libgcc's 64-bit __sync functions, the kernel's compare-and-swap helper,
// which every ARM processor Linux runs on has; so each is lock-free.
#include <cstddef>
#include <cstdint>

extern "C" {

uint64_t kelpos_atomic_load_8(const volatile void* address, int) __asm__("__atomic_load_8");
void kelpos_atomic_store_8(volatile void* address, uint64_t value, int) __asm__("__atomic_store_8");
uint64_t kelpos_atomic_fetch_or_8(volatile void* address, uint64_t value,
                                  int) __asm__("__atomic_fetch_or_8");
bool kelpos_atomic_is_lock_free(size_t size,
                                const volatile void* address) __asm__("__atomic_is_lock_free");

uint64_t kelpos_atomic_load_8(const volatile void* address, int) {
    auto* value = static_cast<volatile uint64_t*>(const_cast<volatile void*>(address));
    return __sync_val_compare_and_swap(value, uint64_t{0}, uint64_t{0});
}

void kelpos_atomic_store_8(volatile void* address, uint64_t value, int) {
    auto* target = static_cast<volatile uint64_t*>(address);
    // a torn read of the old value only fails the swap, which then reads again
    uint64_t seen = *target;
    for (;;) {
        const uint64_t before = __sync_val_compare_and_swap(target, seen, value);
        if (before == seen) return;
        seen = before;
    }
}

uint64_t kelpos_atomic_fetch_or_8(volatile void* address, uint64_t value, int) {
    return __sync_fetch_and_or(static_cast<volatile uint64_t*>(address), value);
}

bool kelpos_atomic_is_lock_free(size_t size, const volatile void* address) {
    if (size != 1 && size != 2 && size != 4 && size != 8) return false;
    return address == nullptr || reinterpret_cast<uintptr_t>(address) % size == 0;
}

}  // extern "C"
