// libFuzzer target for the configuration reader: any byte string must end in a configuration or
// in one positioned error, never in a crash, a hang or an out-of-range access.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "rozude/core/config/reactor_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto result = rozude::core::parse_reactor_config(text);
    if (!result) {
        const auto* json = std::get_if<rozude::JsonError>(&result.error().variant());
        if (json == nullptr || json->line == 0 || json->column > size) std::abort();
    }
    return 0;
}
