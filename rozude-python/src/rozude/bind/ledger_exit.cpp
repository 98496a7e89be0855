// The shutdown hook that leaves the memory group's shared ledger: a function object outside the
// module's namespace, registered with threading._register_atexit.
#include "rozude/bind/ledger_exit.hpp"

#include "rozude/base/group_ledger.hpp"
#include "rozude/base/memory.hpp"
#include "rozude/bind/python.hpp"
#include "rozude/bind/ref.hpp"

namespace rozude::py {
namespace {

PyObject* leave(PyObject* /*self*/, PyObject* /*unused*/) {
    // The leave may wait a little for a sibling's lock of the segment: other threads run meanwhile.
    PyThreadState* const state = PyEval_SaveThread();
    leave_group_ledgers();
    PyEval_RestoreThread(state);
    Py_RETURN_NONE;
}

PyMethodDef leave_definition = {
    .ml_name = "leave_group_ledgers",
    .ml_meth = leave,
    .ml_flags = METH_NOARGS,
    .ml_doc = nullptr,
};

}  // namespace

void leave_ledgers_at_shutdown() {
    if (!in_limited_memory_group()) return;
    Ref threading = Ref::steal(PyImport_ImportModule("threading"));
    Ref hook =
        threading ? Ref::steal(PyObject_GetAttrString(threading.get(), "_register_atexit")) : Ref();
    Ref function = hook ? Ref::steal(PyCFunction_New(&leave_definition, nullptr)) : Ref();
    Ref done = function ? Ref::steal(PyObject_CallOneArg(hook.get(), function.get())) : Ref();
    if (!done) PyErr_Clear();
}

}  // namespace rozude::py
