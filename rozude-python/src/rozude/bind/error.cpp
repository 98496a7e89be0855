// Raising errors, the panic exception, argument notes.
#include "rozude/bind/error.hpp"

#include <exception>
#include <new>
#include <string>

#include "rozude/base/error.hpp"
#include "rozude/bind/ref.hpp"

namespace rozude::py {

namespace {
// The text of an allocation that the system refused where no check foresaw it.
constexpr const char* kSystemRefusedMemory = "the system refused the memory this call asked for";

PyObject* exception_class(ExcKind kind) {
    switch (kind) {
    case ExcKind::Value:
        return PyExc_ValueError;
    case ExcKind::Runtime:
        return PyExc_RuntimeError;
    case ExcKind::OS:
        return PyExc_OSError;
    case ExcKind::Type:
        return PyExc_TypeError;
    case ExcKind::None:
        break;
    }
    return PyExc_RuntimeError;
}

void raise_panic(const char* message) {
    PyObject* type = panic_exception_type();
    if (type != nullptr) PyErr_SetString(type, message);
}
}  // namespace

PyObject* raise(ExcKind kind, std::string_view text) {
    // One argument only: an OSError built this way has errno and strerror None.
    Ref message =
        Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!message) return nullptr;
    PyErr_SetObject(exception_class(kind), message.get());
    return nullptr;
}

PyObject* raise_error(ExceptionClass raises, const RozudeError& error) {
    if (error.is<Interrupted>()) {
        // A kernel stops only when the check said so, which left the handler's exception set.
        if (PyErr_Occurred() == nullptr) PyErr_SetNone(PyExc_KeyboardInterrupt);
        return nullptr;
    }
    return raise(error.is<ArgumentRefused>() ? raises.refused : raises.other, error.message());
}

bool python_signals_pending(void*) { return PyErr_CheckSignals() != 0; }

PyObject* panic_exception_type() {
    static PyObject* type = nullptr;  // kept for the life of the process
    if (type == nullptr) {
        type = PyErr_NewExceptionWithDoc(
            "vorn_rozude_native.PanicException",
            "A native fault inside vorn_rozude_native: an internal invariant failed.\n\n"
            "Derives from BaseException so that `except Exception` does not swallow it.",
            PyExc_BaseException, nullptr);
    }
    return type;
}

void raise_current_exception() noexcept {
    try {
        throw;
    } catch (const AllocationFailure& refused) {
        PyErr_SetString(PyExc_MemoryError, refused.what());
    } catch (const std::bad_alloc&) {
        // The account's refusal at an allocation (operator new throws, the malloc family returns
        // nothing and Eigen throws), or the system's.
        const std::uint64_t refused = refused_bytes();
        if (refused == 0) {
            PyErr_SetString(PyExc_MemoryError, kSystemRefusedMemory);
            return;
        }
        raise_refused_allocation(refused);
    } catch (const std::exception& fault) {
        raise_panic(fault.what());
    } catch (...) {
        raise_panic("native fault without a message");
    }
}

void raise_refused_allocation(std::uint64_t bytes) noexcept {
    try {
        const CountOnly counted;  // the text of a refusal is made whatever room is left
        const char* entry = current_entry();
        std::string text = entry != nullptr ? std::string(entry) + ": " : std::string();
        text += "an allocation of " + std::to_string(bytes) + " bytes cannot be held in memory";
        PyErr_SetString(PyExc_MemoryError, text.c_str());
    } catch (...) {
        PyErr_SetString(PyExc_MemoryError, kSystemRefusedMemory);
    }
}

void name_bare_memory_error() noexcept {
    const CountOnly reporting;  // a report is made when memory is short
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    if (!exc) return;
    // Raised by the caller's Python code (an element's __float__, a signal handler), it has passed
    // through a Python frame and carries a traceback: its text is the caller's, even when empty.
    if (PyErr_GivenExceptionMatches(exc.get(), PyExc_MemoryError) &&
        !Ref::steal(PyException_GetTraceback(exc.get()))) {
        Ref args = Ref::steal(PyObject_GetAttrString(exc.get(), "args"));
        PyErr_Clear();
        if (args && PyTuple_Check(args.get()) && PyTuple_GET_SIZE(args.get()) == 0) {
            PyErr_SetString(PyExc_MemoryError, kSystemRefusedMemory);
            return;
        }
    }
    PyErr_SetRaisedException(exc.release());
}

void add_argument_note(const char* name) {
    PyObject* exc = PyErr_GetRaisedException();
    if (exc == nullptr) return;
    Ref note = Ref::steal(PyUnicode_FromFormat("while processing '%s'", name));
    if (note) {
        Ref result = Ref::steal(PyObject_CallMethod(exc, "add_note", "O", note.get()));
        if (!result) {
            // A note that cannot be added must not hide the original error.
            PyErr_Clear();
        }
    } else {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(exc);
}

void raise_not_instance(PyObject* obj, const char* expected) {
    if (obj == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
        return;
    }
    Ref qualname = Ref::steal(PyType_GetQualName(Py_TYPE(obj)));
    if (!qualname) return;
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", qualname.get(),
                 expected);
}

void report_unraisable(PyObject* context) { PyErr_WriteUnraisable(context); }

}  // namespace rozude::py
