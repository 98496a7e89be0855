// Native tests of the reactor configuration reader: file layer, records and defaults, the exact
// messages and positions of broken files, what a file of many records or long strings costs, and a
// deterministic mutation run over valid files.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "budget.hpp"
#include "check.hpp"
#include "heap_peak.hpp"
#include "rozude/base/grid.hpp"
#include "rozude/base/text.hpp"
#include "rozude/core/config/json_reader.hpp"
#include "rozude/core/config/reactor_config.hpp"
#include "rozude/core/equilibrium/kernel.hpp"

using rozude::core::load_reactor_config;
using rozude::core::parse_reactor_config;
using rozude::core::ReactorConfig;
namespace json = rozude::core::json;

namespace {

// Minimal dimensions record. test_numbers replaces the exact text `"R_min":1` in it, and
// test_long_string_messages replaces `"R_max":2` in the joined text. `replaced` aborts if either
// piece is missing, so these substrings must stay byte for byte.
const std::string kDims = R"("dimensions":{"R_min":1,"R_max":2,"Z_min":-1,"Z_max":1})";
// Physics record with no profiles member, so the minimal configuration loads with profiles absent.
const std::string kPhys =
    R"("physics":{"plasma_current_target":1000000,"vacuum_permeability":0.000001})";
// Solver record without sor_omega. The loaded value then takes the default of 1.6 that the
// valid-form tests check.
const std::string kSolver =
    R"("solver":{"max_iterations":100,"convergence_threshold":0.000001,"relaxation_factor":0.5})";

// One string per top-level member of the minimal valid configuration. A test overwrites one
// member, or empties it to drop the member, then calls join to get the text.
struct Parts {
    std::string name = R"("reactor_name":"t")";
    std::string grid = R"("grid_resolution":[5,7])";
    std::string dims = kDims;
    std::string phys = kPhys;
    std::string coils = R"("coils":[])";
    std::string solver = kSolver;
};

// Members go out in a fixed order and empty parts are skipped. With name emptied, the result
// starts `{"grid_resolution":...` with no stray leading comma.
std::string join(const Parts& p) {
    std::string out = "{";
    for (const std::string* part : {&p.name, &p.grid, &p.dims, &p.phys, &p.coils, &p.solver}) {
        if (part->empty()) continue;
        // A size above 1 means something already follows the opening brace, so a separator is
        // needed before the next part.
        if (out.size() > 1) out += ",";
        out += *part;
    }
    return out + "}";
}

// Only the first occurrence is replaced. A pattern that is absent stops the whole program, so a
// mistyped pattern cannot pass by testing the unchanged text.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at == std::string::npos) {
        std::fprintf(stderr, "test setup: '%s' not found\n", from.c_str());
        std::abort();
    }
    return text.replace(at, from.size(), to);
}

// Success maps to the marker "<loaded>", so CHECK_TEXT against an expected message shows a
// readable mismatch instead of calling error() on a value.
std::string error_text(const rozude::Result<ReactorConfig>& result) {
    if (result) return "<loaded>";
    return result.error().message();
}

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string, which
// test_mutations skips.
std::string read_text(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Object form with members in any order and unknown members at several depths. Coils come in both
// object and array form, and profiles are partly given, with missing pedestal values filled from
// defaults.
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
    // Prints the loader's message, so a failed load shows why before the function stops.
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
        // p_prime given as {} takes all four defaults: 0.92, 0.05, 1.0 and 0.3. ff_prime overrides
        // only ped_top and keeps the default ped_width.
        CHECK(p.p_prime.ped_top == 0.92 && p.p_prime.ped_width == 0.05);
        CHECK(p.p_prime.ped_height == 1.0 && p.p_prime.core_alpha == 0.3);
        CHECK(p.ff_prime.ped_top == 0.5 && p.ff_prime.ped_width == 0.05);
    }
    CHECK(c.coils.size() == 2);
    if (c.coils.size() == 2) {
        // An object-form coil without a name gets an empty name. In the array form the first
        // element is the name.
        CHECK_TEXT(c.coils[0].name, "");
        CHECK(c.coils[0].r == 3.9 && c.coils[0].z == 7.5 && c.coils[0].current == -5.7e6);
        CHECK_TEXT(c.coils[1].name, "PF2");
        CHECK(c.coils[1].current == 1.0);
    }
    // The literal is exactly UINT64_MAX, so max_iterations accepts the full unsigned 64-bit range
    // without loss.
    CHECK(c.solver.max_iterations == UINT64_MAX);
    CHECK(c.solver.sor_omega == 1.6);
}

