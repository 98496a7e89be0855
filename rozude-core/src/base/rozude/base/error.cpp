// Display texts of RozudeError.
#include "rozude/base/error.hpp"

#include <cstring>

namespace rozude {

// A nonzero os_code takes precedence and fixed_text is then ignored; os_code 2, for instance,
// yields strerror(2) followed by " (os error 2)".
std::string IoError::text() const {
    if (os_code == 0) return fixed_text;
    return std::string(std::strerror(os_code)) + " (os error " + std::to_string(os_code) + ")";
}

std::string JsonError::text() const {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {
// Inherits every lambda's call operator so that std::visit selects the one taking the alternative
// the variant holds; the guide below deduces F from the lambdas.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

// Appends rather than assigns, so text already in sink stays in front; ArgumentRefused alone gets
// no prefix.
void format_rozude_error(const RozudeError& error, std::string& sink) {
    std::visit(
        Overload{
            [&](const SolverDiverged& e) {
                sink += "Solver diverged at iteration " + std::to_string(e.iteration) + ": " +
                        e.message;
            },
            [&](const ConfigError& e) { sink += "Configuration error: " + e.message; },
            [&](const GridIndexOutOfBounds& e) {
                sink += "Grid index out of bounds: row=" + std::to_string(e.row) +
                        ", col=" + std::to_string(e.col);
            },
            [&](const PhysicsViolation& e) { sink += "Physics constraint violated: " + e.message; },
            [&](const IoError& e) { sink += "IO error: " + e.text(); },
            [&](const JsonError& e) { sink += "JSON error: " + e.text(); },
            [&](const LinAlgError& e) { sink += "Linear algebra error: " + e.message; },
            [&](const ArgumentRefused& e) { sink += e.message; },
            [&](const Interrupted&) { sink += "Interrupted"; },
        },
        error.variant());
}

// Formats into an empty string, so the result is exactly the Display text.
std::string RozudeError::message() const {
    std::string out;
    format_rozude_error(*this, out);
    return out;
}

}  // namespace rozude
