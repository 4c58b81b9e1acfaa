#include "model/document_entry.hpp"

#include "core/names.hpp"

namespace kem {

namespace {

// A class under several resource names takes its title from the last one, as its _id link does
// (add_links sets _id once per resource, so the last one stays). Every name's capitalize() is
// still called, in order: a resource name need not be text, and its own type sees the calls.
nb::object document_title(nb::handle document_name, const std::vector<nb::object>& resources) {
    nb::object title = nb::borrow(document_name);
    for (const nb::object& resource_name : resources)
        title = call_member(resource_name, names->capitalize);
    return title;
}

// "{{ self.number }}|{{ self.year }}"
nb::object header_template(nb::handle key_fields) {
    nb::object parts = new_list();
    nb::object iterator = iterate(key_fields);
    while (nb::object name = next(iterator))
        append(parts, add(add(names->header_open, name), names->header_close));
    return checked(PyUnicode_Join(names->header_separator, parts.ptr()));
}

} // namespace

void store_document_entry(nb::handle document_library, nb::handle document_name,
                          const DocumentParts& parts) {
    nb::object entry = new_dict();
    set_item(document_library, document_name, entry);

    nb::object variants = iterate(parts.schemas);
    while (nb::object variant = next(variants)) {
        nb::object variant_info = get_item(parts.schema_types, variant);
        nb::object title = document_title(document_name, parts.resource_names);
        nb::object title_template =
            mapping_get(variant_info, names->title, names->title_placeholder);

        nb::object schema = new_dict();
        set_item(schema, names->type, names->object);
        set_item(schema, names->title, call_member(title_template, names->format, {title}));
        set_item(schema, names->format, names->grid);
        set_item(schema, names->properties, get_item(parts.schemas, variant));
        set_item(entry, variant, schema);

        nb::object key_fields = optional_attr(parts.document_class, names->key_fields_attr);
        if (truthy(key_fields) && truthy(mapping_get(variant_info, names->list_member, Py_False)))
            set_item(schema, names->headerTemplate, header_template(key_fields));
    }

    if (truthy(parts.action_schemas)) set_item(entry, names->action, parts.action_schemas);

    if (truthy(parts.required)) {
        nb::object again = iterate(parts.schemas);
        while (nb::object variant = next(again)) {
            nb::object variant_info = get_item(parts.schema_types, variant);
            if (!truthy(mapping_get(variant_info, names->no_required, Py_False)))
                set_item(get_item(entry, variant), names->required, parts.required);
        }
    }
}

} // namespace kem
