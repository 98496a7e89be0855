// Native tests of the reactor configuration reader: file layer, records and defaults, the exact
// messages and positions of broken files, and a deterministic mutation run over valid files.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "check.hpp"
#include "rozude/base/grid.hpp"
#include "rozude/core/config/reactor_config.hpp"
#include "rozude/core/equilibrium/kernel.hpp"

using rozude::core::load_reactor_config;
using rozude::core::parse_reactor_config;
using rozude::core::ReactorConfig;

namespace {

const std::string kDims = R"("dimensions":{"R_min":1,"R_max":2,"Z_min":-1,"Z_max":1})";
const std::string kPhys =
    R"("physics":{"plasma_current_target":1000000,"vacuum_permeability":0.000001})";
const std::string kSolver =
    R"("solver":{"max_iterations":100,"convergence_threshold":0.000001,"relaxation_factor":0.5})";

struct Parts {
    std::string name = R"("reactor_name":"t")";
    std::string grid = R"("grid_resolution":[5,7])";
    std::string dims = kDims;
    std::string phys = kPhys;
    std::string coils = R"("coils":[])";
    std::string solver = kSolver;
};

std::string join(const Parts& p) {
    std::string out = "{";
    for (const std::string* part : {&p.name, &p.grid, &p.dims, &p.phys, &p.coils, &p.solver}) {
        if (part->empty()) continue;
        if (out.size() > 1) out += ",";
        out += *part;
    }
    return out + "}";
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at == std::string::npos) {
        std::fprintf(stderr, "test setup: '%s' not found\n", from.c_str());
        std::abort();
    }
    return text.replace(at, from.size(), to);
}

// Column (1-based, single-line text) of the byte `offset` bytes into the first occurrence of
// `marker` after position `from`.
std::size_t column_of(const std::string& text, const std::string& marker, std::size_t offset,
                      std::size_t from = 0) {
    const auto at = text.find(marker, from);
    if (at == std::string::npos) std::abort();
    return at + offset + 1;
}

std::string error_text(const rozude::Result<ReactorConfig>& result) {
    if (result) return "<loaded>";
    return result.error().message();
}

std::string json_at(const std::string& message, std::size_t line, std::size_t column) {
    return "JSON error: " + message + " at line " + std::to_string(line) + " column " +
           std::to_string(column);
}

void test_valid_object_form() {
    const std::string text = R"({
  "reactor_name": "demo \u00e9\n",
  "grid_resolution": [65, 129],
  "dimensions": {"Z_max": 1.5, "R_min": 4, "R_max": 8.5, "Z_min": -1.5},
  "physics": {"plasma_current_target": 15e6, "vacuum_permeability": 1.2566370614359173e-06,
              "profiles": {"mode": "h", "p_prime": {}, "ff_prime": {"ped_top": 0.5}}},
  "coils": [{"r": 3.9, "z": 7.5, "current": -5.7e6}, ["PF2", 8.2, 6.5, 1]],
  "solver": {"max_iterations": 18446744073709551615, "convergence_threshold": 1e-4,
             "relaxation_factor": 0.1, "unknown": [1, {"a": [true, false, null]}, "x"]},
  "extra": {"deep": [[[[{"k": -0.0e-5}]]]]}
})";
    auto result = parse_reactor_config(text);
    CHECK(result.has_value());
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().message().c_str());
        return;
    }
    const ReactorConfig& c = *result;
    CHECK_TEXT(c.reactor_name, "demo \xc3\xa9\n");
    CHECK(c.grid_resolution[0] == 65 && c.grid_resolution[1] == 129);
    CHECK(c.dimensions.R_min == 4.0 && c.dimensions.R_max == 8.5);
    CHECK(c.dimensions.Z_min == -1.5 && c.dimensions.Z_max == 1.5);
    CHECK(c.physics.plasma_current_target == 15e6);
    CHECK(c.physics.vacuum_permeability == 1.2566370614359173e-06);
    CHECK(c.physics.profiles.has_value());
    if (c.physics.profiles) {
        const auto& p = *c.physics.profiles;
        CHECK_TEXT(p.mode, "h");
        CHECK(p.p_prime.ped_top == 0.92 && p.p_prime.ped_width == 0.05);
        CHECK(p.p_prime.ped_height == 1.0 && p.p_prime.core_alpha == 0.3);
        CHECK(p.ff_prime.ped_top == 0.5 && p.ff_prime.ped_width == 0.05);
    }
    CHECK(c.coils.size() == 2);
    if (c.coils.size() == 2) {
        CHECK_TEXT(c.coils[0].name, "");
        CHECK(c.coils[0].r == 3.9 && c.coils[0].z == 7.5 && c.coils[0].current == -5.7e6);
        CHECK_TEXT(c.coils[1].name, "PF2");
        CHECK(c.coils[1].current == 1.0);
    }
    CHECK(c.solver.max_iterations == UINT64_MAX);
    CHECK(c.solver.sor_omega == 1.6);
}