// Array order is name, grid, dimensions, physics, coils, solver. Physics has two elements and
// solver three.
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
    // Array coil ["c", 3, 0, 1e5] reads as name, r, z, current, so r is 3.0.
    CHECK(result->coils.size() == 1 && result->coils[0].r == 3.0);

    // null and absent profiles both give none; values load unchecked.
    Parts p;
    // An explicit null for profiles is treated the same as leaving it out.
    p.phys = R"("physics":{"plasma_current_target":1,"vacuum_permeability":1,"profiles":null})";
    p.grid = R"("grid_resolution":[0,0])";
    // The four-element solver array sets sor_omega to 7. Zero grid sizes and a negative relaxation
    // factor are also accepted here, since the loader performs no range checks.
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
        // Each literal is placed where an f64 is expected, so it goes through the full
        // configuration path.
        p.dims = replaced(kDims, R"("R_min":1)", std::string(R"("R_min":)") + c.literal);
        auto result = parse_reactor_config(join(p));
        CHECK(result.has_value());
        if (!result) continue;
        const double got = result->dimensions.R_min;
        // `==` treats -0.0 and 0.0 as equal, so the sign bit is compared separately.
        CHECK(got == c.expected && std::signbit(got) == std::signbit(c.expected));
    }

    // Decimals of 1 to 20 digits, the point anywhere, powers of ten from -40 to 40: the same bits
    // as the C++ library's conversion, on both sides of the exact short path's limits (19 digits,
    // 2^53, 10^22) and through it.
    std::mt19937_64 random(20261216);
    // Returns a value in [0, n).
    const auto draw = [&](std::uint64_t n) { return static_cast<std::uint64_t>(random() % n); };
    // Hand-picked literals sit at the limits named above: 19 against 20 digits, 2^53 and 2^53+1,
    // and 10^22 against 10^23.
    std::vector<std::string> literals = {"9007199254740992.0",
                                         "9007199254740993.0",
                                         "9007199254740992e22",
                                         "9007199254740993e-22",
                                         "1e22",
                                         "1e23",
                                         "1e-22",
                                         "1e-23",
                                         "0.0",
                                         "-0.0e5",
                                         "1234567890123456789.0",
                                         "12345678901234567890.0"};
    for (int k = 0; k < 100000; ++k) {
        // Between 1 and 20 digits, each drawn uniformly.
        std::string digits(1 + draw(20), '0');
        for (char& d : digits) d = static_cast<char>('0' + draw(10));
        // JSON forbids a leading zero before more digits, as in "07", so the first digit becomes
        // 1.
        if (digits.size() > 1 && digits[0] == '0') digits[0] = '1';
        std::string literal = draw(2) ? "-" : "";
        // A point at either end would leave one side with no digits, which is not valid JSON.
        // Those cases append ".5" instead. With digits "37", point 0 gives "37.5" and point 1
        // gives "3.7".
        const std::size_t point = draw(digits.size() + 1);
        literal += point == 0 || point == digits.size()
                       ? digits + ".5"
                       : digits.substr(0, point) + "." + digits.substr(point);
        // Two draws in three append an exponent between -40 and 40.
        if (draw(3) != 0) literal += "e" + std::to_string(static_cast<int>(draw(81)) - 40);
        literals.push_back(literal);
    }
    std::size_t differing = 0;
    for (const std::string& literal : literals) {
        double expected = 0.0;
        // The standard library's conversion gives the reference bits.
        std::from_chars(literal.data(), literal.data() + literal.size(), expected);
        json::Reader reader(literal);
        double got = 1.0;
        // A returned status means the read failed, so a failed read and a differing result are
        // both counted.
        if (reader.read_f64(got) ||
            std::bit_cast<std::uint64_t>(got) != std::bit_cast<std::uint64_t>(expected)) {
            // Only the first three differences are printed, to keep the log short.
            if (++differing <= 3) std::fprintf(stderr, "%s: read %a\n", literal.c_str(), got);
        }
    }
    CHECK(differing == 0);
}

// ---- the table of broken files ----------------------------------------------------------------

