/*
 * Fills one Names table with interned strings made from the two macro lists, and publishes the
 * pointer only after each string exists, so a failed first run leaves it null.
 */
#include "core/names.hpp"

namespace kem {

Names* names = nullptr;

bool init_names() {
    auto* created = new Names{};
#define KEM_NAME_INIT(member, text, ...)                                                           \
    created->member = PyUnicode_InternFromString(text);                                            \
    if (!created->member) return false;
    KEM_NAMES(KEM_NAME_INIT)
    KEM_OPERATIONS(KEM_NAME_INIT)
#undef KEM_NAME_INIT
    names = created;
    return true;
}

} // namespace kem