void test_valid_array_form() {
    // The whole configuration as arrays: physics without profiles, solver without sor_omega.
    const std::string text =
        R"(["arr", [3, 4], [1.0, 2.0, -1.0, 1.0], [2e6, 1e-6], [["c", 3, 0, 1e5]], [10, 0.001, 0.5]])";
    auto result = parse_reactor_config(text);
    CHECK(result.has_value());
    if (!result) return;
    CHECK_TEXT(result->reactor_name, "arr");
    CHECK(result->grid_resolution[0] == 3 && result->grid_resolution[1] == 4);
    CHECK(!result->physics.profiles.has_value());
    CHECK(result->solver.max_iterations == 10 && result->solver.sor_omega == 1.6);
    CHECK(result->coils.size() == 1 && result->coils[0].r == 3.0);

    // null and absent profiles both give none; values load unchecked.
    Parts p;
    p.phys = R"("physics":{"plasma_current_target":1,"vacuum_permeability":1,"profiles":null})";
    p.grid = R"("grid_resolution":[0,0])";
    p.solver = R"("solver":[0,-1,-2,7])";
    auto loaded = parse_reactor_config(join(p));
    CHECK(loaded.has_value());
    if (loaded) {
        CHECK(!loaded->physics.profiles.has_value());
        CHECK(loaded->solver.relaxation_factor == -2.0 && loaded->solver.sor_omega == 7.0);
    }
}

void test_numbers() {
    struct Case {
        const char* literal;
        double expected;
    };
    // Correctly rounded decimal conversion, integers to nearest, negative zero kept.
    const Case cases[] = {
        {"4", 4.0},
        {"-0", -0.0},
        {"0.1", 0.1},
        {"9007199254740993", 9007199254740992.0},
        {"18446744073709551616", 18446744073709551616.0},
        {"-9223372036854775809", -9223372036854775808.0},
        {"2.2250738585072011e-308", 2.2250738585072011e-308},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {"0e999999999999", 0.0},
        {"1E+2", 100.0},
        {"7.0e-324", 4.9406564584124654e-324},
    };
    for (const Case& c : cases) {
        Parts p;
        p.dims = replaced(kDims, R"("R_min":1)", std::string(R"("R_min":)") + c.literal);
        auto result = parse_reactor_config(join(p));
        CHECK(result.has_value());
        if (!result) continue;
        const double got = result->dimensions.R_min;
        CHECK(got == c.expected && std::signbit(got) == std::signbit(c.expected));
    }
}

struct ErrorCase {
    const char* what;
    std::string text;
    std::string expected;
};