// Broken configurations and their exact messages, one table with the Python test of the same
// messages. ctest runs this program from the repository root. The table is read with the
// configuration's own JSON reader: a fault in its strings, records or arrays shows as a table
// that does not load or as cases that fail.
constexpr const char* kErrorTable = "tests/core/config_errors.json";

// One runnable case: the fully assembled text and the exact message expected for it.
struct ErrorCase {
    std::string name;
    std::string text;
    std::string expected;
};

// One entry of the table as written: the minimal configuration or its own text, one
// replacement, and a piece appended `times` times.
struct ErrorEntry {
    std::string name;
    bool has_text = false;
    std::string text;
    bool has_replace = false;
    std::string from;
    std::string to;
    std::string piece;
    std::uint64_t times = 0;
    std::string expected;
};

// A name's index in this array is the field number that read_entry switches on.
constexpr json::FieldSpec kEntryFields[] = {
    {"case", true}, {"text", false}, {"replace", false}, {"repeat", false}, {"error", true}};
constexpr json::RecordSpec kEntrySpec{"struct ErrorEntry", "struct ErrorEntry with 5 elements",
                                      kEntryFields};
constexpr json::FieldSpec kTableFields[] = {{"minimal", true}, {"cases", true}};
constexpr json::RecordSpec kTableSpec{"struct ErrorTable", "struct ErrorTable with 2 elements",
                                      kTableFields};

// Reads one table entry. replace is a pair of strings, repeat is a string and a count, and the
// default branch reads index 4, "error".
json::Status read_entry(json::Reader& reader, ErrorEntry& e) {
    return reader.read_record(kEntrySpec, [&](json::Reader& r, std::size_t field) -> json::Status {
        switch (field) {
        case 0:
            return r.read_string(e.name);
        case 1:
            e.has_text = true;
            return r.read_string(e.text);
        case 2:
            e.has_replace = true;
            // The callback receives each element's index k, which picks the target field.
            return r.read_fixed_array(2, "a pair of strings",
                                      [&](json::Reader& rr, std::size_t k) -> json::Status {
                                          return rr.read_string(k == 0 ? e.from : e.to);
                                      });
        case 3:
            return r.read_fixed_array(
                2, "a string and a count", [&](json::Reader& rr, std::size_t k) -> json::Status {
                    return k == 0 ? rr.read_string(e.piece) : rr.read_u64(e.times);
                });
        default:
            return r.read_string(e.expected);
        }
    });
}

// The cases of the table; `problem` says why there are none.
std::vector<ErrorCase> read_error_table(std::string& problem) {
    // Checked first, so a wrong working folder gives a clear problem text instead of a JSON error
    // about empty input.
    if (!std::filesystem::is_regular_file(kErrorTable)) {
        problem = "not found (the test runs from the repository root)";
        return {};
    }
    const std::string content = read_text(kErrorTable);
    json::Reader reader(content);
    std::string minimal;
    std::vector<ErrorEntry> entries;
    json::Status status =
        reader.read_record(kTableSpec, [&](json::Reader& r, std::size_t field) -> json::Status {
            // Field 0 is the minimal text; the only other field, 1, is the list of cases.
            if (field == 0) return r.read_string(minimal);
            return r.read_sequence("a sequence", [&](json::Reader& rr) -> json::Status {
                ErrorEntry entry;
                // The first entry that fails stops the sequence, and its status propagates to the
                // table read.
                if (auto failed = read_entry(rr, entry)) return failed;
                entries.push_back(std::move(entry));
                return std::nullopt;
            });
        });
    // The end of the input is checked only once the record itself has been read without error.
    if (!status) status = reader.end();
    if (status) {
        // locate turns the bare status into a positioned error, whose message becomes the problem
        // text.
        problem = rozude::RozudeError(reader.locate(*status)).message();
        return {};
    }
    std::vector<ErrorCase> cases;
    for (const ErrorEntry& e : entries) {
        std::string text = e.has_text ? e.text : minimal;
        // The replacement is applied before the pieces are appended, so `from` must occur in the
        // base text or setup aborts.
        if (e.has_replace) text = replaced(text, e.from, e.to);
        for (std::uint64_t k = 0; k < e.times; ++k) text += e.piece;
        cases.push_back({e.name, text, e.expected});
    }
    return cases;
}

