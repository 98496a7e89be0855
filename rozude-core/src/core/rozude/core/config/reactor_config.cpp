// Reading of the reactor configuration file: bounded read, UTF-8 check, and the JSON forms of
// the configuration records (each record as an object or as an array of its fields).
#include "rozude/core/config/reactor_config.hpp"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include "rozude/base/file.hpp"
#include "rozude/base/memory.hpp"
#include "rozude/base/text.hpp"
#include "rozude/core/config/json_reader.hpp"

namespace rozude::core {

namespace {

using json::FieldSpec;
using json::Reader;
using json::RecordSpec;
using json::Status;

// ---- records -----------------------------------------------------------------------------------

constexpr FieldSpec kPedestalFields[] = {
    {"ped_top", false}, {"ped_width", false}, {"ped_height", false}, {"core_alpha", false}};
constexpr RecordSpec kPedestalSpec{"struct PedestalParams", "struct PedestalParams with 4 elements",
                                   kPedestalFields};

constexpr FieldSpec kProfileFields[] = {{"mode", true}, {"p_prime", false}, {"ff_prime", false}};
constexpr RecordSpec kProfileSpec{"struct ProfileConfig", "struct ProfileConfig with 3 elements",
                                  kProfileFields};

constexpr FieldSpec kPhysicsFields[] = {
    {"plasma_current_target", true}, {"vacuum_permeability", true}, {"profiles", false}};
constexpr RecordSpec kPhysicsSpec{"struct PhysicsParams", "struct PhysicsParams with 3 elements",
                                  kPhysicsFields};

constexpr FieldSpec kDimensionFields[] = {
    {"R_min", true}, {"R_max", true}, {"Z_min", true}, {"Z_max", true}};
constexpr RecordSpec kDimensionSpec{"struct GridDimensions",
                                    "struct GridDimensions with 4 elements", kDimensionFields};

// The coil name has a default although it comes first: in the array form it must be written
// whenever any other field is.
constexpr FieldSpec kCoilFields[] = {{"name", false}, {"r", true}, {"z", true}, {"current", true}};
constexpr RecordSpec kCoilSpec{"struct CoilConfig", "struct CoilConfig with 4 elements",
                               kCoilFields};

constexpr FieldSpec kSolverFields[] = {{"max_iterations", true},
                                       {"convergence_threshold", true},
                                       {"relaxation_factor", true},
                                       {"sor_omega", false}};
constexpr RecordSpec kSolverSpec{"struct SolverConfig", "struct SolverConfig with 4 elements",
                                 kSolverFields};

constexpr FieldSpec kReactorFields[] = {{"reactor_name", true}, {"grid_resolution", true},
                                        {"dimensions", true},   {"physics", true},
                                        {"coils", true},        {"solver", true}};
constexpr RecordSpec kReactorSpec{"struct ReactorConfig", "struct ReactorConfig with 6 elements",
                                  kReactorFields};

// A coil in its shortest form: the name must be written in the array form.
constexpr std::string_view kShortestCoil = R"(["",0,0,0])";

constexpr std::string_view kGridResolutionExpectation = "an array of length 2";
constexpr std::string_view kCoilsExpectation = "a sequence";

Status read_pedestal(Reader& reader, PedestalParams& out) {
    return reader.read_record(kPedestalSpec, [&](Reader& r, std::size_t field) -> Status {
        switch (field) {
        case 0:
            return r.read_f64(out.ped_top);
        case 1:
            return r.read_f64(out.ped_width);
        case 2:
            return r.read_f64(out.ped_height);
        default:
            return r.read_f64(out.core_alpha);
        }
    });
}

// A profile description, or JSON null for none.
Status read_profiles(Reader& reader, std::optional<ProfileConfig>& out) {
    ProfileConfig profile;
    bool present = false;
    Status status = reader.read_optional_record(present, kProfileSpec,
                                                [&](Reader& r, std::size_t field) -> Status {
                                                    switch (field) {
                                                    case 0:
                                                        return r.read_string(profile.mode);
                                                    case 1:
                                                        return read_pedestal(r, profile.p_prime);
                                                    default:
                                                        return read_pedestal(r, profile.ff_prime);
                                                    }
                                                });
    if (status) return status;
    if (present) {
        out = std::move(profile);
    } else {
        out.reset();
    }
    return std::nullopt;
}

Status read_physics(Reader& reader, PhysicsParams& out) {
    return reader.read_record(kPhysicsSpec, [&](Reader& r, std::size_t field) -> Status {
        switch (field) {
        case 0:
            return r.read_f64(out.plasma_current_target);
        case 1:
            return r.read_f64(out.vacuum_permeability);
        default:
            return read_profiles(r, out.profiles);
        }
    });
}

Status read_dimensions(Reader& reader, GridDimensions& out) {
    return reader.read_record(kDimensionSpec, [&](Reader& r, std::size_t field) -> Status {
        switch (field) {
        case 0:
            return r.read_f64(out.R_min);
        case 1:
            return r.read_f64(out.R_max);
        case 2:
            return r.read_f64(out.Z_min);
        default:
            return r.read_f64(out.Z_max);
        }
    });
}

Status read_coil(Reader& reader, CoilConfig& out) {
    return reader.read_record(kCoilSpec, [&](Reader& r, std::size_t field) -> Status {
        switch (field) {
        case 0:
            return r.read_string(out.name);
        case 1:
            return r.read_f64(out.r);
        case 2:
            return r.read_f64(out.z);
        default:
            return r.read_f64(out.current);
        }
    });
}

Status read_solver(Reader& reader, SolverConfig& out) {
    return reader.read_record(kSolverSpec, [&](Reader& r, std::size_t field) -> Status {
        switch (field) {
        case 0:
            return r.read_u64(out.max_iterations);
        case 1:
            return r.read_f64(out.convergence_threshold);
        case 2:
            return r.read_f64(out.relaxation_factor);
        default:
            return r.read_f64(out.sor_omega);
        }
    });
}

Status read_reactor(Reader& reader, ReactorConfig& out) {
    return reader.read_record(kReactorSpec, [&](Reader& r, std::size_t field) -> Status {
        switch (field) {
        case 0:
            return r.read_string(out.reactor_name);
        case 1:
            return r.read_fixed_array(2, kGridResolutionExpectation,
                                      [&](Reader& rr, std::size_t k) -> Status {
                                          return rr.read_u64(out.grid_resolution[k]);
                                      });
        case 2:
            return read_dimensions(r, out.dimensions);
        case 3:
            return read_physics(r, out.physics);
        case 4: {
            // The records are set aside at once for every coil the array can hold: as push_back
            // grows them they would take up to three times as much at a time.
            out.coils.clear();
            const std::size_t count = r.count_records(kShortestCoil.size());
            reserve_or_refuse(out.coils, count, [&] {
                return "a configuration of " + std::to_string(count) +
                       " coils cannot be held in memory";
            });
            return r.read_sequence(kCoilsExpectation, [&](Reader& rr) -> Status {
                CoilConfig coil;
                if (auto e = read_coil(rr, coil)) return e;
                out.coils.push_back(std::move(coil));
                return std::nullopt;
            });
        }
        default:
            return read_solver(r, out.solver);
        }
    });
}

// ---- file --------------------------------------------------------------------------------------

Unexpected<RozudeError> os_error(int code) { return {RozudeError(IoError{code, {}})}; }

constexpr std::string_view kWhat = "configuration file";

// How long one wait for data on a pipe lasts before the caller is asked whether to stop.
constexpr int kWaitSliceMs = 50;

// The text's room, charged to the call while the text is held.
void charge_text(ScopedCharge& charge, std::size_t room) {
    charge = ScopedCharge(room, [&] {
        return "a configuration file of " + std::to_string(room) +
               " bytes cannot be held in memory";
    });
}

// Reads at most MAX_CONFIG_BYTES + 1 bytes, so that a file that grew after its metadata was
// read, a device or a pipe can neither exhaust memory nor be read without end. A pipe whose
// writer sends nothing is waited on in slices, asking `stop` between them. `charge` holds the
// text's room until the caller lets it go.
Result<std::string> read_bounded(std::string_view path, Interrupt& stop, ScopedCharge& charge) {
    // The descriptor stays non-blocking: a read reports end of file once no writer is left, and
    // EAGAIN while a writer is there but has sent nothing, which the loop waits out with poll.
    auto opened = open_capped(path, MAX_CONFIG_BYTES, kWhat);
    if (!opened) return opened.failure();
    const FileDescriptor fd = std::move(opened->fd);

    std::string content;
    const auto expected = static_cast<std::size_t>(opened->size_before_open);
    charge_text(charge, expected < 4096 ? 4096 : expected + 1);
    content.resize(expected < 4096 ? 4096 : expected + 1);
    std::size_t filled = 0;
    for (;;) {
        if (filled == content.size()) {
            if (filled > MAX_CONFIG_BYTES) break;
            const std::size_t grown =
                std::min<std::size_t>(content.size() * 2, MAX_CONFIG_BYTES + 1);
            charge_text(charge, grown);
            content.resize(grown);
        }
        const ::ssize_t got = ::read(fd.get(), content.data() + filled, content.size() - filled);
        if (got < 0) {
            if (errno == EINTR) {
                if (stop.ask()) return interrupted();
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) return os_error(errno);
            pollfd ready{fd.get(), POLLIN, 0};
            if (::poll(&ready, 1, kWaitSliceMs) < 0 && errno != EINTR) return os_error(errno);
            if (stop.ask()) return interrupted();
            continue;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > MAX_CONFIG_BYTES) return size_limit_error(kWhat, MAX_CONFIG_BYTES, path);
    content.resize(filled);
    return content;
}

}  // namespace

Result<ReactorConfig> parse_reactor_config(std::string_view text) {
    Reader reader(text);
    ReactorConfig config;
    Status status = read_reactor(reader, config);
    if (!status) status = reader.end();
    if (status) return unexpected(RozudeError(reader.locate(*status)));
    return config;
}

Result<ReactorConfig> load_reactor_config(std::string_view path, Interrupt& stop) {
    ScopedCharge text_charge;
    Result<std::string> content = read_bounded(path, stop, text_charge);
    if (!content) return content.failure();
    if (!is_valid_utf8(*content))
        return unexpected(RozudeError(IoError{0, "stream did not contain valid UTF-8"}));
    return parse_reactor_config(*content);
}

}  // namespace rozude::core