std::vector<ErrorCase> error_cases() {
    std::vector<ErrorCase> cases;
    const std::string valid = join(Parts{});

    cases.push_back({"empty file", "", json_at("EOF while parsing a value", 1, 0)});
    cases.push_back({"whitespace only", "  \n  ", json_at("EOF while parsing a value", 2, 2)});
    cases.push_back({"byte-order mark", "\xEF\xBB\xBF" + valid, json_at("expected value", 1, 1)});
    cases.push_back({"top-level boolean", "  true",
                     json_at("invalid type: boolean `true`, expected struct ReactorConfig", 1, 6)});
    cases.push_back(
        {"top-level string", "\"x\\ty\"",
         json_at("invalid type: string \"x\\ty\", expected struct ReactorConfig", 1, 6)});
    cases.push_back(
        {"trailing text", valid + " x", json_at("trailing characters", 1, valid.size() + 2)});

    {
        // Pretty-printed file without solver: reported at the closing brace, line 7 column 1.
        const std::string text =
            "{\n  \"reactor_name\": \"t\",\n  \"grid_resolution\": [5, 7],\n  " + kDims + ",\n  " +
            kPhys + ",\n  \"coils\": []\n}\n";
        cases.push_back({"missing solver", text, json_at("missing field `solver`", 7, 1)});
    }
    {
        Parts p;
        p.dims = replaced(kDims, "R_min", "r_min");
        const std::string text = join(p);
        cases.push_back({"r_min for R_min", text,
                         json_at("missing field `R_min`", 1, column_of(text, "\"Z_max\":1}", 9))});
    }
    {
        Parts p;
        p.name = R"("reactor_name":"a","reactor_name" :"b")";
        const std::string text = join(p);
        // After the second key's closing quote and the blank that follows it.
        cases.push_back({"duplicate field", text,
                         json_at("duplicate field `reactor_name`", 1,
                                 column_of(text, "\"reactor_name\" :", 14))});
    }
    {
        Parts p;
        p.solver =
            replaced(kSolver, "\"relaxation_factor\":0.5", "\"sor_omega\":1,\n \"sor_omega\":2");
        const std::string text = join(p);
        cases.push_back({"duplicate defaulted field on line 2", text,
                         json_at("duplicate field `sor_omega`", 2, 12)});
    }
    {
        Parts p;
        p.grid = R"("grid_resolution":[65])";
        const std::string text = join(p);
        cases.push_back({"grid of one value", text,
                         json_at("invalid length 1, expected an array of length 2", 1,
                                 column_of(text, "[65]", 3))});
    }
    {
        Parts p;
        p.grid = R"("grid_resolution":[65,65,1])";
        const std::string text = join(p);
        cases.push_back({"grid of three values", text,
                         json_at("trailing characters", 1, column_of(text, "[65,65,1]", 7))});
    }
    {
        Parts p;
        p.grid = R"("grid_resolution": {"nr":65})";
        const std::string text = join(p);
        cases.push_back({"grid as object", text,
                         json_at("invalid type: map, expected an array of length 2", 1,
                                 column_of(text, ": {\"nr\"", 1))});
    }
    {
        Parts p;
        p.solver = replaced(kSolver, "100", "100.0");
        const std::string text = join(p);
        cases.push_back({"max_iterations 100.0", text,
                         json_at("invalid type: floating point `100.0`, expected u64", 1,
                                 column_of(text, "100.0", 4))});
    }
    {
        Parts p;
        p.solver = replaced(kSolver, "100", "-1");
        const std::string text = join(p);
        cases.push_back({"max_iterations -1", text,
                         json_at("invalid value: integer `-1`, expected u64", 1,
                                 column_of(text, "\"max_iterations\":-1", 18))});
    }
    {
        Parts p;
        p.solver = replaced(kSolver, "100", "1e2");
        const std::string text = join(p);
        cases.push_back({"max_iterations 1e2", text,
                         json_at("invalid type: floating point `100.0`, expected u64", 1,
                                 column_of(text, "1e2", 2))});
    }
    {
        Parts p;
        p.solver = replaced(kSolver, "100", "\"100\"");
        const std::string text = join(p);
        cases.push_back({"max_iterations as string", text,
                         json_at("invalid type: string \"100\", expected u64", 1,
                                 column_of(text, "\"100\"", 4))});
    }
    {
        Parts p;
        p.dims = replaced(kDims, "\"R_max\":2", "\"R_max\":1e400");
        const std::string text = join(p);
        cases.push_back({"number out of range", text,
                         json_at("number out of range", 1, column_of(text, "1e400", 4))});
    }
    {
        Parts p;
        p.dims = replaced(kDims, "\"R_max\":2", "\"R_max\":null");
        const std::string text = join(p);
        cases.push_back(
            {"null float", text,
             json_at("invalid type: null, expected f64", 1, column_of(text, "null", 3))});
    }
    {
        Parts p;
        p.coils = R"("coils":{})";
        const std::string text = join(p);
        cases.push_back({"coils as object", text,
                         json_at("invalid type: map, expected a sequence", 1,
                                 column_of(text, "\"coils\":{", 7))});
    }
    {
        Parts p;
        p.coils = R"("coils":[[]])";
        const std::string text = join(p);
        cases.push_back({"empty coil array", text,
                         json_at("invalid length 1, expected struct CoilConfig with 4 elements", 1,
                                 column_of(text, "[[]]", 2))});
    }
    {
        Parts p;
        p.coils = R"("coils":[{"r":1,"z":2}])";
        const std::string text = join(p);
        cases.push_back({"coil without current", text,
                         json_at("missing field `current`", 1, column_of(text, "\"z\":2}", 5))});
    }
    {
        Parts p;
        p.phys = R"("physics":[1000000])";
        const std::string text = join(p);
        cases.push_back({"physics array of one", text,
                         json_at("invalid length 1, expected struct PhysicsParams with 3 elements",
                                 1, column_of(text, "[1000000]", 8))});
    }
    {
        Parts p;
        p.phys = R"("physics":{"plasma_current_target":1,"vacuum_permeability":1,"profiles":{}})";
        const std::string text = join(p);
        cases.push_back({"profiles without mode", text,
                         json_at("missing field `mode`", 1, column_of(text, "{}}", 1))});
    }
    {
        Parts p;
        p.phys =
            R"("physics":{"plasma_current_target":1,"vacuum_permeability":1,"profiles":{"mode":"m","p_prime":7}})";
        const std::string text = join(p);
        cases.push_back({"pedestal as number", text,
                         json_at("invalid type: integer `7`, expected struct PedestalParams", 1,
                                 column_of(text, "7}}", 0))});
    }
    {
        Parts p;
        p.dims = R"("dimensions":"box")";
        const std::string text = join(p);
        cases.push_back({"dimensions as string", text,
                         json_at("invalid type: string \"box\", expected struct GridDimensions", 1,
                                 column_of(text, "\"box\"", 4))});
    }
    {
        const std::string text = R"(["a",[1,1],[0,1,0,1],[1,1],[],[1,1,1,1],7])";
        cases.push_back({"array form with seven values", text,
                         json_at("trailing characters", 1, column_of(text, ",7]", 1))});
    }
    {
        const std::string text = R"(["a",[1,1],[0,1,0,1],[1,1],[]])";
        cases.push_back({"array form without solver", text,
                         json_at("invalid length 5, expected struct ReactorConfig with 6 elements",
                                 1, text.size())});
    }
    cases.push_back({"unclosed object", R"({"reactor_name":"t")",
                     json_at("EOF while parsing an object", 1, 19)});
    cases.push_back(
        {"trailing comma in object", R"({"reactor_name":"t",})", json_at("trailing comma", 1, 21)});
    cases.push_back({"trailing comma in array", R"(["t",])", json_at("trailing comma", 1, 6)});
    cases.push_back({"missing colon", R"({"reactor_name" "t"})", json_at("expected `:`", 1, 17)});
    cases.push_back(
        {"key not a string", R"({reactor_name:1})", json_at("key must be a string", 1, 2)});
    cases.push_back(
        {"missing comma", R"({"reactor_name":"t" "x":1})", json_at("expected `,` or `}`", 1, 21)});
    cases.push_back({"unterminated string", R"({"reactor_name":"t)",
                     json_at("EOF while parsing a string", 1, 18)});
    cases.push_back(
        {"control character", "{\"reactor_name\":\"a\tb\"}",
         json_at("control character (\\u0000-\\u001F) found while parsing a string", 1, 19)});
    cases.push_back(
        {"invalid escape", R"({"reactor_name":"a\qb"})", json_at("invalid escape", 1, 20)});
    cases.push_back({"lone surrogate", R"({"reactor_name":"\ud800x"})",
                     json_at("unexpected end of hex escape", 1, 24)});
    cases.push_back({"leading zero", R"({"x":01})", json_at("invalid number", 1, 7)});
    cases.push_back({"bare minus", R"({"x":-})", json_at("invalid number", 1, 7)});
    cases.push_back({"unknown value invalid", R"({"x":[1,]})", json_at("expected value", 1, 9)});
    cases.push_back({"unknown value unclosed", std::string("{\"x\":") + std::string(100000, '['),
                     json_at("EOF while parsing a list", 1, 100005)});
    return cases;
}