void test_error_table() {
    std::string problem;
    const std::vector<ErrorCase> cases = read_error_table(problem);
    if (!problem.empty()) std::fprintf(stderr, "%s: %s\n", kErrorTable, problem.c_str());
    // An empty table also fails, so a table that silently lost its cases cannot pass.
    CHECK(problem.empty() && !cases.empty());
    for (const ErrorCase& c : cases) {
        const std::string got = error_text(parse_reactor_config(c.text));
        // CHECK_TEXT shows only the two texts, so the case name is printed here.
        if (got != c.expected) std::fprintf(stderr, "case: %s\n", c.name.c_str());
        CHECK_TEXT(got, c.expected);
    }
}

void test_deep_unknown_value_loads() {
    Parts p;
    // 200000 nested arrays sit under the unknown key "deep", placed between coils and solver. The
    // configuration must still load.
    p.coils = R"("coils":[],"deep":)" + std::string(200000, '[') + std::string(200000, ']');
    CHECK(parse_reactor_config(join(p)).has_value());
}

// ---- file layer --------------------------------------------------------------------------------

// A new folder of this run's own under the system's temporary folder ($TMPDIR when set).
std::string make_temp_dir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "rozude-config-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, which is why the pattern's writable buffer is passed.
    // A failure stops the program.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

void test_file_layer() {
    const std::string dir = make_temp_dir();
    const std::string valid = join(Parts{});

    // The expected texts carry the platform's error strings and numbers for a missing file and for
    // a folder.
    CHECK_TEXT(error_text(load_reactor_config(dir + "/missing.json")),
               "IO error: No such file or directory (os error 2)");
    CHECK_TEXT(error_text(load_reactor_config(dir)), "IO error: Is a directory (os error 21)");
    // The length constructor keeps the embedded NUL. The literal alone would end at it.
    CHECK_TEXT(error_text(load_reactor_config(dir + std::string("/a\0b", 4))),
               "IO error: file name contained an unexpected NUL byte");

    const std::string ok = dir + "/ok.json";
    write_file(ok, valid);
    CHECK(load_reactor_config(ok).has_value());

    const std::string limit = dir + "/limit.json";
    std::string padded = valid;
    // Trailing spaces pad the file to exactly MAX_CONFIG_BYTES, which loads. One more byte is
    // refused, so the limit is inclusive.
    padded.resize(rozude::core::MAX_CONFIG_BYTES, ' ');
    write_file(limit, padded);
    CHECK(load_reactor_config(limit).has_value());
    write_file(limit, padded + " ");
    CHECK_TEXT(error_text(load_reactor_config(limit)),
               "Configuration error: configuration file exceeds 10485760 byte limit: " + limit);

    const std::string bad_utf8 = dir + "/latin1.json";
    // The name becomes a single byte that is not valid UTF-8.
    write_file(bad_utf8, replaced(valid, "\"t\"", "\"\xE9\""));
    CHECK_TEXT(error_text(load_reactor_config(bad_utf8)),
               "IO error: stream did not contain valid UTF-8");
    const std::string surrogate = dir + "/surrogate.json";
    // Another byte sequence that the loader rejects as UTF-8, with the same message.
    write_file(surrogate, replaced(valid, "\"t\"", "\"\xED\xA0\x80\""));
    CHECK_TEXT(error_text(load_reactor_config(surrogate)),
               "IO error: stream did not contain valid UTF-8");
    const std::string multibyte = dir + "/utf8.json";
    // Valid multi-byte characters load unchanged, byte for byte.
    write_file(multibyte, replaced(valid, "\"t\"", "\"\xF0\x9F\x94\xA5 \xE2\x82\xAC\""));
    auto loaded = load_reactor_config(multibyte);
    CHECK(loaded.has_value() && loaded->reactor_name == "\xF0\x9F\x94\xA5 \xE2\x82\xAC");

    // A device that never ends is cut at the size limit instead of being read without end.
    struct stat info {};
    // Run only where the device exists.
    if (::stat("/dev/zero", &info) == 0) {
        CHECK_TEXT(
            error_text(load_reactor_config("/dev/zero")),
            "Configuration error: configuration file exceeds 10485760 byte limit: /dev/zero");
    }
    // A named pipe without writer neither blocks the open nor the read: it reads as empty.
    const std::string fifo = dir + "/pipe";
    // Skipped where a pipe cannot be made. Empty input reports column 0.
    if (::mkfifo(fifo.c_str(), 0600) == 0) {
        CHECK_TEXT(error_text(load_reactor_config(fifo)),
                   "JSON error: EOF while parsing a value at line 1 column 0");
        ::unlink(fifo.c_str());
    }

    // Removes the folder and every file written here. The pipe was already unlinked.
    std::filesystem::remove_all(dir);
}

