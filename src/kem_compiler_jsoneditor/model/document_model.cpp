/*
 * Generates the model of one document class for every schema variant and stores it in the document
 * library. generate_document_model adds the class name to errors, and generate_entry does the work
 * in a fixed order: empty property dictionaries, _id links, fields, actions, then the library
 * entry. The phases fill the same schemas dictionary and required list in place. Field and action
 * work can lead back here for other classes, which is why the cycle and depth guards come first.
 */
#include "model/document_model.hpp"

#include "core/depth_guard.hpp"
#include "core/failure_place.hpp"
#include "core/names.hpp"
#include "core/operations.hpp"
#include "core/url_text.hpp"
#include "framework/framework.hpp"
#include "model/cycle_guard.hpp"
#include "model/document_actions.hpp"
#include "model/document_entry.hpp"
#include "model/resource_lookup.hpp"

namespace kem {

namespace {

// A missing option counts as false, and a present one is judged by its truth value, so 0 or an
// empty string also turns it off.
bool option(nb::handle variant_info, PyObject* name) {
    return truthy(mapping_get(variant_info, name, Py_False));
}

// The _id property of a variant that links to the document: a deep copy of the class's id_field
// whose first link points at the resource.
nb::object id_property(nb::handle cls, nb::handle editor_root, nb::handle resource_name) {
    nb::object url_root = add(editor_root, url_path_text(resource_name));
    // The copy has to be deep: the href is written two levels down, and a shallow copy would
    // change the id_field that all documents share.
    nb::object property = call(host->deepcopy, {class_attr(cls, names->id_field)});
    nb::object first_link = get_item(get_item(property, names->links), nb::int_(0));
    set_item(first_link, names->href, add(url_root, names->id_link_suffix));
    return property;
}

// Needs a dictionary in schemas for each variant. A class without resource names gets no _id.
// Since this runs before the fields, the link comes first in the variant's properties.
void add_links(const Generation& g, nb::handle schema_types, nb::handle schemas,
               const std::vector<nb::object>& resource_names) {
    for (const nb::object& resource_name : resource_names) {
        for_each_item(schema_types, [&](nb::handle variant, nb::handle variant_info) {
            if (!option(variant_info, names->show_link)) return;
            set_item(get_item(schemas, variant), names->id,
                     id_property(g.cls, g.editor_root, resource_name));
        });
    }
}

// An empty name is public, the same answer startswith gives; the length test also keeps the read
// of character 0 within the text.
bool is_public(nb::handle name) {
    if (PyUnicode_Check(name.ptr()))
        return PyUnicode_GET_LENGTH(name.ptr()) == 0 || PyUnicode_READ_CHAR(name.ptr(), 0) != '_';
    return !truthy(call_member(name, names->startswith, {names->underscore}));
}

void add_field_property(const Generation& g, nb::handle field, nb::handle key, nb::handle variant,
                        nb::handle variant_info, nb::handle properties, nb::handle required);

void add_field_properties(const Generation& g, nb::handle document_class, nb::handle sample,
                          nb::handle variant, nb::handle variant_info, nb::handle properties,
                          nb::handle required) {
    // Calling the method directly keeps the order it returns, whereas the built-in dir() would
    // sort the names. Properties are inserted in this order.
    nb::object attribute_names = call_member(sample, names->dunder_dir);
    nb::object iterator = iterate(attribute_names);
    while (nb::object key = next(iterator)) {
        if (!is_public(key)) continue;
        // object.__getattribute__, not getattr: a document's own attribute read answers a
        // field's name with the sample's value, and the field object is wanted here.
        nb::object field = checked(PyObject_GenericGetAttr(sample.ptr(), key.ptr()));
        // Drops methods and plain values, which the name listing also contains.
        if (!is_instance(field, framework->BaseField)) continue;
        try {
            add_field_property(g, field, key, variant, variant_info, properties, required);
        } catch (const nb::python_error& error) {
            note_place(error, [&]() -> PyObject* {
                PyObject* class_name = place_name(document_class);
                if (!class_name) return nullptr;
                PyObject* note = PyUnicode_FromFormat(
                    "while generating field %R (%s) of class %U for variant %R", key.ptr(),
                    Py_TYPE(field.ptr())->tp_name, class_name, variant.ptr());
                Py_DECREF(class_name);
                return note;
            });
            throw;
        }
    }

    // Runs after the loop because it edits properties the loop has stored; a key field without a
    // property in this variant makes get_item raise.
    if (option(variant_info, names->key_read_only) && is_instance(sample, framework->Document)) {
        nb::object meta_data = call_member(sample, names->get_meta_data);
        nb::object key_fields = iterate(get_item(meta_data, names->key_fields));
        while (nb::object name = next(key_fields))
            set_item(get_item(properties, name), names->readOnly, Py_True);
    }
}

void add_field_property(const Generation& g, nb::handle field, nb::handle key, nb::handle variant,
                        nb::handle variant_info, nb::handle properties, nb::handle required) {
    nb::object field_info = call_get_properties_from_field(g, field, variant);
    ObjectReads read(g.state, field);
    if (!field_info.is_none()) {
        // Turns {"options": {"hidden": true}} into false for variants that show hidden fields. It
        // relies on the property of a hidden field already having its options dictionary.
        if (truthy(read.optional(InstanceName::hidden)) && option(variant_info, names->show_hidden))
            set_item(get_item(field_info, names->options), names->hidden, Py_False);
        set_item(properties, key, field_info);
    }
    // The list is shared by all variants, so a required field met in three of them is still added
    // once. The test stands outside the None check: a field without a property in this variant is
    // listed too.
    if (truthy(read.get(InstanceName::required)) && !contains(required, key)) append(required, key);
}

} // namespace

namespace {

void generate_entry(const Generation& g, nb::handle document_class);

} // namespace

void generate_document_model(const Generation& g, nb::handle document_class) {
    // None is accepted and generates nothing, so callers need not test for it.
    if (document_class.is_none()) return;
    try {
        generate_entry(g, document_class);
    } catch (const nb::python_error& error) {
        note_place(error, [&]() -> PyObject* {
            PyObject* class_name = place_name(document_class);
            if (!class_name) return nullptr;
            PyObject* note = PyUnicode_FromFormat("while generating class %U", class_name);
            Py_DECREF(class_name);
            return note;
        });
        throw;
    }
}

namespace {

void generate_entry(const Generation& g, nb::handle document_class) {
    CycleGuard cycle(g.state, document_class.ptr(), g.document_library.ptr());
    // The run already in progress for this class stores the entry, so the nested call can leave
    // without a result.
    if (!cycle.entered()) return;
    DepthGuard depth(g.state.depth, " while generating a document model");
    nb::handle cls = g.cls;

    nb::object schema_types = class_attr(cls, names->schema_types);
    nb::object required = new_list();
    nb::object schemas = new_dict();
    nb::object variants = iterate(schema_types);
    // Each variant gets its own dictionary, made before the link and field phases because both
    // look it up with get_item.
    while (nb::object variant = next(variants))
        set_item(schemas, variant, new_dict());
    // One sample serves all variants, so their properties are read from the same field objects.
    nb::object sample = call_member(document_class, names->get_sample);

    std::vector<nb::object> resource_names =
        resources_of(g.state, g.resource_mapping, document_class);
    add_links(g, schema_types, schemas, resource_names);

    for_each_item(schema_types, [&](nb::handle variant, nb::handle variant_info) {
        add_field_properties(g, document_class, sample, variant, variant_info,
                             get_item(schemas, variant), required);
    });

    nb::object action_schemas = document_action_schemas(g, document_class);

    nb::object document_name = getattr(document_class, names->dunder_name);
    // Checked only now because the phases above may have stored an entry under this name in the
    // meantime. The existing entry is kept and the parts built here are dropped. The test goes by
    // name, so of two classes with the same name the first one stored stays.
    if (contains(g.document_library, document_name)) return;
    // The titles follow the mapping as it is now: the field and action phases run derived
    // compilers' code, which may have changed it since the link step.
    std::vector<nb::object> title_resources =
        resources_of(g.state, g.resource_mapping, document_class);
    // DocumentParts only borrows its members; the local objects above own them and must outlive
    // this call.
    store_document_entry(
        g.document_library, document_name,
        {document_class, schema_types, schemas, required, action_schemas, title_resources});
}

} // namespace

} // namespace kem
