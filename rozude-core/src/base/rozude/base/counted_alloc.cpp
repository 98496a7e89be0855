// The module's allocation functions: operator new and delete, replaced inside the module (the
// module exports nothing but its initialiser, so other code of the process keeps its own), and the
// malloc family of the module's own objects and of the libraries linked into it (the link wraps
// malloc, free and the rest to the __wrap_ functions here). Every block is counted in the account
// (memory.hpp) as it is allocated and as it is freed.
//
// A block of operator new carries a header of 16 bytes before what it returns: the bytes counted
// and where the system's block starts. operator delete is only ever given blocks of operator new,
// which the module's code (and the standard library's compiled code linked into it) alone calls, so
// it reads the header without asking the system anything.
//
// A block of the malloc family carries a mark in its last eight bytes, a key made from its
// address, which tells the module's blocks from blocks that code outside the module allocated and
// the module frees (a text the C library returns, say). Only marked blocks are taken off the
// account, so a foreign block freed here neither underflows it nor is counted; the size counted on
// the way in and out is the allocator's usable size, the same both ways.
//
// Everything an allocation of a small block does beside the C library's own work is inline here
// (account.hpp): a counted small block costs a few nanoseconds more than the system's.
#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "rozude/base/account.hpp"

// In the builds with AddressSanitizer (the sanitizer and fuzz builds) the header and the mark are
// poisoned while their block lives, so that an overrun into the mark or an underrun into the header
// is reported as any overrun of the system's block is; the account's own code lifts the poison
// around its reads and writes of them.
#if defined(__SANITIZE_ADDRESS__)
#define ROZUDE_POISON_ACCOUNT_BYTES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ROZUDE_POISON_ACCOUNT_BYTES 1
#endif
#endif
#ifdef ROZUDE_POISON_ACCOUNT_BYTES
#include <sanitizer/asan_interface.h>
#endif

