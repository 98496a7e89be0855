// Jacobi sweep of the Cartesian five-point Poisson operator: the initial relaxation of the
// equilibrium's flux outside profile mode.
#pragma once

#include <cstddef>
#include <vector>

namespace rozude::core {

// One Jacobi sweep of the Cartesian five-point Poisson operator with spacing h in both
// directions; returns the new flux (a plain copy without interior).
std::vector<double> jacobi_sweep(const std::vector<double>& psi, const std::vector<double>& rhs,
                                 std::size_t nz, std::size_t nr, double h);
// The same into `out` (resized to psi's size), for callers that alternate two buffers.
// jacobi_interior writes only the interior of `out`, whose border the caller keeps equal to
// psi's (a sweep never changes the border).
void jacobi_interior(std::vector<double>& out, const std::vector<double>& psi,
                     const std::vector<double>& rhs, std::size_t nz, std::size_t nr, double h);
void jacobi_sweep_into(std::vector<double>& out, const std::vector<double>& psi,
                       const std::vector<double>& rhs, std::size_t nz, std::size_t nr, double h);

// The Jacobi sweeps of one relaxation, prepared once: rhs h² of every node.
class JacobiSweeps {
public:
    JacobiSweeps(const std::vector<double>& rhs, std::size_t nz, std::size_t nr, double h);

    // `count` sweeps of psi, psi and `other` taking turns as jacobi_interior and a swap of the
    // two do it: the values of that loop, psi holding the last sweep's. Both cover nz x nr and
    // have the same border; arrays that do not are left as they are.
    void run(std::vector<double>& psi, std::vector<double>& other, std::size_t count) const;

private:
    std::vector<double> scaled_;  // rhs h², the same product in every sweep
    std::size_t nz_;
    std::size_t nr_;
};

}  // namespace rozude::core
