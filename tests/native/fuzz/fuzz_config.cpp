// libFuzzer target of the reactor configuration's reader: any text ends in a configuration or in
// one JSON error of the reader's own wording, positioned inside the text, never in a crash, a
// hang, an out-of-range access or memory out of proportion to the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "contract.hpp"
#include "rozude/base/text.hpp"
#include "rozude/core/config/reactor_config.hpp"

using rozude_fuzz::require;

namespace {

void check_error(const rozude::RozudeError& error, std::string_view text) {
    const auto* json = std::get_if<rozude::JsonError>(&error.variant());
    require(json != nullptr, "a configuration text fails with a JSON error", error.message());
    // The file's reader lets only UTF-8 text through to the parser; a message made of other bytes
    // need not be UTF-8, but it must still be small.
    rozude_fuzz::require_message(json->message, rozude::is_valid_utf8(text));
    require(rozude_fuzz::starts_with_any(
                json->message,
                {"EOF while parsing a", "expected value", "expected ident", "expected `",
                 "invalid number", "invalid escape", "invalid type: ", "invalid value: ",
                 "invalid length ", "missing field `", "duplicate field `", "key must be a string",
                 "trailing comma", "trailing characters", "number out of range",
                 "recursion limit exceeded", "control character (\\u0000-\\u001F) found",
                 "lone leading surrogate in hex escape", "unexpected end of hex escape"}),
            "the message has one of the reader's forms", json->message);

    // The position: a line of the text (from 1) and a column within it, at most at its end.
    require(json->line >= 1, "lines count from 1", json->message);
    std::size_t line_start = 0;
    for (std::uint64_t line = 1; line < json->line; ++line) {
        const std::size_t feed = text.find('\n', line_start);
        require(feed != std::string_view::npos, "the line lies in the text", json->message);
        line_start = feed + 1;
    }
    const std::size_t line_end = std::min(text.find('\n', line_start), text.size());
    require(json->column <= line_end - line_start + 1, "the column lies in its line",
            json->message);
}

void check_config(const rozude::core::ReactorConfig& config, std::string_view text) {
    // Each coil was written in the text, in at least its shortest form ["",0,0,0].
    require(config.coils.size() <= text.size() / 10, "no more coils than the text can hold");
    require(config.reactor_name.size() <= text.size(), "a name no longer than the text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto result = rozude::core::parse_reactor_config(text);
    if (result)
        check_config(*result, text);
    else
        check_error(result.error(), text);
    return 0;
}