// The linker names these: __real_x is the C library's x, __wrap_x what the link calls instead.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void* __real_realloc(void* block, std::size_t size);
void* __real_memalign(std::size_t alignment, std::size_t size);
int __real_posix_memalign(void** block, std::size_t alignment, std::size_t size);
void* __real_aligned_alloc(std::size_t alignment, std::size_t size);
void __real_free(void* block);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace rozude {

namespace {

using detail::Ledger;

constexpr std::size_t kMark = sizeof(std::uint64_t);
constexpr std::size_t kPage = 4096;

// Makes the account's bytes at `at` unaddressable for the block's user, or addressable again.
[[gnu::always_inline]] inline void hide([[maybe_unused]] const void* at,
                                        [[maybe_unused]] std::size_t bytes) {
#ifdef ROZUDE_POISON_ACCOUNT_BYTES
    ASAN_POISON_MEMORY_REGION(at, bytes);
#endif
}

[[gnu::always_inline]] inline void show([[maybe_unused]] const void* at,
                                        [[maybe_unused]] std::size_t bytes) {
#ifdef ROZUDE_POISON_ACCOUNT_BYTES
    ASAN_UNPOISON_MEMORY_REGION(at, bytes);
#endif
}

// The key of a block at `block`: its address mixed by a multiplication, which no block that code
// outside the module allocated holds at its end but by a chance of one in 2^64.
[[gnu::always_inline]] inline std::uint64_t key_of(const void* block) {
    const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(block));
    return (address * 0x9E3779B97F4A7C15ULL) ^ 0x5A17C0DE5A17C0DEULL;
}

[[gnu::always_inline]] inline void write_mark(void* block, std::size_t usable) {
    const std::uint64_t mark = key_of(block);
    char* at = static_cast<char*>(block) + usable - kMark;
    show(at, kMark);
    std::memcpy(at, &mark, kMark);
    hide(at, kMark);
}

// Touches every page that starts inside a block of a page or more, below the watched size: the
// account counts such a block in full, and a reading counts it as resident, so its room must be.
// Read and written back, the contents stay (calloc's zeros, a moved block's data). A page may start
// in the header or the mark, which stay poisoned: the sanitizer does not watch these touches.
[[gnu::noinline, gnu::no_sanitize_address]] void touch_pages(void* block, std::size_t usable) {
    auto* bytes = static_cast<volatile unsigned char*>(block);
    const std::size_t first = (kPage - reinterpret_cast<std::uintptr_t>(block) % kPage) % kPage;
    for (std::size_t at = first; at < usable; at += kPage) bytes[at] = bytes[at];
}

// A block of a page or more allocated (`change` > 0) or about to be freed: a watched one goes to
// the registry and straight to the shared figure, a smaller one has its pages touched as it comes.
[[gnu::noinline]] void count_large_block(Ledger& t, void* block, std::size_t usable,
                                         std::int64_t change) {
    if (usable < detail::kWatchedBlockBytes) {
        if (change > 0) touch_pages(block, usable);
        detail::add_pending(t, change);
        return;
    }
    if (t.observer != nullptr) t.observer(change);
    t.passed += static_cast<std::uint64_t>(change);
    if (change > 0) {
        detail::g_held.fetch_add(change, std::memory_order_relaxed);
        detail::watch_block(block, usable, &t, t.serial);
    } else if (detail::unwatch_block(block)) {
        detail::g_held.fetch_add(change, std::memory_order_relaxed);
    }
}

// A block of `usable` bytes allocated (`change` > 0) or about to be freed.
[[gnu::always_inline]] inline void count_block(Ledger& t, void* block, std::size_t usable,
                                               std::int64_t change) {
    if (usable < kPage) [[likely]]
        detail::add_pending(t, change);
    else
        count_large_block(t, block, usable, change);
}

// Marks a block fresh from the system's allocator, counts it and takes what the call's charges
// cover of it.
[[gnu::always_inline]] inline void* adopt(Ledger& t, void* block, std::uint64_t covered) {
    const std::size_t usable = malloc_usable_size(block);
    write_mark(block, usable);
    detail::take_from_promise(t, covered);
    count_block(t, block, usable, static_cast<std::int64_t>(usable));
    return block;
}

// Whether `block` carries the module's mark: then its usable size. A marked block's mark is left
// addressable, for the caller to clear (a foreign block's last bytes are addressable anyway).
[[gnu::always_inline]] inline bool marked(void* block, std::size_t& usable) {
    usable = malloc_usable_size(block);
    if (usable < kMark) return false;
    std::uint64_t mark = 0;
    const char* at = static_cast<const char*>(block) + usable - kMark;
    show(at, kMark);
    std::memcpy(&mark, at, kMark);
    return mark == key_of(block);
}

[[gnu::always_inline]] inline void clear_mark(void* block, std::size_t usable) {
    std::memset(static_cast<char*>(block) + usable - kMark, 0, kMark);
}

// Takes a marked block off the account and clears its mark, before it is freed or moved.
[[gnu::always_inline]] inline void disown(Ledger& t, void* block, std::size_t usable) {
    count_block(t, block, usable, -static_cast<std::int64_t>(usable));
    clear_mark(block, usable);
}

// `size` bytes aligned to `alignment` (0: malloc's own), or nullptr: `refused` tells a refusal of
// the account from the system's.
[[gnu::always_inline]] inline void* allocate(std::size_t size, std::size_t alignment,
                                             bool& refused) {
    Ledger& t = detail::ledger();
    std::size_t want = 0;
    std::uint64_t covered = 0;
    if (__builtin_add_overflow(size, kMark, &want) || !detail::admit_block(t, want, covered)) {
        refused = true;
        return nullptr;
    }
    refused = false;
    void* block = alignment == 0 ? __real_malloc(want) : __real_memalign(alignment, want);
    return block == nullptr ? nullptr : adopt(t, block, covered);
}

[[gnu::always_inline]] inline void release(void* block) {
    if (block == nullptr) return;
    std::size_t usable = 0;
    if (marked(block, usable)) disown(detail::ledger(), block, usable);
    __real_free(block);
}

void* reallocate(void* block, std::size_t size) {
    if (block == nullptr) {
        bool refused = false;
        return allocate(size, 0, refused);
    }
    std::size_t usable = 0;
    if (!marked(block, usable)) return __real_realloc(block, size);  // foreign: uncounted
    Ledger& t = detail::ledger();
    if (size == 0) {  // as the C library does: the block is freed, and nothing returned
        disown(t, block, usable);
        __real_free(block);
        return nullptr;
    }
    std::size_t want = 0;
    std::uint64_t covered = 0;
    if (__builtin_add_overflow(size, kMark, &want) ||
        (want > usable && !detail::admit_block(t, want - usable, covered)))
        return nullptr;
    clear_mark(block, usable);
    void* moved = __real_realloc(block, want);
    if (moved == nullptr) {
        write_mark(block, usable);
        return nullptr;
    }
    // The old block's bytes leave the account as the new block's enter it.
    count_block(t, block, usable, -static_cast<std::int64_t>(usable));
    return adopt(t, moved, covered);
}

// ---- operator new's blocks ----------------------------------------------------------------------

// Before the address operator new returns: its size keeps that address aligned for any type.
struct NewHeader {
    std::uint64_t counted;  // the bytes counted: the system's block as asked for
    std::uint64_t offset;   // from the system's block to the address returned
};
constexpr std::size_t kHeader = sizeof(NewHeader);
static_assert(kHeader % alignof(std::max_align_t) == 0);

// `size` bytes aligned to `alignment` (0: malloc's own) after a header, or nullptr: `refused`
// tells a refusal of the account from the system's.
[[gnu::always_inline]] inline void* allocate_new(std::size_t size, std::size_t alignment,
                                                 bool& refused) {
    Ledger& t = detail::ledger();
    const std::size_t offset = alignment == 0 ? kHeader : std::max(alignment, kHeader);
    std::size_t want = 0;
    std::uint64_t covered = 0;
    if (__builtin_add_overflow(size, offset, &want) || !detail::admit_block(t, want, covered)) {
        refused = true;
        return nullptr;
    }
    refused = false;
    void* block = alignment == 0 ? __real_malloc(want) : __real_memalign(alignment, want);
    if (block == nullptr) return nullptr;
    char* user = static_cast<char*>(block) + offset;
    const NewHeader header{want, offset};
    std::memcpy(user - kHeader, &header, kHeader);
    hide(block, offset);
    detail::take_from_promise(t, covered);
    count_block(t, block, want, static_cast<std::int64_t>(want));
    return user;
}

[[gnu::always_inline]] inline void release_new(void* user) {
    if (user == nullptr) return;
    NewHeader header{};
    show(static_cast<char*>(user) - kHeader, kHeader);
    std::memcpy(&header, static_cast<char*>(user) - kHeader, kHeader);
    void* block = static_cast<char*>(user) - header.offset;
    show(block, header.offset);
    const auto counted = static_cast<std::int64_t>(header.counted);
    count_block(detail::ledger(), block, header.counted, -counted);
    __real_free(block);
}

// operator new after its first attempt failed: a refusal of the account is final and throws at
// once (asking again would be another request, which the account could grant); a failure of the
// system's allocator runs the new-handler and tries again, as the standard operator new does.
[[gnu::noinline]] void* new_block_slowly(std::size_t size, std::size_t alignment, bool refused) {
    while (true) {
        if (refused) throw std::bad_alloc();
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
        if (void* block = allocate_new(size, alignment, refused)) return block;
    }
}

[[gnu::always_inline]] inline void* new_block(std::size_t size, std::size_t alignment) {
    bool refused = false;
    if (void* block = allocate_new(size, alignment, refused)) [[likely]]
        return block;
    return new_block_slowly(size, alignment, refused);
}

// Who asks for a block that may be missing goes on without it: in the module, only the standard
// library's temporary buffers (std::stable_sort merges in place without one).
void* new_block_nothrow(std::size_t size, std::size_t alignment) noexcept {
    bool refused = false;
    void* block = allocate_new(size, alignment, refused);
    if (refused) forget_refusal("the standard library's temporary buffer");
    return block;
}

std::size_t alignment_of(std::align_val_t alignment) {
    const auto value = static_cast<std::size_t>(alignment);
    return value <= alignof(std::max_align_t) ? 0 : value;
}

}  // namespace

}  // namespace rozude

