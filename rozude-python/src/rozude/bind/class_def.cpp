// Heap-type creation from class descriptions.
#include "rozude/bind/class_def.hpp"

#include <memory>
#include <string>

#include "rozude/bind/args.hpp"
#include "rozude/bind/error.hpp"
#include "rozude/bind/ref.hpp"

namespace rozude::py {

MethodRow method_row(const char* name, PyCFunction stub, int flags, std::string doc) {
    MethodRow row;
    // The text is moved into shared storage before def is filled, so ml_doc points into the shared
    // string and not into the parameter, which dies on return.
    row.doc = std::make_shared<const std::string>(std::move(doc));
    row.def = {name, stub, flags, row.doc->c_str()};
    return row;
}

// The description and the tables built from it. The type's descriptors point into the tables
// and the description until the process ends, so neither is ever freed.
struct TypeCell::Tables {
    // Keeping the rows keeps their shared doc strings alive, and the PyMethodDef copies in
    // `methods` point into them.
    ClassSpec spec;
    std::string doc;
    std::vector<PyMethodDef> methods;
    std::vector<PyGetSetDef> attributes;
};

namespace {

// Wraps the exception currently set into RuntimeError(text), keeping it as the cause.
void wrap_current_error(const std::string& text) {
    // The pending exception is taken first, then replaced by RuntimeError, and then that one is
    // taken to attach the cause. SetCause consumes the reference to cause, so the context gets a
    // new one. With nothing pending, a plain RuntimeError is left set.
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    if (cause == nullptr) return;
    PyObject* outer = PyErr_GetRaisedException();
    PyException_SetCause(outer, cause);  // steals cause
    PyException_SetContext(outer, Py_NewRef(cause));
    PyErr_SetRaisedException(outer);
}

std::unique_ptr<TypeCell::Tables> build_tables(ClassSpec spec) {
    auto tables = std::make_unique<TypeCell::Tables>();
    const char* docstring = spec.doc != nullptr ? spec.doc : "";
    // Only a class with a constructor gets the signature prefix. A class with neither a
    // constructor nor a docstring ends with an empty doc, which create_type_object leaves out.
    tables->doc = spec.constructor.slot != nullptr
                      ? text_signature_doc(spec.name, spec.constructor.parameters, docstring)
                      : docstring;
    for (const MethodRow& row : spec.methods) tables->methods.push_back(row.def);
    // The zeroed entry is the sentinel that ends each table; the same goes for the attributes
    // below.
    tables->methods.push_back({});
    tables->attributes = spec.attributes;
    tables->attributes.push_back({});
    // The spec is moved in last, after its rows and attributes have been copied out. Moving the
    // vector of rows keeps their shared strings, so the copied ml_doc pointers stay valid.
    tables->spec = std::move(spec);
    return tables;
}

PyTypeObject* create_type_object(const TypeCell::Tables& tables) {
    const ClassSpec& spec = tables.spec;
    std::vector<PyType_Slot> slots;
    if (!tables.doc.empty()) slots.push_back({Py_tp_doc, const_cast<char*>(tables.doc.c_str())});
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)});
    if (!spec.methods.empty())
        slots.push_back({Py_tp_methods, const_cast<PyMethodDef*>(tables.methods.data())});
    if (!spec.attributes.empty())
        slots.push_back({Py_tp_getset, const_cast<PyGetSetDef*>(tables.attributes.data())});
    if (spec.constructor.slot != nullptr)
        slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec.constructor.slot)});
    if (spec.repr != nullptr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(spec.repr)});
    if (spec.to_int != nullptr) slots.push_back({Py_nb_int, reinterpret_cast<void*>(spec.to_int)});
    slots.push_back({0, nullptr});

    // PyType_FromSpec takes the part before the last dot as __module__, so the class reports
    // module "builtins" and name spec.name.
    const std::string qualified = std::string("builtins.") + spec.name;
    unsigned int flags = Py_TPFLAGS_DEFAULT;
    // Without a constructor, calling the class from Python raises TypeError.
    if (spec.constructor.slot == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    PyType_Spec type_spec{.name = qualified.c_str(),
                          .basicsize = static_cast<int>(spec.basicsize),
                          .itemsize = 0,
                          .flags = flags,
                          .slots = slots.data()};
    // Returns nullptr with the error set when creation fails.
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
}

}  // namespace

// Works in two phases, type creation and then class attributes. If attribute filling fails, type_
// stays set and filled_ stays false, so a later call retries only the attributes.
PyTypeObject* TypeCell::get(ClassSpec (*describe)()) {
    if (type_ == nullptr) {
        // The tables are built once, even if creation below fails, so a retry does not call
        // describe again.
        if (tables_ == nullptr) tables_ = build_tables(describe()).release();
        PyTypeObject* type = create_type_object(*tables_);
        if (type == nullptr) {
            wrap_current_error(std::string("An error occurred while initializing class ") +
                               tables_->spec.name);
            return nullptr;
        }
        type_ = type;
    }
    if (filled_ || filling_) return type_;  // a class attribute asking for its own class

    const ClassSpec& spec = tables_->spec;
    filling_ = true;
    std::vector<Ref> values;
    // All values are made before any is set, so a failing make leaves no attribute from this pass
    // on the type.
    for (const ClassAttribute& attribute : spec.class_attributes) {
        Ref value = Ref::steal(attribute.make());
        if (!value) {
            filling_ = false;
            // The two wraps chain three errors: RuntimeError about the class, caused by
            // RuntimeError about `Name.attr`, caused by the original error.
            wrap_current_error(std::string("An error occurred while initializing `") + spec.name +
                               "." + attribute.name + "`");
            wrap_current_error(std::string("An error occurred while initializing class ") +
                               spec.name);
            return nullptr;
        }
        values.push_back(std::move(value));
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The values were pushed in spec order, so index i names the same attribute in both
        // vectors.
        if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(type_),
                                   spec.class_attributes[i].name, values[i].get()) < 0) {
            filling_ = false;
            wrap_current_error(std::string("An error occurred while initializing `") + spec.name +
                               ".__dict__`");
            wrap_current_error(std::string("An error occurred while initializing class ") +
                               spec.name);
            return nullptr;
        }
    }
    filling_ = false;
    filled_ = true;
    return type_;
}

PyTypeObject* type_or_panic(TypeCell& cell, ClassSpec (*describe)(), const char* name) {
    PyTypeObject* type = cell.get(describe);
    if (type != nullptr) return type;
    // The RuntimeError chain from get goes to the unraisable hook, which clears it. The panic then
    // becomes the only error set, for example "failed to create type object for `PyTomography`".
    PyErr_WriteUnraisable(nullptr);
    const std::string text = std::string("failed to create type object for `") + name + "`";
    PyErr_SetString(panic_exception_type(), text.c_str());
    return nullptr;
}

}  // namespace rozude::py