void test_examples_and_kernel() {
    // Both shipped examples must load with at least four coils each.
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
    // grid_shape is (nr, nz), while psi's shape is rows of Z by columns of R, so the numbers
    // appear in the opposite order.
    CHECK(kernel->grid_shape().first == 65 && kernel->grid_shape().second == 129);
    CHECK(kernel->get_psi().shape == (std::vector<std::size_t>{129, 65}));
    CHECK(kernel->get_r().shape == (std::vector<std::size_t>{65}));
    CHECK_TEXT(std::string(kernel->solver_method_name()), "sor");
    // The longer name is accepted and reported as plain "multigrid".
    CHECK(kernel->set_solver_method("PICARD_multigrid").has_value());
    CHECK_TEXT(std::string(kernel->solver_method_name()), "multigrid");
    // A leading space is refused, and the method stays multigrid.
    auto refused = kernel->set_solver_method(" sor");
    CHECK(!refused.has_value());
    if (!refused)
        CHECK_TEXT(refused.error().message(),
                   "Unknown solver method ' sor'. Use 'sor' or 'multigrid'.");
    CHECK_TEXT(std::string(kernel->solver_method_name()), "multigrid");
    // A name of any length is refused with a bounded quote of it.
    refused = kernel->set_solver_method(std::string(std::size_t{1} << 20, 'S'));
    CHECK(!refused.has_value());
    if (!refused)
        CHECK_TEXT(refused.error().message(), "Unknown solver method '" +
                                                  std::string(rozude::kQuotedTextBytes, 'S') +
                                                  "...'. Use 'sor' or 'multigrid'.");
}

void test_grid() {
    using rozude::build_grid;
    const auto g = build_grid(5, 3, 1.0, 3.0, -1.0, 1.0);
    // Five R nodes from 1 to 3 give a step of 0.5.
    CHECK(g.r == (std::vector<double>{1.0, 1.5, 2.0, 2.5, 3.0}));
    CHECK(g.dr == 0.5 && g.dz == 1.0);
    // Meshes are row-major, nz rows by nr columns. rr[5+3] is row 1, column 3, which is r[3] =
    // 2.5. zz[2*5+4] is in row 2, so it is z[2] = 1.0.
    CHECK(g.rr.size() == 15 && g.rr[5 + 3] == 2.5 && g.zz[2 * 5 + 4] == 1.0);
    // Axis values are j * step + min per index: the last may differ from max.
    const auto odd = build_grid(4, 1, 0.1, 0.7, 2.0, 5.0);
    // Index 3 times the step (0.6/3), plus 0.1, is the exact expression expected, whether or not
    // it equals 0.7.
    CHECK(odd.r[3] == 3.0 * ((0.7 - 0.1) / 3.0) + 0.1);
    // With one row, z holds Z_min only and dz is the whole span of 3.0.
    CHECK(odd.z == (std::vector<double>{2.0}) && odd.dz == 3.0 && odd.zz.size() == 4);
    const auto empty = build_grid(0, 5, 1.0, 2.0, 0.0, 1.0);
    // nr of 0 gives empty R data, with dr equal to the full span 1.0, while z keeps its 5 values.
    CHECK(empty.r.empty() && empty.rr.empty() && empty.dr == 1.0 && empty.z.size() == 5);
    // A size too large to allocate must throw bad_alloc.
    CHECK(rozude_test::throws_bad_alloc(
        [&] { (void)build_grid(UINT64_MAX / 2, 3, 0.0, 1.0, 0.0, 1.0); }));
}

// ---- memory ------------------------------------------------------------------------------------

// The configuration with `n` coils in their shortest form, 11 bytes each.
std::string with_coils(std::size_t n) {
    Parts p;
    p.coils = "\"coils\":[";
    // Each coil after the first is preceded by a comma.
    for (std::size_t i = 0; i < n; ++i) p.coils += i == 0 ? "[\"\",0,0,0]" : ",[\"\",0,0,0]";
    p.coils += "]";
    return join(p);
}

// What parsing `text` held on the heap at most, beyond what was held before (the text is the
// caller's).
std::size_t parse_peak(const std::string& text, rozude::Result<ReactorConfig>& result) {
    rozude_test::mark_heap();
    result = parse_reactor_config(text);
    const rozude_test::HeapCount& count = rozude_test::heap_count();
    return count.peak - count.marked;
}

