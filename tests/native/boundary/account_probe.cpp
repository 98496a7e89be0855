// A shared library linked as the module is (the base library's counted allocation functions, the
// malloc family wrapped, one C symbol per probe exported and nothing else), for a program that
// does not count its own allocations: the standard library's compiled code then allocates with its
// own functions, as it does beside the module in an interpreter. Each probe passes blocks across
// that boundary and returns how far the account moved (0: neither inflated nor underflowed).
#include <cerrno>
#include <cstdint>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "check.hpp"
#include "rozude/base/memory.hpp"

namespace {

template <class Work>
std::int64_t moved_by(Work&& work) {
    const std::uint64_t before = rozude::held_bytes();
    work();
    return static_cast<std::int64_t>(rozude::held_bytes()) - static_cast<std::int64_t>(before);
}

}  // namespace

extern "C" {

[[gnu::visibility("default")]] std::uint64_t probe_held() { return rozude::held_bytes(); }

// A text made in the standard library's compiled code, freed here.
[[gnu::visibility("default")]] std::int64_t probe_library_text() {
    return moved_by([] {
        for (int i = 0; i < 100; ++i) {
            const std::string text = std::system_category().message(ENOENT + i % 20);
            static_cast<void>(text);
        }
    });
}

// A thread's state made here and destroyed by the standard library when the thread ends.
[[gnu::visibility("default")]] std::int64_t probe_thread_state() {
    return moved_by([] {
        std::vector<double> values(1000, 1.0);
        for (int i = 0; i < 20; ++i) {
            std::thread worker([&values] { values[0] += 1.0; });
            worker.join();
        }
    });
}

// A stream whose buffer grows in the compiled code, its text copied out here.
[[gnu::visibility("default")]] std::int64_t probe_stream() {
    return moved_by([] {
        std::ostringstream out;
        for (int i = 0; i < 10000; ++i) out << i << ' ';
        const std::string text = out.str();
        std::ostringstream again(text);
        static_cast<void>(again.str().size());
    });
}

// Exceptions that copy a text of ours into the standard library's own string.
[[gnu::visibility("default")]] std::int64_t probe_exception_text() {
    return moved_by([] {
        for (int i = 0; i < 100; ++i) {
            try {
                throw std::invalid_argument(std::string(200, 'x') + std::to_string(i));
            } catch (const std::exception& error) {
                const std::string copy = error.what();
                static_cast<void>(copy);
            }
        }
    });
}

// A locale and a facet: reference counted in the compiled code, the facet ours.
[[gnu::visibility("default")]] std::int64_t probe_locale() {
    return moved_by([] {
        const std::locale with(std::locale::classic(), new std::numpunct<char>());
        std::ostringstream out;
        out.imbue(with);
        out << 1234567.5;
    });
}

// A block of the account's own, for comparison: counted while it is held.
[[gnu::visibility("default")]] std::int64_t probe_own_block(std::uint64_t bytes) {
    const std::uint64_t before = rozude::held_bytes();
    auto* block = new std::vector<char>(bytes);
    rozude_test::keep(block->data());
    const auto counted = static_cast<std::int64_t>(rozude::held_bytes() - before);
    delete block;
    return counted;
}

}  // extern "C"
