// The registration order against the binding files' exports: the order is taken as listed, and
// a name without an export, an export without a place, or a name given twice stops the import
// with a text naming it.
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "rozude/bind/api.hpp"

namespace {

using rozude::py::Api;
using rozude::py::ApiEntry;

Api exports(const std::vector<const char*>& names) {
    Api api;
    for (const char* name : names) api.push_back(ApiEntry{name, nullptr, {}});
    return api;
}

std::string outcome(std::vector<std::string_view> order, const std::vector<const char*>& names) {
    auto ordered = rozude::py::in_order(order, exports(names));
    if (!ordered) return ordered.error();
    std::string listed;
    for (const ApiEntry& entry : *ordered) listed += std::string(entry.name) + " ";
    return listed;
}

}  // namespace

int main() {
    struct Case {
        std::vector<std::string_view> order;
        std::vector<const char*> exported;
        std::string want;
    };
    const Case cases[] = {
        // The order decides, whatever the order of the exports.
        {{"PyB", "f", "PyA"}, {"PyA", "PyB", "f"}, "PyB f PyA "},
        {{}, {}, ""},
        {{"PyA", "f"},
         {"PyA"},
         "API registry: 'f' is in the registration order but no binding file exports it"},
        {{"PyA"},
         {"PyA", "g"},
         "API registry: 'g' is exported by a binding file but has no place in the registration "
         "order"},
        {{"PyA", "PyA"}, {"PyA"}, "API registry: 'PyA' is listed twice in the registration order"},
        {{"PyA"}, {"PyA", "PyA"}, "API registry: 'PyA' is exported twice"},
    };
    for (const Case& c : cases) CHECK_TEXT(outcome(c.order, c.exported), c.want);
    return rozude_test::finish("test_frame_registry");
}