// The coil records are set aside once, for exactly the coils the array holds, and charged first:
// a refusal names them before any is read. A string takes no more than its text.
void test_memory() {
    constexpr std::size_t kCoils = 100000;
    const std::string text = with_coils(kCoils);
    // Starts as an error; parse_peak overwrites it.
    rozude::Result<ReactorConfig> result = rozude::config_error("not read");
    const std::size_t peak = parse_peak(text, result);
    // Capacity equals the count, meaning the records were reserved once for exactly the coils
    // present.
    CHECK(result && result->coils.size() == kCoils && result->coils.capacity() == kCoils);
    // Sanitized builds allocate differently, so the heap bound is checked only in other builds.
    if constexpr (!rozude_test::kSanitized)
        CHECK(peak <= kCoils * sizeof(rozude::core::CoilConfig) + 64 * 1024);
    {
        const rozude::CallBudget call;
        // Leaves room for only half the records, so the up-front reservation is refused with the
        // coil count in its text.
        CHECK(rozude_test::leave_only(kCoils * sizeof(rozude::core::CoilConfig) / 2));
        CHECK_TEXT(rozude_test::refusal_text([&] { (void)parse_reactor_config(text); }),
                   "a configuration of 100000 coils cannot be held in memory");
    }
    // Values that cannot be coils are not counted: nothing is set aside for them.
    for (const std::string& value : {std::string("[]"), std::string("0"), std::string("[0,0]")}) {
        std::string values = "\"coils\":[" + value;
        for (std::size_t i = 1; i < kCoils; ++i) values += "," + value;
        Parts q;
        q.coils = values + "]";
        const std::size_t refused_peak = parse_peak(join(q), result);
        CHECK(!result);
        if constexpr (!rozude_test::kSanitized) CHECK(refused_peak <= 64 * 1024);
    }
    // Brackets and quotes inside names and skipped values are text: the records are counted
    // exactly.
    {
        Parts q;
        // The first name, the second coil's unknown "note" and the third name hold brackets,
        // braces and escaped quotes inside strings. Exactly 3 coils must be counted.
        q.coils = R"("coils":[["a]}\"[{\\",0,0,0], {"name":"]]","r":0,"z":0,"current":0,)"
                  R"("note":["}\"",{"x":"["}]}, ["\"",0,0,0]])";
        result = parse_reactor_config(join(q));
        CHECK(result && result->coils.size() == 3 && result->coils.capacity() == 3);
        if (result) CHECK(result->coils[0].name == "a]}\"[{\\");
    }
    // An array that breaks off is counted up to the fault, which the reading then reports.
    const std::string broken = text.substr(0, text.find("[\"\",0,0,0]", text.size() / 2) + 10);
    CHECK_TEXT(error_text(parse_reactor_config(broken)),
               "JSON error: EOF while parsing a list at line 1 column " +
                   std::to_string(broken.size()));

    // A name of a million bytes with escapes, which decode to fewer bytes than they are written
    // with: set aside at its written size at once, not doubled as it grows.
    std::string written;
    // Each unit is 11 bytes written and 10 decoded, so 1100000 written bytes become a 1000000-byte
    // name.
    for (int i = 0; i < 100000; ++i) written += "aaaaaaaaa\\n";
    Parts p;
    p.name = "\"reactor_name\":\"" + written + "\"";
    const std::size_t name_peak = parse_peak(join(p), result);
    // The capacity does not exceed the written size, as it would if the string grew by doubling.
    CHECK(result && result->reactor_name.size() == 1000000 &&
          result->reactor_name.capacity() <= written.size());
    if constexpr (!rozude_test::kSanitized) CHECK(name_peak <= written.size() + 64 * 1024);
}

