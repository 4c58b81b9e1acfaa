/*
 * Builds the schema property for one document field by testing its kind in order: embedded
 * document, external reference, list, and anything else as a simple field. Reference kinds put a
 * URL in the property and then have the referenced class's own model generated, through the
 * dispatcher so that an override on cls takes part. Whichever branch ran, the read-only flag and
 * the options entry are added at the end, except for an external field switched off by its
 * variant.
 */
#include "fields/field_property.hpp"

#include "core/instance_test.hpp"
#include "core/names.hpp"
#include "core/operations.hpp"
#include "core/url_text.hpp"
#include "framework/framework.hpp"

namespace kem {

// Joins prefix, class name, slash, variant and suffix. The two names are encoded separately, and a
// slash inside either one stays a path separator.
nb::object reference_url(nb::handle document_class, nb::handle variant) {
    nb::object url =
        add(names->references_prefix, url_path_text(getattr(document_class, names->dunder_name)));
    url = add(url, names->slash);
    url = add(url, url_path_text(variant));
    return add(url, names->json_suffix);
}

nb::object reference_property(nb::handle url) {
    nb::object property = new_dict();
    set_item(property, names->ref, url);
    return property;
}

namespace {

bool has_key_fields(nb::handle document_class) {
    return truthy(optional_attr(document_class, names->key_fields_attr));
}

// cls.schema_types.get(variant, {})
nb::object variant_options(nb::handle cls, nb::handle variant) {
    // A variant without an entry yields a new dict, so the lookups made on it fall back to their
    // defaults.
    return mapping_get_or_new_dict(class_attr(cls, names->schema_types), variant);
}

} // namespace

nb::object field_property(const Generation& g, nb::handle field, nb::handle variant) {
    nb::handle cls = g.cls;
    auto generate = [&](nb::handle document_class) {
        call_generate_document_model(g, document_class);
    };
    ObjectReads read(g.state, field);
    nb::object description = read.optional(InstanceName::description);
    // The property of a reference or list field starts with the description; a scalar field's
    // is the simple field property itself.
    auto started = [&] {
        nb::object result = new_dict();
        if (!description.is_none()) set_item(result, names->description, description);
        return result;
    };
    nb::object variant_info = variant_options(cls, variant);

    nb::object result;
    InstanceTest field_is(g.state, field);
    if (field_is.of(framework->EmbeddedDocumentField)) {
        result = started();
        nb::object document_class = read.get(InstanceName::document_type_class);
        set_item(result, names->ref, reference_url(document_class, variant));
        generate(document_class);
    } else if (field_is.of(framework->ExternalField)) {
        // External references are on unless the variant says otherwise. Returning None here skips
        // the shared ending, so callers must be ready for a result that is not a dict.
        if (!truthy(mapping_get(variant_info, names->external, Py_True))) return nb::none();
        result = started();
        // A list length of 0 means a single reference placed directly in the property; any other
        // value gives an array whose items hold the reference.
        if (equal(read.get(InstanceName::list_length), nb::int_(0))) {
            nb::object document_class = read.get(InstanceName::document_type_class);
            set_item(result, names->ref, reference_url(document_class, variant));
            generate(document_class);
        } else {
            nb::object document_class = read.get(InstanceName::document_type_class);
            nb::object url = reference_url(document_class, variant);
            set_item(result, names->type, names->array);
            set_item(result, names->items, reference_property(url));
            if (has_key_fields(document_class)) set_item(result, names->format, names->tabs_top);
            generate(document_class);
        }
    } else if (field_is.of(framework->ListField)) {
        result = started();
        set_item(result, names->type, names->array);
        nb::object item_field = read.get(InstanceName::field);
        if (InstanceTest(g.state, item_field).of(framework->EmbeddedDocumentField)) {
            // Read from the item field with getattr, because `read` is tied to the outer list
            // field.
            nb::object document_class = getattr(item_field, names->document_type_class);
            if (has_key_fields(document_class)) set_item(result, names->format, names->tabs_top);
            set_item(result, names->items,
                     reference_property(reference_url(document_class, variant)));
            generate(document_class);
        } else {
            set_item(result, names->format, names->table);
            // The item is built with the variant options of the enclosing field, and its whole
            // property becomes the items entry.
            set_item(result, names->items,
                     call_get_properties_from_simple_field(cls, g.state, item_field, variant_info));
        }
    } else {
        result = call_get_properties_from_simple_field(cls, g.state, field, variant_info);
    }

    nb::object display = read.optional(InstanceName::display);
    // Only a true value is written; otherwise the key is left as the branch above made it, absent
    // or not.
    if (truthy(display) && truthy(mapping_get(display, names->read_only, Py_False)))
        set_item(result, names->readOnly, Py_True);
    // Options that the simple field property already supplied are kept; an empty dict is added
    // only when there are none.
    if (!contains(result, names->options)) set_item(result, names->options, new_dict());
    return result;
}

} // namespace kem
