// Native faults in bodies: a C++ exception thrown inside a method, constructor, accessor or
// special method reaches Python as the panic exception (a direct BaseException subclass),
// allocation failure as MemoryError, and the object's borrow is free again for the next call.
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "check.hpp"
#include "rozude/bind/entry.hpp"

namespace probe {
struct Counter {
    std::int64_t calls = 0;
};

std::int64_t fault(Counter& self) {
    ++self.calls;
    throw std::runtime_error("index 7 outside an array of 3");
}
std::int64_t exhaust(Counter&) { throw std::bad_alloc(); }
std::int64_t count(const Counter& self) { return self.calls; }
double faulty_attribute(const Counter&) { throw std::logic_error("attribute fault"); }
std::int64_t faulty_int(const Counter&) { throw std::out_of_range("int fault"); }
Counter faulty_constructor(std::optional<double>) { throw std::runtime_error("constructor fault"); }
}  // namespace probe

namespace rozude::py {
template <>
struct Class<probe::Counter> {
    static constexpr FixedString name = "Counter";
    static ClassSpec describe();
};

ClassSpec Class<probe::Counter>::describe() {
    using T = probe::Counter;
    ClassSpec spec = class_spec<T>("");
    spec.constructor = constructor<T, probe::faulty_constructor, "x=...">();
    spec.methods = {
        method<T, "fault", probe::fault>(""),
        method<T, "exhaust", probe::exhaust>(""),
        method<T, "count", probe::count>(""),
    };
    spec.attributes = {readonly<T, "broken", probe::faulty_attribute>()};
    spec.to_int = to_int<T, probe::faulty_int>();
    return spec;
}
}  // namespace rozude::py

namespace {

using rozude::py::Ref;

std::string current_message() {
    PyObject* exc = PyErr_GetRaisedException();
    Ref text = Ref::steal(PyObject_Str(exc));
    Py_XDECREF(exc);
    return text ? PyUnicode_AsUTF8(text.get()) : "";
}

bool raised_panic() {
    PyObject* panic = rozude::py::panic_exception_type();
    return PyErr_ExceptionMatches(panic) && !PyErr_ExceptionMatches(PyExc_Exception);
}

}  // namespace

int main() {
    Py_Initialize();
    PyTypeObject* type = rozude::py::registration_type<probe::Counter>();
    CHECK(type != nullptr);
    PyObject* panic = rozude::py::panic_exception_type();
    CHECK(PyObject_IsSubclass(panic, PyExc_BaseException) == 1);
    CHECK(reinterpret_cast<PyTypeObject*>(panic)->tp_base ==
          reinterpret_cast<PyTypeObject*>(PyExc_BaseException));

    Ref obj = Ref::steal(rozude::py::allocate_instance(type, probe::Counter{}));
    CHECK(static_cast<bool>(obj));

    // A method body that throws: panic exception with the fault's text, borrow released.
    Ref result = Ref::steal(PyObject_CallMethod(obj.get(), "fault", nullptr));
    CHECK(!result && raised_panic());
    CHECK_TEXT(current_message(), "index 7 outside an array of 3");
    CHECK(rozude::py::as_instance<probe::Counter>(obj.get())->borrow.value() == 0);

    // The same object accepts the next call and kept the state the body changed.
    result = Ref::steal(PyObject_CallMethod(obj.get(), "count", nullptr));
    CHECK(result && PyLong_AsLongLong(result.get()) == 1);

    // Allocation failure inside a body is MemoryError, not an abort.
    result = Ref::steal(PyObject_CallMethod(obj.get(), "exhaust", nullptr));
    CHECK(!result && PyErr_ExceptionMatches(PyExc_MemoryError));
    PyErr_Clear();
    CHECK(rozude::py::as_instance<probe::Counter>(obj.get())->borrow.value() == 0);

    // Accessors and constructors run in the same frame.
    result = Ref::steal(PyObject_GetAttrString(obj.get(), "broken"));
    CHECK(!result && raised_panic());
    CHECK_TEXT(current_message(), "attribute fault");
    CHECK(rozude::py::as_instance<probe::Counter>(obj.get())->borrow.value() == 0);
    result = Ref::steal(PyNumber_Long(obj.get()));
    CHECK(!result && raised_panic());
    CHECK_TEXT(current_message(), "int fault");
    CHECK(rozude::py::as_instance<probe::Counter>(obj.get())->borrow.value() == 0);
    result = Ref::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(type)));
    CHECK(!result && raised_panic());
    CHECK_TEXT(current_message(), "constructor fault");

    obj = Ref();
    const int status = rozude_test::finish("test_frame_panic");
    Py_FinalizeEx();
    return status;
}
