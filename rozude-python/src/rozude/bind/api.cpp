// Matching the binding files' entries against the registration order.
#include "rozude/bind/api.hpp"

#include <utility>

namespace rozude::py {

namespace {
// Every failure message starts with "API registry:" and the quoted name, followed by the problem.
Unexpected<std::string> mismatch(std::string_view name, const char* problem) {
    return {"API registry: '" + std::string(name) + "' " + problem};
}
}  // namespace

Expected<Api, std::string> in_order(std::span<const std::string_view> names, Api entries) {
    // Duplicates are caught first, pairwise, so the search below can take the first match; without
    // this a second copy would be reported as having no place in the order.
    for (std::size_t i = 0; i < entries.size(); ++i)
        for (std::size_t j = i + 1; j < entries.size(); ++j)
            if (std::string_view(entries[i].name) == entries[j].name)
                return mismatch(entries[i].name, "is exported twice");

    Api ordered;
    ordered.reserve(names.size());
    std::vector<bool> taken(entries.size(), false);
    for (std::string_view name : names) {
        // For names {B, A} and entries {A, B}, B is found at index 1 and A at 0, giving {B, A};
        // taken keeps a name listed twice from using one entry again.
        std::size_t found = 0;
        while (found < entries.size() && entries[found].name != name) ++found;
        if (found == entries.size())
            return mismatch(name, "is in the registration order but no binding file exports it");
        if (taken[found]) return mismatch(name, "is listed twice in the registration order");
        taken[found] = true;
        ordered.push_back(entries[found]);
    }
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (!taken[i])
            return mismatch(entries[i].name,
                            "is exported by a binding file but has no place in the registration "
                            "order");
    return ordered;
}

}  // namespace rozude::py
