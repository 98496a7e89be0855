// Dict: a dictionary result that a body fills entry by entry, in the order its keys must have.
// Each value is converted when it is added (any kind with a ToPy); the first failure is kept as
// the pending Python exception and the result becomes that error.
#pragma once

#include <string_view>
#include <utility>

#include "rozude/bind/convert.hpp"
#include "rozude/bind/ref.hpp"

namespace rozude::py {

class Dict {
public:
    template <class V>
    Dict& add(std::string_view key, V value) {
        if (failed_) return *this;
        if (!dict_) dict_ = Ref::steal(PyDict_New());
        Ref name = Ref::steal(
            PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
        Ref item = Ref::steal(dict_ && name ? ToPy<V>::convert(std::move(value)) : nullptr);
        failed_ = !item || PyDict_SetItem(dict_.get(), name.get(), item.get()) < 0;
        return *this;
    }

    // The dictionary (empty if nothing was added), or nullptr with the first failure pending.
    PyObject* release() {
        if (failed_) return nullptr;
        if (!dict_) return PyDict_New();
        return dict_.release();
    }

private:
    Ref dict_;
    bool failed_ = false;
};

template <>
struct ToPy<Dict> {
    static PyObject* convert(Dict v) { return v.release(); }
};

}  // namespace rozude::py
