// Bodies of entries whose subsystem is not built yet: the arguments are matched and converted
// as usual, then the call ends in NotImplementedError naming the entry.
#pragma once

#include <string>

#include "rozude/bind/entry.hpp"

namespace rozude::bindings {

template <py::FixedString Entry, class R, class... A>
py::PyResult<R> pending(A...) {
    return rozude::unexpected(py::PyError{
        py::ExcKind::NotImplemented, std::string(Entry.c_str()) + " is not available in this build"});
}

}  // namespace rozude::bindings
