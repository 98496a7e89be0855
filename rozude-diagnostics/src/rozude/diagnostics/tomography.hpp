// Chord tomography: the geometry matrix of straight chords over a square pixel grid and the
// Tikhonov-regularised non-negative inversion of chord signals by accelerated projected gradient.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/interrupt.hpp"

namespace rozude::diagnostics {

// A straight chord in the R-Z plane from (r0, z0) to (r1, z1) [m].
struct Chord {
    double r0_m;
    double z0_m;
    double r1_m;
    double z1_m;
};

// One non-zero element of the geometry matrix: the length of a chord attributed to a pixel.
struct PixelWeight {
    std::size_t pixel;
    double length_m;
};

// "Tomography with res 64 and 50 chords does not fit in memory": the refusal of a grid, a
// geometry or the work of a reconstruction that cannot be held in memory.
std::string memory_message(std::uint64_t res, std::size_t chords);

class Tomography {
public:
    // Lays a res x res pixel grid over the ranges and samples every chord into it.
    // res below 2 is refused. The work vectors of a reconstruction and the geometry, which the
    // object keeps, are charged to the call (AllocationFailure with memory_message) before they
    // are made: room for the one, the other as it is formed.
    static Result<Tomography> create(std::span<const Chord> chords, double r_min, double r_max,
                                     double z_min, double z_max, std::uint64_t res,
                                     double lambda_reg);

    // The non-negative image (res * res values, pixel ir + res * iz) after 1000 iterations. The
    // work of the call is charged before it starts (AllocationFailure with memory_message).
    // `stop` is polled before each iteration (Interrupted).
    Result<std::vector<double>> reconstruct(std::span<const double> signals,
                                            Interrupt& stop = Interrupt::never()) const;

    std::uint64_t res() const { return res_; }
    double lambda_reg() const { return lambda_reg_; }
    std::size_t chord_count() const { return rows_.size(); }
    std::size_t pixel_count() const { return pixel_count_; }

    // Row j of the geometry matrix as its non-zero elements in ascending pixel order.
    std::span<const PixelWeight> geometry_row(std::size_t chord) const { return rows_[chord]; }

private:
    Tomography() = default;

    // The pixels that chords cross, as the reconstruction's fast path visits them ("slots"); every
    // other pixel stays 0 in every iteration. Slots are grouped by the number of chords through
    // their pixel, so that four neighbouring slots share one trip count of their Aᵀz sums; within
    // a group they lie in ascending pixel order, and each group is padded to whole groups of four
    // with slots that no chord crosses.
    struct Slots {
        // A group: slots begin .. end - 1, whose pixels `degree` chords cross. Chord k (in
        // ascending chord order) of slot s is entry first_entry + k (end - begin) + (s - begin).
        struct Group {
            std::size_t degree;
            std::size_t begin;
            std::size_t end;
            std::size_t first_entry;
        };
        std::vector<std::size_t> pixel;  // pixel of each slot; pixel_count_ for a padding slot
        std::vector<Group> groups;
        std::vector<std::size_t> chord;  // the entries of the groups; padding: chord 0, length 0
        std::vector<double> length_m;
        // The rows of A with each pixel replaced by its slot, still in ascending pixel order.
        std::vector<std::vector<PixelWeight>> rows;
    };

    // Sum of the squares of every element of A, chord by chord in pixel order.
    double squared_norm() const;
    bool geometry_is_finite() const;
    void build_slots();

    std::uint64_t res_ = 0;
    double lambda_reg_ = 0.0;
    std::size_t pixel_count_ = 0;
    // The geometry matrix A (chords x pixels) by rows; a chord touches at most 100 pixels.
    std::vector<std::vector<PixelWeight>> rows_;
    Slots slots_;
};

}  // namespace rozude::diagnostics
