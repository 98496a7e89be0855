// What the layer derives from a row: the doc text with its text signature (name, "$self",
// parameters with their shown defaults), the calling flags, and the call itself: the arguments
// reach the body converted and in parameter order, an omitted one as the row's default, and a
// conversion failure names its parameter before any body runs.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "check.hpp"
#include "rozude/base/memory.hpp"
#include "rozude/bind/entry.hpp"

namespace probe {
struct Gauge {
    double x = 0.0;
    std::string last;  // what the last call received
};

Gauge make_gauge(double x) { return {x, "made"}; }

std::string step(Gauge& self, bool fast, rozude::py::NoneOr<double> gain) {
    self.last = std::string(fast ? "fast" : "slow") + " gain " +
                (gain ? std::to_string(*gain) : std::string("none"));
    return self.last;
}
void reset(Gauge& self) { self.last = "reset"; }
std::string load(std::string_view path) { return "loaded " + std::string(path); }
double level(const Gauge& self) { return self.x; }
std::string gauge_repr(const Gauge& self) { return "Gauge(" + self.last + ")"; }
double scan(double r, bool wrap) { return wrap ? -r : r; }

// What a call received, for the defaults a row shows.
std::string defaults(double x, std::uint64_t n, bool flag, std::string_view mode,
                     std::optional<double> hidden, rozude::py::NoneOr<double> none) {
    return std::to_string(x) + " " + std::to_string(n) + " " + (flag ? "True" : "False") + " " +
           std::string(mode) + " " + (hidden ? "given" : "left out") + " " +
           (none ? "given" : "None");
}
std::int64_t status() { return 7; }

// A record of 32 KiB: a list of many references to one takes far less memory than their copies.
struct Block {
    std::array<double, 4096> values{};
};

// A record that becomes a dict of fixed keys.
struct Reading {
    double value;
    std::string unit;
};
}  // namespace probe

namespace rozude::py {
template <>
struct Class<probe::Gauge> {
    static constexpr FixedString name = "Gauge";
    static ClassSpec describe();
};

ClassSpec Class<probe::Gauge>::describe() {
    using T = probe::Gauge;
    ClassSpec spec = class_spec<T>("A probe.");
    spec.constructor = constructor<T, probe::make_gauge, "x=1.5">();
    spec.methods = {
        method<T, "step", probe::step, "fast", "gain=None">("One step."),
        method<T, "reset", probe::reset>(""),
        static_method<T, "load", probe::load, "path">(""),
    };
    spec.attributes = {readonly<T, "level", probe::level>()};
    spec.repr = repr<T, probe::gauge_repr>();
    return spec;
}

template <>
struct Class<probe::Block> {
    static constexpr FixedString name = "Block";
    static ClassSpec describe() { return class_spec<probe::Block>(""); }
};

template <>
struct DictLayout<probe::Reading> {
    static constexpr DictKey keys[] = {{"value"}, {"source", "probe"}, {"unit"}};
    static auto values(const probe::Reading& r) { return std::tuple{r.value, fixed, r.unit}; }
};
}  // namespace rozude::py