// ---- operator new and delete ------------------------------------------------------------------
//
// Visible from a program that links the base library (its native tests), so that the shared C++
// library it loads allocates and frees with these too: operator delete reads the header that only
// these write. The module and the libraries linked as it is export nothing but their entries, and
// keep them to themselves.
#pragma GCC visibility push(default)

void* operator new(std::size_t size) { return rozude::new_block(size, 0); }
void* operator new[](std::size_t size) { return rozude::new_block(size, 0); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return rozude::new_block_nothrow(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return rozude::new_block_nothrow(size, 0);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return rozude::new_block(size, rozude::alignment_of(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return rozude::new_block(size, rozude::alignment_of(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return rozude::new_block_nothrow(size, rozude::alignment_of(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return rozude::new_block_nothrow(size, rozude::alignment_of(alignment));
}

void operator delete(void* block) noexcept { rozude::release_new(block); }
void operator delete[](void* block) noexcept { rozude::release_new(block); }
void operator delete(void* block, std::size_t) noexcept { rozude::release_new(block); }
void operator delete[](void* block, std::size_t) noexcept { rozude::release_new(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { rozude::release_new(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { rozude::release_new(block); }
void operator delete(void* block, std::align_val_t) noexcept { rozude::release_new(block); }
void operator delete[](void* block, std::align_val_t) noexcept { rozude::release_new(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
    rozude::release_new(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
    rozude::release_new(block);
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    rozude::release_new(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    rozude::release_new(block);
}

#pragma GCC visibility pop

// ---- the malloc family, as the link wraps it --------------------------------------------------

// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {

void* __wrap_malloc(std::size_t size) {
    bool refused = false;
    void* block = rozude::allocate(size, 0, refused);
    if (block == nullptr) errno = ENOMEM;
    return block;
}

void* __wrap_calloc(std::size_t count, std::size_t size) {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    rozude::detail::Ledger& t = rozude::detail::ledger();
    std::size_t want = 0;
    std::uint64_t covered = 0;
    if (__builtin_add_overflow(bytes, rozude::kMark, &want) ||
        !rozude::detail::admit_block(t, want, covered)) {
        errno = ENOMEM;
        return nullptr;
    }
    void* block = __real_calloc(1, want);
    if (block == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    return rozude::adopt(t, block, covered);
}

void* __wrap_realloc(void* block, std::size_t size) {
    void* moved = rozude::reallocate(block, size);
    if (moved == nullptr) errno = ENOMEM;
    return moved;
}

void* __wrap_memalign(std::size_t alignment, std::size_t size) {
    bool refused = false;
    void* block = rozude::allocate(size, alignment, refused);
    if (block == nullptr) errno = ENOMEM;
    return block;
}

void* __wrap_aligned_alloc(std::size_t alignment, std::size_t size) {
    return __wrap_memalign(alignment, size);
}

int __wrap_posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    bool refused = false;
    void* block = rozude::allocate(size, alignment, refused);
    if (block == nullptr) return ENOMEM;
    *out = block;
    return 0;
}

void __wrap_free(void* block) { rozude::release(block); }

}  // extern "C"
// NOLINTEND(bugprone-reserved-identifier)
