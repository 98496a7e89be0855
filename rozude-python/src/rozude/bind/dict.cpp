// The template of dicts with fixed keys.
#include "rozude/bind/dict.hpp"

#include <vector>

namespace rozude::py {

// Keys and dict are built in locals owned by Ref, so any failure drops everything made so far and
// leaves `names` and `dict` untouched.
bool build_dict_template(std::span<const DictKey> keys, std::span<PyObject*> names,
                         PyObject*& dict) {
    std::vector<Ref> made(keys.size());
    Ref filled = Ref::steal(PyDict_New());
    if (!filled) return false;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        made[i] = Ref::steal(PyUnicode_InternFromString(keys[i].name));
        if (!made[i]) return false;
        Ref value = Ref::steal(keys[i].fixed != nullptr ? PyUnicode_FromString(keys[i].fixed)
                                                        : Py_NewRef(Py_None));
        if (!value || PyDict_SetItem(filled.get(), made[i].get(), value.get()) < 0) return false;
    }
    // Ownership passes out only after every key and value is in place.
    for (std::size_t i = 0; i < keys.size(); ++i) names[i] = made[i].release();
    dict = filled.release();
    return true;
}

std::uint64_t dict_copy_bytes(PyObject* dict) {
    const std::uint64_t object = sizeof(PyDictObject);
    // __sizeof__ counts the dict object plus its table, so subtracting sizeof(PyDictObject) leaves
    // the table alone.
    Ref size = Ref::steal(PyObject_CallMethod(dict, "__sizeof__", nullptr));
    const long long total = size ? PyLong_AsLongLong(size.get()) : -1;
    // A failed call or an answer below the object's size falls back to an estimate; with 5 keys
    // the table is taken as 64 + 32·5 = 224 bytes.
    if (total < 0 || static_cast<std::uint64_t>(total) < object) {
        PyErr_Clear();  // an estimate then: an index byte and an entry of three pointers per key
        return allocated_bytes(kGcHeaderBytes + object) +
               allocated_bytes(64 + 32 * static_cast<std::uint64_t>(PyDict_Size(dict)));
    }
    return allocated_bytes(kGcHeaderBytes + object) +
           allocated_bytes(static_cast<std::uint64_t>(total) - object);
}

}  // namespace rozude::py
