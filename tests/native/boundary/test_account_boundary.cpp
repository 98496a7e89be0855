// Blocks crossing between the standard library's compiled code and code that counts its blocks
// (tests/native/boundary/account_probe.cpp, linked as the module is): whichever side allocates and
// whichever frees, the account neither grows nor shrinks for them. This program counts nothing
// itself, as the interpreter does not.
#include <cstdint>
#include <cstdio>

extern "C" {
std::uint64_t probe_held();
std::int64_t probe_library_text();
std::int64_t probe_thread_state();
std::int64_t probe_stream();
std::int64_t probe_exception_text();
std::int64_t probe_locale();
std::int64_t probe_own_block(std::uint64_t bytes);
}

namespace {
int failures = 0;

void expect(bool ok, const char* what) {
    if (ok) return;
    std::printf("check failed: %s\n", what);
    ++failures;
}
}  // namespace

int main() {
    const std::uint64_t start = probe_held();
    expect(probe_library_text() == 0, "a library text freed by the account's code");
    expect(probe_thread_state() == 0, "a thread's state freed by the library");
    expect(probe_stream() == 0, "a stream's buffer grown by the library");
    expect(probe_exception_text() == 0, "exception texts");
    expect(probe_locale() == 0, "a locale's facet");
    expect(probe_own_block(1 << 20) >= (1 << 20), "the account's own block is counted");
    expect(probe_held() == start, "the account is where it started");
    if (failures == 0) std::printf("test_account_boundary: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