namespace {

using rozude::py::Ref;

std::string text_of(PyObject* obj) {
    if (obj == nullptr || !PyUnicode_Check(obj)) return "<not a str>";
    return PyUnicode_AsUTF8(obj);
}

std::string attribute(PyObject* obj, const char* name) {
    Ref value = Ref::steal(PyObject_GetAttrString(obj, name));
    return text_of(value.get());
}

// The exception currently set as "<class>: <message> [<notes>]"; clears it.
std::string raised() {
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    if (!exc) return "<nothing raised>";
    std::string text = std::string(Py_TYPE(exc.get())->tp_name) + ": ";
    Ref message = Ref::steal(PyObject_Str(exc.get()));
    text += text_of(message.get());
    Ref notes = Ref::steal(PyObject_GetAttrString(exc.get(), "__notes__"));
    if (!notes) {
        PyErr_Clear();  // no notes
        return text;
    }
    Ref shown = Ref::steal(PyObject_Repr(notes.get()));
    return text + " " + text_of(shown.get());
}

// A call's text result, "<None>", or what it raised.
std::string call_method(PyObject* obj, const char* name, PyObject* args) {
    Ref method = Ref::steal(PyObject_GetAttrString(obj, name));
    Ref result = Ref::steal(PyObject_Call(method.get(), args, nullptr));
    if (!result) return raised();
    return result.get() == Py_None ? "<None>" : text_of(result.get());
}

void check_rows() {
    using namespace rozude::py;
    PyTypeObject* type = registration_type<probe::Gauge>();
    CHECK(type != nullptr);
    auto* cls = reinterpret_cast<PyObject*>(type);

    // Doc texts: the class's signature comes from its constructor row, a method's from its row.
    CHECK_TEXT(attribute(cls, "__text_signature__"), "(x=1.5)");
    CHECK_TEXT(attribute(cls, "__doc__"), "A probe.");
    const ClassSpec spec = Class<probe::Gauge>::describe();
    CHECK_TEXT(spec.methods[0].def.ml_doc, "step($self, fast, gain=None)\n--\n\nOne step.");
    CHECK(spec.methods[0].def.ml_flags == (METH_FASTCALL | METH_KEYWORDS));
    CHECK_TEXT(spec.methods[1].def.ml_doc, "reset($self)\n--\n\n");
    CHECK(spec.methods[1].def.ml_flags == METH_NOARGS);
    CHECK_TEXT(spec.methods[2].def.ml_doc, "load(path)\n--\n\n");
    CHECK(spec.methods[2].def.ml_flags == (METH_FASTCALL | METH_KEYWORDS | METH_STATIC));
    const ApiEntry entry = function<"gauge_scan", probe::scan, "r", "wrap=True">("Scan.");
    CHECK_TEXT(entry.name, "gauge_scan");
    CHECK_TEXT(entry.function.def.ml_doc, "gauge_scan(r, wrap=True)\n--\n\nScan.");
    const ApiEntry bare = function<"gauge_status", probe::status>("");
    CHECK(bare.function.def.ml_flags == (METH_NOARGS | METH_STATIC));

    // Calls: arguments converted in order and passed on; a refusal names its parameter.
    Ref none = Ref::steal(PyTuple_New(0));
    Ref obj = Ref::steal(PyObject_Call(cls, none.get(), nullptr));
    CHECK(obj && Py_IS_TYPE(obj.get(), type));
    Ref level = Ref::steal(PyObject_GetAttrString(obj.get(), "level"));
    CHECK(level && PyFloat_AsDouble(level.get()) == 1.5);
    Ref text_arg = Ref::steal(Py_BuildValue("(s)", "yes"));
    CHECK_TEXT(call_method(obj.get(), "step", text_arg.get()),
               "TypeError: 'str' object is not an instance of 'bool' "
               "[\"while processing 'fast'\"]");
    Ref flag_arg = Ref::steal(Py_BuildValue("(O)", Py_True));
    CHECK_TEXT(call_method(obj.get(), "step", flag_arg.get()), "fast gain none");
    Ref both_args = Ref::steal(Py_BuildValue("(Od)", Py_False, 0.25));
    CHECK_TEXT(call_method(obj.get(), "step", both_args.get()), "slow gain 0.250000");
    Ref shown = Ref::steal(PyObject_Repr(obj.get()));
    CHECK_TEXT(text_of(shown.get()), "Gauge(slow gain 0.250000)");
    CHECK_TEXT(call_method(obj.get(), "reset", none.get()), "<None>");
    shown = Ref::steal(PyObject_Repr(obj.get()));
    CHECK_TEXT(text_of(shown.get()), "Gauge(reset)");
    Ref path_arg = Ref::steal(Py_BuildValue("(s)", "gauge.npz"));
    CHECK_TEXT(call_method(cls, "load", path_arg.get()), "loaded gauge.npz");

    Ref module_name = Ref::steal(PyUnicode_FromString("probe"));
    Ref scan = Ref::steal(PyCFunction_NewEx(const_cast<PyMethodDef*>(&entry.function.def), nullptr,
                                            module_name.get()));
    Ref scan_arg = Ref::steal(Py_BuildValue("(d)", 2.0));
    Ref result = Ref::steal(PyObject_Call(scan.get(), scan_arg.get(), nullptr));
    CHECK(result && PyFloat_AsDouble(result.get()) == -2.0);
    Ref keywords = Ref::steal(Py_BuildValue("{sO}", "wrap", Py_False));
    result = Ref::steal(PyObject_Call(scan.get(), scan_arg.get(), keywords.get()));
    CHECK(result && PyFloat_AsDouble(result.get()) == 2.0);
}

// Literal defaults reach the body as the row shows them: a float as the double nearest to its text
// (what the interpreter reads from the same text), an integer, a bool, a text.
template <rozude::py::FixedString Param>
void check_float_default() {
    const double want = std::strtod(Param.chars + 2, nullptr);  // the text after "x="
    CHECK_TEXT(
        std::to_string(std::bit_cast<std::uint64_t>(rozude::py::shown_default<double, Param>)),
        std::to_string(std::bit_cast<std::uint64_t>(want)));
}

void check_defaults() {
    using namespace rozude::py;
    // The float defaults of the module's rows, and texts at the edges of what is read exactly.
    check_float_default<"x=45.0">();
    check_float_default<"x=0.4">();
    check_float_default<"x=21.0">();
    check_float_default<"x=80.0">();
    check_float_default<"x=0.6">();
    check_float_default<"x=1e-6">();
    check_float_default<"x=0.0">();
    check_float_default<"x=1.0e-10">();
    check_float_default<"x=1e-10">();
    check_float_default<"x=1.0">();
    check_float_default<"x=5.0e6">();
    check_float_default<"x=1.0e5">();
    check_float_default<"x=1.0e6">();
    check_float_default<"x=10.0e6">();
    check_float_default<"x=0.5">();
    check_float_default<"x=0.01">();
    check_float_default<"x=100.0">();
    check_float_default<"x=200.0">();
    check_float_default<"x=0.1">();
    check_float_default<"x=6.2">();
    check_float_default<"x=10000.0">();
    check_float_default<"x=10.0">();
    check_float_default<"x=-0.0">();
    check_float_default<"x=1e22">();
    check_float_default<"x=3.0e-22">();
    check_float_default<"x=9007199254740991e-22">();
    check_float_default<"x=123456789012345.6E+7">();

    const ApiEntry entry =
        function<"gauge_defaults", probe::defaults, "x=6.2", "n=64", "flag=False",
                 "mode=\"analytical\"", "hidden=...", "none=None">("");
    CHECK_TEXT(entry.function.def.ml_doc,
               "gauge_defaults(x=6.2, n=64, flag=False, mode=\"analytical\", hidden=..., "
               "none=None)\n--\n\n");
    Ref module_name = Ref::steal(PyUnicode_FromString("probe"));
    Ref call = Ref::steal(PyCFunction_NewEx(const_cast<PyMethodDef*>(&entry.function.def), nullptr,
                                            module_name.get()));
    Ref none = Ref::steal(PyTuple_New(0));
    Ref result = Ref::steal(PyObject_Call(call.get(), none.get(), nullptr));
    CHECK_TEXT(text_of(result.get()), "6.200000 64 False analytical left out None");
    Ref given = Ref::steal(Py_BuildValue("(dkOsdd)", 0.5, 3ul, Py_True, "fd", 1.0, 2.0));
    result = Ref::steal(PyObject_Call(call.get(), given.get(), nullptr));
    CHECK_TEXT(text_of(result.get()), "0.500000 3 True fd given given");
}

// A dictionary result keeps the order its body adds the keys in; a value that cannot be converted
// makes the whole result that value's error.
void check_dict_results() {
    using namespace rozude::py;
    Dict filled;
    filled.add("zeta", 2.5).add("alpha", std::uint64_t{7}).add("flags", std::vector<bool>{true});
    Ref dict = Ref::steal(ToPy<Dict>::convert(std::move(filled)));
    CHECK(dict && PyDict_Check(dict.get()));
    Ref shown = Ref::steal(PyObject_Repr(dict.get()));
    CHECK_TEXT(text_of(shown.get()), "{'zeta': 2.5, 'alpha': 7, 'flags': [True]}");

    Ref empty = Ref::steal(ToPy<Dict>::convert(Dict{}));
    CHECK(empty && PyDict_Check(empty.get()) && PyDict_Size(empty.get()) == 0);

    Dict broken;
    broken.add("text", std::string("\xff"));  // not UTF-8: the str conversion fails
    broken.add("after", 1.0);
    Ref result = Ref::steal(ToPy<Dict>::convert(std::move(broken)));
    CHECK(!result);
    CHECK(raised().rfind("UnicodeDecodeError: ", 0) == 0);

    // Records of a layout: its keys in order, the fixed text one object shared by every dict.
    Ref first = Ref::steal(ToPy<probe::Reading>::convert({2.5, "T"}));
    Ref second = Ref::steal(ToPy<probe::Reading>::convert({-1.0, "m"}));
    CHECK(first && second && first.get() != second.get());
    shown = Ref::steal(PyObject_Repr(first.get()));
    CHECK_TEXT(text_of(shown.get()), "{'value': 2.5, 'source': 'probe', 'unit': 'T'}");
    shown = Ref::steal(PyObject_Repr(second.get()));
    CHECK_TEXT(text_of(shown.get()), "{'value': -1.0, 'source': 'probe', 'unit': 'm'}");
    CHECK(PyDict_GetItemString(first.get(), "source") ==
          PyDict_GetItemString(second.get(), "source"));
    result = Ref::steal(ToPy<probe::Reading>::convert({1.0, "\xff"}));
    CHECK(!result);
    CHECK(raised().rfind("UnicodeDecodeError: ", 0) == 0);
}

// Long lists are read and made with a look at pending signals every kItemsPerPoll elements, so
// that Ctrl-C stops them; a list result whose objects cannot be held in memory is refused before
// its first object, and what is counted per object is never more than the object takes.
void check_long_lists() {
    using namespace rozude::py;
    const std::vector<double> values(kItemsPerPoll, 1.5);
    Ref made = Ref::steal(ToPy<std::vector<double>>::convert(values));
    CHECK(made && PyList_Size(made.get()) == static_cast<Py_ssize_t>(values.size()));
    PyErr_SetInterrupt();  // as if Ctrl-C had been pressed
    CHECK(!Ref::steal(ToPy<std::vector<double>>::convert(values)));
    CHECK_TEXT(raised(), "KeyboardInterrupt: ");
    std::vector<double> read;
    CHECK(FromPy<std::vector<double>>::convert(made.get(), read) && read == values);
    PyErr_SetInterrupt();
    CHECK(!FromPy<std::vector<double>>::convert(made.get(), read));
    CHECK_TEXT(raised(), "KeyboardInterrupt: ");
    // Shorter lists never look: the signal waits for the interpreter's next check.
    PyErr_SetInterrupt();
    Ref short_list = Ref::steal(ToPy<std::vector<double>>::convert({1.0, 2.0}));
    CHECK(short_list && PyErr_CheckSignals() == -1);
    CHECK_TEXT(raised(), "KeyboardInterrupt: ");

    // A list of references to one record whose copies cannot be held is refused before reading.
    const std::uint64_t blocks = rozude::memory_bound_bytes() / sizeof(probe::Block) + 1;
    Ref block = Ref::steal(ToPy<probe::Block>::convert(probe::Block{}));
    Ref repeated = Ref::steal(PyList_New(static_cast<Py_ssize_t>(blocks)));
    for (std::uint64_t i = 0; i < blocks; ++i) {
        PyList_SET_ITEM(repeated.get(), static_cast<Py_ssize_t>(i), Py_NewRef(block.get()));
    }
    std::vector<probe::Block> copies;
    CHECK(!FromPy<std::vector<probe::Block>>::convert(repeated.get(), copies));
    CHECK_TEXT(raised(), "MemoryError: a sequence of " + std::to_string(blocks) +
                             " elements cannot be held in memory");
    PyList_SetSlice(repeated.get(), 3, PyList_GET_SIZE(repeated.get()), nullptr);
    CHECK(FromPy<std::vector<probe::Block>>::convert(repeated.get(), copies) && copies.size() == 3);

    // Every element takes at least 16 bytes held and as a list slot, so a list of memory / 8
    // elements cannot be held.
    const std::uint64_t n = rozude::memory_bound_bytes() / 8;
    const std::string count = "MemoryError: a list of " + std::to_string(n);
    CHECK(!charge_list_objects<double>(n));
    CHECK_TEXT(raised(), count + " floats cannot be held in memory");
    CHECK(!charge_list_objects<probe::Gauge>(n));
    CHECK_TEXT(raised(), count + " Gauge objects cannot be held in memory");
    CHECK(!charge_list_objects<probe::Reading>(n));
    CHECK_TEXT(raised(), count + " dicts cannot be held in memory");
    using Pair = std::tuple<double, bool>;
    CHECK(!charge_list_objects<Pair>(n));
    CHECK_TEXT(raised(), count + " tuples cannot be held in memory");
    CHECK(charge_list_objects<probe::Reading>(1000) && !PyErr_Occurred());
}

// What a list result of `n` elements of T takes, measured as the growth of resident memory while
// it is made, per element: in a child of its own, so that no memory freed before is used again,
// with freed native memory kept resident (no trimming, no mapped blocks), so that the growth is
// the objects' and the list's alone. The native elements are given over as a body gives them.
template <class T>
double measured_item_bytes(const T& element, std::size_t n) {
    using namespace rozude::py;
    int channel[2];
    if (pipe(channel) != 0) return -1.0;
    const pid_t child = fork();
    if (child == 0) {
        mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
        mallopt(M_MMAP_THRESHOLD, std::numeric_limits<int>::max() / 2);
        {
            // A small result first, so that what a process pays once (the first pages of the
            // interpreter's pools and of the account's paths) falls outside the window: in a
            // memory group those costs alone left the charge short of the measure.
            Ref warm = Ref::steal(ToPy<std::vector<T>>::convert(std::vector<T>(128, element)));
        }
        std::vector<T> values(n, element);
        const std::uint64_t before = rozude::resident_bytes();
        Ref list = Ref::steal(ToPy<std::vector<T>>::convert(std::move(values)));
        const std::uint64_t after = rozude::resident_bytes();
        double per_item = -1.0;
        if (list && PyList_Size(list.get()) == static_cast<Py_ssize_t>(n))
            per_item = static_cast<double>(after - before) / static_cast<double>(n);
        const bool sent = write(channel[1], &per_item, sizeof(per_item)) == sizeof(per_item);
        _exit(sent ? 0 : 1);
    }
    close(channel[1]);
    double per_item = -1.0;
    if (child < 0 || read(channel[0], &per_item, sizeof(per_item)) != sizeof(per_item))
        per_item = -1.0;
    close(channel[0]);
    if (child > 0) waitpid(child, nullptr, 0);
    return per_item;
}

// The bytes charged for a list result's objects against what the interpreter takes for them: not
// less, but for what the headroom holds (the small-object allocator's pool headers, a percent, and
// its last arena of each block size, 1 MiB, part filled), and not far more (a list that fits must
// not be refused): a dict is charged by its template's size, about a quarter above what the
// interpreter's shared-key dicts of one small record take.
template <class T>
void check_charged_item_bytes(const char* kind, const T& element) {
    constexpr std::size_t kItems = std::size_t{1} << 19;
    constexpr double kArenas = 2.0 * (1 << 20);
    const double charged = static_cast<double>(rozude::py::list_bytes<T>(kItems));
    const double measured = measured_item_bytes(element, kItems) * kItems;
    if (!(measured > 0.0) || measured > charged * 1.01 + kArenas || charged > measured * 1.3) {
        std::fprintf(stderr, "%s: charged %.1f bytes per element, the interpreter took %.1f\n",
                     kind, charged / kItems, measured / kItems);
        CHECK(false);
    }
}

void check_object_sizes() {
    if constexpr (rozude_test::kSanitized)
        return;  // the sanitizer's allocator pads the list's array
    check_charged_item_bytes("float", 2.5);
    check_charged_item_bytes("pair of floats", std::pair<double, double>{2.5, 0.5});
    check_charged_item_bytes("triple with a bool",
                             std::tuple<double, double, bool>{1.5, 2.5, true});
    check_charged_item_bytes("int", std::uint64_t{1} << 62);
    check_charged_item_bytes("instance", probe::Gauge{});
    check_charged_item_bytes("dict", probe::Reading{2.5, "T"});
}

}  // namespace

int main() {
    Py_Initialize();
    check_object_sizes();  // first, before other checks leave freed memory to be used again
    check_rows();
    check_defaults();
    check_dict_results();  // every reference it holds is released before the interpreter ends
    check_long_lists();
    const int status = rozude_test::finish("test_frame_rows");
    Py_FinalizeEx();
    return status;
}