void test_error_table() {
    for (const ErrorCase& c : error_cases()) {
        const std::string got = error_text(parse_reactor_config(c.text));
        if (got != c.expected) std::fprintf(stderr, "case: %s\n", c.what);
        CHECK_TEXT(got, c.expected);
    }
}

void test_deep_unknown_value_loads() {
    Parts p;
    p.coils = R"("coils":[],"deep":)" + std::string(200000, '[') + std::string(200000, ']');
    CHECK(parse_reactor_config(join(p)).has_value());
}

// ---- file layer --------------------------------------------------------------------------------

std::string make_temp_dir() {
    char pattern[] = "/tmp/rozude-config-test-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    if (dir == nullptr) std::abort();
    return dir;
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

void test_file_layer() {
    const std::string dir = make_temp_dir();
    const std::string valid = join(Parts{});

    CHECK_TEXT(error_text(load_reactor_config(dir + "/missing.json")),
               "IO error: No such file or directory (os error 2)");
    CHECK_TEXT(error_text(load_reactor_config(dir)), "IO error: Is a directory (os error 21)");
    CHECK_TEXT(error_text(load_reactor_config(dir + std::string("/a\0b", 4))),
               "IO error: file name contained an unexpected NUL byte");

    const std::string ok = dir + "/ok.json";
    write_file(ok, valid);
    CHECK(load_reactor_config(ok).has_value());

    const std::string limit = dir + "/limit.json";
    std::string padded = valid;
    padded.resize(rozude::core::MAX_CONFIG_BYTES, ' ');
    write_file(limit, padded);
    CHECK(load_reactor_config(limit).has_value());
    write_file(limit, padded + " ");
    CHECK_TEXT(error_text(load_reactor_config(limit)),
               "Configuration error: configuration file exceeds 10485760 byte limit: " + limit);

    const std::string bad_utf8 = dir + "/latin1.json";
    write_file(bad_utf8, replaced(valid, "\"t\"", "\"\xE9\""));
    CHECK_TEXT(error_text(load_reactor_config(bad_utf8)),
               "IO error: stream did not contain valid UTF-8");
    const std::string surrogate = dir + "/surrogate.json";
    write_file(surrogate, replaced(valid, "\"t\"", "\"\xED\xA0\x80\""));
    CHECK_TEXT(error_text(load_reactor_config(surrogate)),
               "IO error: stream did not contain valid UTF-8");
    const std::string multibyte = dir + "/utf8.json";
    write_file(multibyte, replaced(valid, "\"t\"", "\"\xF0\x9F\x94\xA5 \xE2\x82\xAC\""));
    auto loaded = load_reactor_config(multibyte);
    CHECK(loaded.has_value() && loaded->reactor_name == "\xF0\x9F\x94\xA5 \xE2\x82\xAC");

    // A device that never ends is cut at the size limit instead of being read without end.
    struct stat info {};
    if (::stat("/dev/zero", &info) == 0) {
        CHECK_TEXT(
            error_text(load_reactor_config("/dev/zero")),
            "Configuration error: configuration file exceeds 10485760 byte limit: /dev/zero");
    }
    // A named pipe without writer neither blocks the open nor the read: it reads as empty.
    const std::string fifo = dir + "/pipe";
    if (::mkfifo(fifo.c_str(), 0600) == 0) {
        CHECK_TEXT(error_text(load_reactor_config(fifo)),
                   "JSON error: EOF while parsing a value at line 1 column 0");
        ::unlink(fifo.c_str());
    }

    for (const std::string& f : {ok, limit, bad_utf8, surrogate, multibyte}) ::unlink(f.c_str());
    ::rmdir(dir.c_str());
}

void test_examples_and_kernel() {
    for (const char* path : {"examples/iter_like.json", "examples/compact_high_field.json"}) {
        auto result = load_reactor_config(path);
        CHECK(result.has_value());
        if (!result) {
            std::fprintf(stderr, "%s: %s\n", path, result.error().message().c_str());
            continue;
        }
        CHECK(result->coils.size() >= 4);
    }
    auto kernel = rozude::core::RozudeKernel::from_config_path("examples/iter_like.json");
    CHECK(kernel.has_value());
    if (!kernel) return;
    CHECK(kernel->grid_shape().first == 65 && kernel->grid_shape().second == 129);
    CHECK(kernel->get_psi().shape == (std::vector<std::size_t>{129, 65}));
    CHECK(kernel->get_r().shape == (std::vector<std::size_t>{65}));
    CHECK_TEXT(std::string(kernel->solver_method_name()), "sor");
    CHECK(kernel->set_solver_method("PICARD_multigrid").has_value());
    CHECK_TEXT(std::string(kernel->solver_method_name()), "multigrid");
    auto refused = kernel->set_solver_method(" sor");
    CHECK(!refused.has_value());
    if (!refused)
        CHECK_TEXT(refused.error().message(),
                   "Unknown solver method ' sor'. Use 'sor' or 'multigrid'.");
    CHECK_TEXT(std::string(kernel->solver_method_name()), "multigrid");
}

void test_grid() {
    using rozude::build_grid;
    const auto g = build_grid(5, 3, 1.0, 3.0, -1.0, 1.0);
    CHECK(g.r == (std::vector<double>{1.0, 1.5, 2.0, 2.5, 3.0}));
    CHECK(g.dr == 0.5 && g.dz == 1.0);
    CHECK(g.rr.size() == 15 && g.rr[5 + 3] == 2.5 && g.zz[2 * 5 + 4] == 1.0);
    // Axis values are j * step + min per index: the last may differ from max.
    const auto odd = build_grid(4, 1, 0.1, 0.7, 2.0, 5.0);
    CHECK(odd.r[3] == 3.0 * ((0.7 - 0.1) / 3.0) + 0.1);
    CHECK(odd.z == (std::vector<double>{2.0}) && odd.dz == 3.0 && odd.zz.size() == 4);
    const auto empty = build_grid(0, 5, 1.0, 2.0, 0.0, 1.0);
    CHECK(empty.r.empty() && empty.rr.empty() && empty.dr == 1.0 && empty.z.size() == 5);
    CHECK(rozude_test::throws_bad_alloc(
        [&] { (void)build_grid(UINT64_MAX / 2, 3, 0.0, 1.0, 0.0, 1.0); }));
}

// ---- mutation run ------------------------------------------------------------------------------

struct SplitMix {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
};

std::string read_text(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Every mutated text must end in a value or in one positioned error whose line and column lie
// inside the text; under the sanitizer build this also catches out-of-range reads.
void test_mutations() {
    std::vector<std::string> seeds = {
        join(Parts{}),
        R"(["arr", [3, 4], [1.0, 2.0, -1.0, 1.0], [2e6, 1e-6, {"mode":"m","p_prime":[1,2]}], [["c", 3, 0, 1e5]], [10, 0.001, 0.5, 1.9]])",
        R"({"reactor_name":"\ud83d\ude00\"\\\/\b\f\n\r\t","x":[{"y":[-1.5e-3,true,false,null]}],"grid_resolution":[1,1]})",
    };
    for (const char* path : {"examples/iter_like.json", "examples/compact_high_field.json"}) {
        std::string text = read_text(path);
        if (!text.empty()) seeds.push_back(text);
    }
    static const char kTokens[] = "{}[],:\"\\0123456789-+.eEtrufalsn \n\x01\xC3\xA9";
    SplitMix rng{0x5EED};
    int errors_seen = 0;
    for (int iteration = 0; iteration < 6000; ++iteration) {
        std::string text = seeds[rng.below(seeds.size())];
        const int edits = 1 + static_cast<int>(rng.below(4));
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t at = rng.below(text.size());
            switch (rng.below(6)) {
            case 0:
                text[at] = static_cast<char>(text[at] ^ (1 << rng.below(8)));
                break;
            case 1:
                text.resize(at);
                break;
            case 2:
                text.insert(at, 1, kTokens[rng.below(sizeof kTokens - 1)]);
                break;
            case 3:
                text.erase(at, 1 + rng.below(8));
                break;
            case 4:
                text.insert(at, text.substr(rng.below(text.size()), rng.below(16)));
                break;
            default:
                text.insert(at, std::string(rng.below(300), rng.below(2) ? '[' : '{'));
                break;
            }
        }
        auto result = parse_reactor_config(text);
        if (result) continue;
        ++errors_seen;
        const auto* json = std::get_if<rozude::JsonError>(&result.error().variant());
        CHECK(json != nullptr);
        if (json == nullptr) continue;
        std::size_t lines = 1;
        for (char ch : text) lines += ch == '\n';
        CHECK(json->line >= 1 && json->line <= lines);
        CHECK(json->column <= text.size());
        CHECK(!json->message.empty());
    }
    CHECK(errors_seen > 1000);
}

}  // namespace

int main() {
    test_valid_object_form();
    test_valid_array_form();
    test_numbers();
    test_error_table();
    test_deep_unknown_value_loads();
    test_file_layer();
    test_examples_and_kernel();
    test_grid();
    test_mutations();
    return rozude_test::finish("test_config");
}
