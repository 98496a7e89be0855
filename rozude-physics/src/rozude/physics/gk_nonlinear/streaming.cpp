// The streaming stencil's neighbours of one species: the four end planes copied out and connected
// once for each species, the inner blocks read in place.
#include "rozude/physics/gk_nonlinear/streaming.hpp"

#include <algorithm>

namespace rozude::physics::gk {

void ThetaSources::load(const Complex* f_s) {
    f_s_ = f_s;
    for (int k = 0; k < 2; ++k) {
        gather(d_.n_theta - 2 + k, minus_[k]);
        connect_plane(s_, plans_, s_.connection_phase_minus, minus_[k]);
        gather(k, plus_[k]);
        connect_plane(s_, plans_, s_.connection_phase_plus, plus_[k]);
    }
}

void ThetaSources::gather(std::size_t t, std::vector<Complex>& plane) const {
    plane.resize(d_.planes * d_.block);
    for (std::size_t ij = 0; ij < d_.planes; ++ij) {
        const Complex* from = f_s_ + d_.at(ij, t);
        std::copy(from, from + d_.block, plane.data() + ij * d_.block);
    }
}

}  // namespace rozude::physics::gk
