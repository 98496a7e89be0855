// The module vorn_rozude_native: multi-phase initialisation with one execution step that sets
// __version__ and registers the 31 classes and 22 functions in the fixed order of __all__.
#include <array>
#include <iterator>
#include <string>
#include <string_view>

#include "bindings/registry.hpp"
#include "rozude/base/memory.hpp"
#include "rozude/bind/api.hpp"
#include "rozude/bind/error.hpp"
#include "rozude/bind/ledger_exit.hpp"
#include "rozude/bind/ref.hpp"

namespace rozude::py {
namespace {

// Registration order; with "__version__" first this is also the content of __all__.
constexpr std::array<std::string_view, 53> kOrder = {
    "PyRozudeKernel",
    "PyEquilibriumResult",
    "PyThermodynamicsResult",
    "PyNeuralTransport",
    "PyInverseSolver",
    "PyInverseResult",
    "PyPlantModel",
    "PyNativeFlightSim",
    "PySimulationReport",
    "PyStepMetrics",
    "PyFlightState",
    "shafranov_bv",
    "solve_coil_currents",
    "measure_magnetics",
    "multigrid_vcycle",
    "vorn_dense_activations",
    "vorn_marking_update",
    "vorn_sample_firing",
    "simulate_tearing_mode",
    "rutherford_island_growth",
    "PyParticle",
    "PyPopulationSummary",
    "py_seed_alpha_particles",
    "py_advance_boris",
    "py_get_heating_profile",
    "py_particle_population_summary",
    "PySnnPool",
    "PySnnController",
    "PyHallMHD",
    "PyFnoController",
    "PyMpcController",
    "PyTomography",
    "PyBreedingBlanket",
    "PyPlasma2D",
    "py_evaluate_design",
    "py_run_design_scan",
    "PyDriftWave",
    "PyTransportSolver",
    "PyFokkerPlanckSolver",
    "PySpiAblationSolver",
    "PyReducedMHD",
    "PyNonlinearGKSolver",
    "py_kuramoto_step",
    "py_kuramoto_run",
    "py_pilt_tick",
    "py_pilt_run",
    "py_solve_frc_equilibrium",
    "py_rotating_frc_bvp_acceptance_status",
    "solve_rotating_frc_equilibrium_native",
    "PyRmfConfig",
    "PyRmfController",
    "PyPacingMode",
    "PyRmfAotCertificate",
};

constexpr Api (*kBindingFiles[])() = {
    kernel_api,      analytic_api,    particles_api,  transport_api, inverse_api,
    diagnostics_api, ml_api,          turbulence_api, mhd_api,       gyrokinetics_api,
    petri_api,       phase_api,       frc_api,        design_api,    blanket_api,
    flight_api,      controllers_api, pellet_api,     rmf_api,
};

// The entries of every binding file in registration order, built once per process: the
// function objects of every module object point into these records.
const Expected<Api, std::string>& ordered_api() {
    static const Expected<Api, std::string> api = [] {
        Api all;
        for (Api (*exports)() : kBindingFiles) {
            Api entries = exports();
            all.insert(all.end(), std::make_move_iterator(entries.begin()),
                       std::make_move_iterator(entries.end()));
        }
        return in_order(kOrder, std::move(all));
    }();
    return api;
}

// The add step: append the name to __all__ (creating the list on first use), then set the
// attribute. The name is in __all__ before the attribute exists.
int add_to_module(PyObject* module, PyObject* name, PyObject* value) {
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        all = Ref::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
    }
    if (!PyList_Check(all.get())) {
        PyErr_SetString(PyExc_TypeError, "__all__ of the module is not a list");
        return -1;
    }
    if (PyList_Append(all.get(), name) < 0) {
        PyErr_Clear();
        PyErr_SetString(panic_exception_type(), "could not append __name__ to __all__");
        return -1;
    }
    return PyObject_SetAttr(module, name, value);
}

int add_class(PyObject* module, PyTypeObject* (*type_object)()) {
    PyTypeObject* type = type_object();
    if (type == nullptr) return -1;
    Ref name = Ref::steal(PyType_GetName(type));
    if (!name) return -1;
    return add_to_module(module, name.get(), reinterpret_cast<PyObject*>(type));
}

int add_function(PyObject* module, const PyMethodDef& def) {
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return -1;
    Ref function =
        Ref::steal(PyCFunction_NewEx(const_cast<PyMethodDef*>(&def), module, module_name.get()));
    if (!function) return -1;
    Ref name = Ref::steal(PyObject_GetAttrString(function.get(), "__name__"));
    if (!name) return -1;
    if (!PyUnicode_Check(name.get())) {
        PyErr_SetString(PyExc_TypeError, "function __name__ is not a str");
        return -1;
    }
    return add_to_module(module, name.get(), function.get());
}

// The set-up runs outside every call and never meets a refusal, even when the import is made by the
// caller's code inside a call of the module: a process in a crowded memory group imports the
// module, and its calls are refused instead.
int module_exec(PyObject* module) {
    const CountOnly setting_up;
    return guarded_outside_calls([module]() -> int {
        if (!PyModule_Check(module)) {
            PyErr_SetString(PyExc_TypeError, "module_exec expects a module object");
            return -1;
        }
        // The memory account settles a thread's part when the thread ends, through a key of its
        // own: without one, the module cannot be used safely, and the import fails.
        const std::string account = prepare_memory_account();
        if (!account.empty()) {
            PyErr_SetString(PyExc_ImportError, account.c_str());
            return -1;
        }
        leave_ledgers_at_shutdown();
        const Expected<Api, std::string>& api = ordered_api();
        if (!api) {
            PyErr_SetString(panic_exception_type(), api.error().c_str());
            return -1;
        }
        Ref version_name = Ref::steal(PyUnicode_FromString("__version__"));
        Ref version = Ref::steal(PyUnicode_FromString("4.0.0"));
        if (!version_name || !version) return -1;
        if (add_to_module(module, version_name.get(), version.get()) < 0) return -1;
        for (const ApiEntry& entry : *api) {
            const int status = entry.type != nullptr ? add_class(module, entry.type)
                                                     : add_function(module, entry.function.def);
            if (status < 0) return -1;
        }
        return 0;
    });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

PyModuleDef module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "vorn_rozude_native",
    .m_doc = "",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace
}  // namespace rozude::py

PyMODINIT_FUNC PyInit_vorn_rozude_native() {
    return PyModuleDef_Init(&rozude::py::module_definition);
}