// A string in a message is quoted by at most 256 bytes of its form, cut between whole characters
// and escapes; a shorter one whole.
void test_long_string_messages() {
    // Puts the value where R_max expects an f64. The error is placed just past the value, and 8 is
    // the length of `"R_max":`.
    const auto message = [](const std::string& value) {
        const std::string text = replaced(join(Parts{}), "\"R_max\":2", "\"R_max\":" + value);
        const std::size_t column = text.find("\"R_max\":") + 8 + value.size();
        return std::make_pair(error_text(parse_reactor_config(text)),
                              " expected f64 at line 1 column " + std::to_string(column));
    };
    // The quote, 254 x and the closing quote make 256 bytes of form, shown whole.
    const std::string x254(254, 'x');
    std::string accents, controls;
    for (int i = 0; i < 200; ++i) accents += "\xC3\xA9";
    for (int i = 0; i < 100; ++i) controls += "\\u0001";
    const struct {
        std::string value;
        std::string shown;
    } cases[] = {
        {"\"" + x254 + "\"", "\"" + x254 + "\""},  // 256 bytes: whole
        {"\"" + x254 + "x\"", "\"" + x254 + "x..."},
        {"\"" + accents + "\"", "\"" + accents.substr(0, 254) + "..."},  // never half a character
        {"\"" + controls + "\"", "\"" +
                                     [] {
                                         std::string units;
                                         for (int i = 0; i < 51; ++i) units += "\\u{1}";
                                         return units;
                                     }() +
                                     "..."},
    };
    for (const auto& c : cases) {
        const auto [got, tail] = message(c.value);
        CHECK_TEXT(got, "JSON error: invalid type: string " + c.shown + "," + tail);
    }
}

// ---- mutation run ------------------------------------------------------------------------------

struct SplitMix {
    std::uint64_t state;
    // Each call advances the state by a fixed increment, then mixes it with xor-shifts and
    // multiplies. The seed fixes the whole sequence.
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // below(0) returns 0 instead of dividing by zero.
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
};

// Every mutated text must end in a value or in one positioned error whose line and column lie
// inside the text; under the sanitizer build this also catches out-of-range reads.
void test_mutations() {
    // The seeds are the minimal object, the array form with profiles and sor_omega, and a text
    // using every string escape that lacks most members.
    std::vector<std::string> seeds = {
        join(Parts{}),
        R"(["arr", [3, 4], [1.0, 2.0, -1.0, 1.0], [2e6, 1e-6, {"mode":"m","p_prime":[1,2]}], [["c", 3, 0, 1e5]], [10, 0.001, 0.5, 1.9]])",
        R"({"reactor_name":"\ud83d\ude00\"\\\/\b\f\n\r\t","x":[{"y":[-1.5e-3,true,false,null]}],"grid_resolution":[1,1]})",
    };
    // Examples are added only when they could be read.
    for (const char* path : {"examples/iter_like.json", "examples/compact_high_field.json"}) {
        std::string text = read_text(path);
        if (!text.empty()) seeds.push_back(text);
    }
    // Structural characters, digits, letters of the literals, whitespace, a control byte and a
    // multi-byte character. The -1 in the size excludes the terminating NUL.
    static const char kTokens[] = "{}[],:\"\\0123456789-+.eEtrufalsn \n\x01\xC3\xA9";
    SplitMix rng{0x5EED};
    int errors_seen = 0;
    for (int iteration = 0; iteration < 6000; ++iteration) {
        std::string text = seeds[rng.below(seeds.size())];
        const int edits = 1 + static_cast<int>(rng.below(4));
        // Editing stops early once the text is empty.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t at = rng.below(text.size());
            // The edits are: flip one bit, truncate, insert one token, erase up to 8 bytes, copy
            // up to 15 bytes of the text back in, or insert up to 299 opening brackets or braces.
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
                // substr clamps the copied length at the end of the text.
                text.insert(at, text.substr(rng.below(text.size()), rng.below(16)));
                break;
            default:
                text.insert(at, std::string(rng.below(300), rng.below(2) ? '[' : '{'));
                break;
            }
        }
        auto result = parse_reactor_config(text);
        // A mutated text that still loads is acceptable.
        if (result) continue;
        ++errors_seen;
        // Every failure must be a JsonError, including failures of the configuration's records.
        const auto* json = std::get_if<rozude::JsonError>(&result.error().variant());
        CHECK(json != nullptr);
        if (json == nullptr) continue;
        // The line count is the number of newlines plus one.
        std::size_t lines = 1;
        for (char ch : text) lines += ch == '\n';
        CHECK(json->line >= 1 && json->line <= lines);
        // Column 0 is allowed, as empty input reports it.
        CHECK(json->column <= text.size());
        CHECK(!json->message.empty());
    }
    // More than 1000 of the 6000 texts must fail, so the error paths are actually exercised.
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
    test_memory();
    test_long_string_messages();
    test_mutations();
    // Its result is the process exit status.
    return rozude_test::finish("test_config");
}
