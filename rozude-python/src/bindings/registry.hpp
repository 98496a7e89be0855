// What each binding file exports: its classes and module functions, in any order. module.cpp
// puts them into the fixed order of __all__.
#pragma once

#include "rozude/bind/api.hpp"

namespace rozude::py {

Api kernel_api();        // core/kernel.cpp
Api analytic_api();      // core/analytic.cpp
Api particles_api();     // core/particles.cpp
Api transport_api();     // core/transport.cpp
Api inverse_api();       // core/inverse.cpp
Api diagnostics_api();   // diagnostics/diagnostics.cpp
Api ml_api();            // ml/ml.cpp
Api turbulence_api();    // physics/turbulence.cpp
Api mhd_api();           // physics/mhd.cpp
Api gyrokinetics_api();  // physics/gyrokinetics.cpp
Api petri_api();         // neural/petri.cpp
Api phase_api();         // phase/phase.cpp
Api frc_api();           // frc/frc.cpp
Api design_api();        // design/design.cpp
Api blanket_api();       // nuclear/blanket.cpp
Api flight_api();        // control/flight.cpp
Api controllers_api();   // control/controllers.cpp
Api pellet_api();        // control/pellet.cpp
Api rmf_api();           // rmf/rmf.cpp

}  // namespace rozude::py
