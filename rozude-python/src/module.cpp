// The module vorn_rozude_native: multi-phase initialisation with one execution step that sets
// __version__ and registers the 31 classes and 22 functions in the fixed order of __all__.
#include <variant>

#include "rozude/bind/error.hpp"
#include "rozude/bind/ref.hpp"
#include "rozude/bindings/registry.hpp"

namespace rozude::bindings {
namespace {

using ClassGetter = PyTypeObject* (*)();
using FunctionGetter = const PyMethodDef& (*)();
using Registration = std::variant<ClassGetter, FunctionGetter>;

// Registration order; with "__version__" first this is also the content of __all__.
const Registration kApi[] = {
    PyRozudeKernel_type_object,
    PyEquilibriumResult_type_object,
    PyThermodynamicsResult_type_object,
    PyNeuralTransport_type_object,
    PyInverseSolver_type_object,
    PyInverseResult_type_object,
    PyPlantModel_type_object,
    PyNativeFlightSim_type_object,
    PySimulationReport_type_object,
    PyStepMetrics_type_object,
    PyFlightState_type_object,
    shafranov_bv_def,
    solve_coil_currents_def,
    measure_magnetics_def,
    multigrid_vcycle_def,
    vorn_dense_activations_def,
    vorn_marking_update_def,
    vorn_sample_firing_def,
    simulate_tearing_mode_def,
    rutherford_island_growth_def,
    PyParticle_type_object,
    PyPopulationSummary_type_object,
    py_seed_alpha_particles_def,
    py_advance_boris_def,
    py_get_heating_profile_def,
    py_particle_population_summary_def,
    PySnnPool_type_object,
    PySnnController_type_object,
    PyHallMHD_type_object,
    PyFnoController_type_object,
    PyMpcController_type_object,
    PyTomography_type_object,
    PyBreedingBlanket_type_object,
    PyPlasma2D_type_object,
    py_evaluate_design_def,
    py_run_design_scan_def,
    PyDriftWave_type_object,
    PyTransportSolver_type_object,
    PyFokkerPlanckSolver_type_object,
    PySpiAblationSolver_type_object,
    PyReducedMHD_type_object,
    PyNonlinearGKSolver_type_object,
    py_kuramoto_step_def,
    py_kuramoto_run_def,
    py_pilt_tick_def,
    py_pilt_run_def,
    py_solve_frc_equilibrium_def,
    py_rotating_frc_bvp_acceptance_status_def,
    solve_rotating_frc_equilibrium_native_def,
    PyRmfConfig_type_object,
    PyRmfController_type_object,
    PyPacingMode_type_object,
    PyRmfAotCertificate_type_object,
};

// The add step: append the name to __all__ (creating the list on first use), then set the
// attribute. The name is in __all__ before the attribute exists.
int add_to_module(PyObject* module, PyObject* name, PyObject* value) {
    py::Ref all = py::Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        all = py::Ref::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
    }
    if (!PyList_Check(all.get())) {
        PyErr_SetString(PyExc_TypeError, "__all__ of the module is not a list");
        return -1;
    }
    if (PyList_Append(all.get(), name) < 0) {
        PyErr_Clear();
        PyErr_SetString(py::panic_exception_type(), "could not append __name__ to __all__");
        return -1;
    }
    return PyObject_SetAttr(module, name, value);
}

int add_class(PyObject* module, ClassGetter getter) {
    PyTypeObject* type = getter();
    if (type == nullptr) return -1;
    py::Ref name = py::Ref::steal(PyType_GetName(type));
    if (!name) return -1;
    return add_to_module(module, name.get(), reinterpret_cast<PyObject*>(type));
}

int add_function(PyObject* module, FunctionGetter getter) {
    py::Ref module_name = py::Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return -1;
    py::Ref function = py::Ref::steal(
        PyCFunction_NewEx(const_cast<PyMethodDef*>(&getter()), module, module_name.get()));
    if (!function) return -1;
    py::Ref name = py::Ref::steal(PyObject_GetAttrString(function.get(), "__name__"));
    if (!name) return -1;
    if (!PyUnicode_Check(name.get())) {
        PyErr_SetString(PyExc_TypeError, "function __name__ is not a str");
        return -1;
    }
    return add_to_module(module, name.get(), function.get());
}

int module_exec(PyObject* module) {
    try {
        if (!PyModule_Check(module)) {
            PyErr_SetString(PyExc_TypeError, "module_exec expects a module object");
            return -1;
        }
        py::Ref version_name = py::Ref::steal(PyUnicode_FromString("__version__"));
        py::Ref version = py::Ref::steal(PyUnicode_FromString("4.0.0"));
        if (!version_name || !version) return -1;
        if (add_to_module(module, version_name.get(), version.get()) < 0) return -1;
        for (const Registration& entry : kApi) {
            const int status = std::holds_alternative<ClassGetter>(entry)
                                   ? add_class(module, std::get<ClassGetter>(entry))
                                   : add_function(module, std::get<FunctionGetter>(entry));
            if (status < 0) return -1;
        }
        return 0;
    } catch (...) {
        py::raise_current_exception();
        return -1;
    }
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "vorn_rozude_native",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace rozude::bindings

PyMODINIT_FUNC PyInit_vorn_rozude_native() {
    return PyModuleDef_Init(&rozude::bindings::module_definition);
}
