// The 64-bit atomics of the static ARMv5TE build, which gcc leaves to libatomic: ours
// (std::atomic of 64-bit integers) and libcrypto's. libatomic has them too, but beside its
// plain code it links ARMv7 copies picked at run time, which mark the whole program ARMv7.
// These go through libgcc's 64-bit __sync functions, the kernel's compare-and-swap helper,
// which every ARM processor Linux runs on has; so each is lock-free. Every operation
// std::atomic can ask for is here, so new code needs nothing added.
#include <cstddef>
#include <cstdint>

namespace {

using Word = uint64_t;

volatile Word* At(const volatile void* address) {
    return static_cast<volatile Word*>(const_cast<volatile void*>(address));
}

}  // namespace

extern "C" {

#define KELPOS_DECLARE(name, result, ...) \
    result kelpos_##name(__VA_ARGS__) __asm__("__atomic_" #name);

KELPOS_DECLARE(load_8, Word, const volatile void*, int)
KELPOS_DECLARE(store_8, void, volatile void*, Word, int)
KELPOS_DECLARE(exchange_8, Word, volatile void*, Word, int)
KELPOS_DECLARE(compare_exchange_8, bool, volatile void*, void*, Word, bool, int, int)
KELPOS_DECLARE(is_lock_free, bool, size_t, const volatile void*)

Word kelpos_load_8(const volatile void* address, int) {
    return __sync_val_compare_and_swap(At(address), Word{0}, Word{0});
}

Word kelpos_exchange_8(volatile void* address, Word value, int) {
    // a torn read of the old value only fails the swap, which then reads again
    Word seen = *At(address);
    for (;;) {
        const Word before = __sync_val_compare_and_swap(At(address), seen, value);
        if (before == seen) return before;
        seen = before;
    }
}

void kelpos_store_8(volatile void* address, Word value, int order) {
    (void)kelpos_exchange_8(address, value, order);
}

bool kelpos_compare_exchange_8(volatile void* address, void* expected, Word desired, bool, int,
                               int) {
    auto* wanted = static_cast<Word*>(expected);
    const Word before = __sync_val_compare_and_swap(At(address), *wanted, desired);
    if (before == *wanted) return true;
    *wanted = before;
    return false;
}

bool kelpos_is_lock_free(size_t size, const volatile void* address) {
    if (size != 1 && size != 2 && size != 4 && size != 8) return false;
    return address == nullptr || reinterpret_cast<uintptr_t>(address) % size == 0;
}

// fetch_OP_8 returns the value before, OP_fetch_8 the value after
#define KELPOS_RMW(op, sync_fetch_op, sync_op_fetch)                      \
    KELPOS_DECLARE(fetch_##op##_8, Word, volatile void*, Word, int)       \
    KELPOS_DECLARE(op##_fetch_8, Word, volatile void*, Word, int)         \
    Word kelpos_fetch_##op##_8(volatile void* address, Word value, int) { \
        return sync_fetch_op(At(address), value);                         \
    }                                                                     \
    Word kelpos_##op##_fetch_8(volatile void* address, Word value, int) { \
        return sync_op_fetch(At(address), value);                         \
    }

KELPOS_RMW(add, __sync_fetch_and_add, __sync_add_and_fetch)
KELPOS_RMW(sub, __sync_fetch_and_sub, __sync_sub_and_fetch)
KELPOS_RMW(and, __sync_fetch_and_and, __sync_and_and_fetch)
KELPOS_RMW(or, __sync_fetch_and_or, __sync_or_and_fetch)
KELPOS_RMW(xor, __sync_fetch_and_xor, __sync_xor_and_fetch)

}  // extern "C"
