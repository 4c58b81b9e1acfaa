#include "output/compile_driver.hpp"

#include "core/failure_place.hpp"
#include "core/names.hpp"
#include "core/operations.hpp"
#include "output/baseline.hpp"
#include "output/file_writer.hpp"
#include "output/fs_path.hpp"
#include "output/json_writer.hpp"
#include "output/library_tracking.hpp"
#include "output/output_folders.hpp"
#include "output/output_names.hpp"
#include "output/output_paths.hpp"

#include <string>
#include <utility>
#include <vector>

namespace kem {

namespace {

// Paths are concatenated from exact text (location and names as output_location and output_name
// give them): PyUnicode_Concat never asks a value for its own +.
nb::object join(std::initializer_list<nb::handle> parts) {
    auto part = parts.begin();
    nb::object result = nb::borrow(*part);
    for (++part; part != parts.end(); ++part)
        result = checked(PyUnicode_Concat(result.ptr(), part->ptr()));
    return result;
}

// The part of path below location (path starts with location and a "/").
nb::object below(nb::handle location, nb::handle path) {
    Py_ssize_t start = PyUnicode_GET_LENGTH(location.ptr()) + 1;
    return checked(PyUnicode_Substring(path.ptr(), start, PyUnicode_GET_LENGTH(path.ptr())));
}

void create_dir(nb::handle cls, CallState& state, nb::handle path, OutputFolders& folders) {
    call_create_dir_if_not_exists(cls, state, path, &folders);
}

void write_json_file(nb::handle path, const TextBuffer& text, OutputFolders& folders) {
    write_file(path, text.view(), &folders);
}

// doc_schema.pop("_action", {})
nb::object take_action_schemas(nb::handle doc_schema) {
    if (PyDict_CheckExact(doc_schema.ptr())) {
        nb::object action_schemas = dict_item(doc_schema, names->action);
        if (!action_schemas) return new_dict();
        checked_status(PyDict_DelItem(doc_schema.ptr(), names->action));
        return action_schemas;
    }
    return call_member(doc_schema, names->pop, {names->action, new_dict()});
}

struct Resource {
    nb::object name;
    nb::object class_name;
};

// The resources with the names of their document classes. They are read when the first schema
// file is about to be matched against them, once for the whole walk, and indexed by class name
// so that matching an entry costs the same whatever the size of the mapping.
class ResourceIndex {
  public:
    explicit ResourceIndex(nb::handle resource_mapping) : mapping_(resource_mapping) {}

    std::vector<const Resource*> matching(nb::handle doc_name) {
        if (!read_) read();
        std::vector<const Resource*> found;
        if (by_name_ && PyUnicode_CheckExact(doc_name.ptr())) {
            nb::object positions = dict_item(by_name_, doc_name);
            if (!positions) return found;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(positions.ptr()); ++i)
                found.push_back(&resources_[PyLong_AsSize_t(PyList_GET_ITEM(positions.ptr(), i))]);
            return found;
        }
        for (const Resource& resource : resources_)
            if (equal(resource.class_name, doc_name)) found.push_back(&resource);
        return found;
    }

    // True once reading the resources failed: that failure names its resource, not an entry.
    bool failed() const { return failed_; }

  private:
    nb::handle mapping_;
    bool read_ = false;
    bool failed_ = false;
    std::vector<Resource> resources_;
    // class name -> positions in resources_, when every class name is plain text
    nb::object by_name_;

    void read() {
        read_ = true;
        for_each_item(mapping_, [&](nb::handle resource_name, nb::handle document_class) {
            try {
                resources_.push_back(
                    {nb::borrow(resource_name), getattr(document_class, names->dunder_name)});
            } catch (const nb::python_error& error) {
                failed_ = true;
                note_compile_step(error, [&] {
                    return PyUnicode_FromFormat("while reading the class name of resource %R",
                                                resource_name.ptr());
                });
                throw;
            }
        });
        nb::object by_name = new_dict();
        for (size_t i = 0; i < resources_.size(); ++i) {
            PyObject* class_name = resources_[i].class_name.ptr();
            if (!PyUnicode_CheckExact(class_name)) return;
            nb::object position = checked(PyLong_FromSize_t(i));
            checked_status(PyList_Append(list_in(by_name, class_name), position.ptr()));
        }
        by_name_ = std::move(by_name);
    }
};

void write_entry(nb::handle cls, CallState& state, nb::handle location, nb::handle doc_name,
                 nb::handle doc_schema, ResourceIndex& index, OutputFolders& folders,
                 OutputPaths& paths) {
    using Kind = OutputPaths::Kind;
    auto claim = [&](nb::handle path, Kind kind, nb::handle owner, nb::handle item = nb::handle()) {
        paths.claim(below(location, path), kind, owner, item);
    };
    nb::object doc_dir_name = output_name("class name", doc_name);
    nb::object doc_dir = join({location, names->references_dir_slash, doc_dir_name});
    claim(doc_dir, Kind::reference_folder, doc_dir_name);
    create_dir(cls, state, doc_dir, folders);
    nb::object action_schemas = take_action_schemas(doc_schema);

    std::vector<const Resource*> matching;
    bool matched = false;
    // Each action file of a resource would be written again after each of its schema files, with
    // the same text every time, so it is written only after the first one. No other output can
    // stand at its path: OutputPaths refuses that before anything is written there.
    std::vector<TextBuffer> action_texts;
    bool first_schema = true;
    nb::object schema_types = iterate(doc_schema);
    while (nb::object variant = next(schema_types)) {
        nb::object schema_name = output_name("schema name", variant);
        nb::object file_name = join({schema_name, names->json_suffix});
        nb::object schema = get_item(doc_schema, variant);
        TextBuffer text = json_text(schema, state.depth);
        nb::object reference_file = join({doc_dir, names->slash, file_name});
        claim(reference_file, Kind::reference_file, doc_dir_name, schema_name);
        write_json_file(reference_file, text, folders);
        if (!matched) {
            matching = index.matching(doc_name);
            matched = true;
        }
        for (const Resource* resource : matching) {
            nb::object resource_name = output_name("resource name", resource->name);
            nb::object resource_dir = join({location, names->schemas_dir_slash, resource_name});
            claim(resource_dir, Kind::resource_folder, resource_name);
            create_dir(cls, state, resource_dir, folders);
            nb::object schema_file = join({resource_dir, names->slash, file_name});
            claim(schema_file, Kind::schema_file, resource_name, schema_name);
            write_json_file(schema_file, text, folders);
            nb::object actions_dir = join({resource_dir, names->actions_dir});
            claim(actions_dir, Kind::actions_folder, resource_name);
            create_dir(cls, state, actions_dir, folders);
            size_t action_index = 0;
            for_each_item(action_schemas, [&](nb::handle method_name, nb::handle method_schema) {
                // Once per action file, written or skipped: a derived create_dir_if_not_exists
                // sees the calls a walk that writes every file would make.
                create_dir(cls, state, actions_dir, folders);
                if (!first_schema) return;
                nb::object action_name = output_name("action name", method_name);
                nb::object action_file =
                    join({actions_dir, names->slash, action_name, names->json_suffix});
                claim(action_file, Kind::action_file, resource_name, action_name);
                if (action_index == action_texts.size())
                    action_texts.push_back(json_text(method_schema, state.depth));
                write_json_file(action_file, action_texts[action_index++], folders);
            });
        }
        first_schema = false;
    }
}

} // namespace

void compile_schema(nb::handle cls, CallState& state, nb::handle resource_mapping,
                    nb::handle document_library, nb::handle location_argument,
                    nb::handle editor_root) {
    nb::object given_location = given_location_text(location_argument);
    nb::object location = output_location(given_location);
    nb::object schema_location = call_member(given_location, names->lstrip, {names->dot});

    OutputFolders folders;
    // Held for the call: publishing may end the comparison on another thread meanwhile.
    nb::object baseline_holder;
    folders.baseline = registered_baseline(fs_path(location).bytes, baseline_holder);
    create_dir(cls, state, location, folders);
    create_dir(cls, state, join({location, names->references_dir}), folders);
    create_dir(cls, state, join({location, names->schemas_dir}), folders);

    const Generation g{cls,  document_library, schema_location, resource_mapping, editor_root,
                       state};
    UntrackedLibrary untracked(document_library);
    nb::object known_messages = class_attr(cls, names->known_messages);
    nb::object messages = iterate(known_messages);
    while (nb::object message_class = next(messages)) {
        try {
            call_generate_document_model(g, message_class);
        } catch (const nb::python_error& error) {
            note_compile_step(error, [&]() -> PyObject* {
                PyObject* class_name = place_name(message_class);
                if (!class_name) return nullptr;
                PyObject* note =
                    PyUnicode_FromFormat("while compiling message class %U", class_name);
                Py_DECREF(class_name);
                return note;
            });
            throw;
        }
        untracked.take_new_entries();
    }
    for_each_item(resource_mapping, [&](nb::handle resource_name, nb::handle document_class) {
        try {
            call_generate_document_model(g, document_class);
        } catch (const nb::python_error& error) {
            note_compile_step(error, [&] {
                return PyUnicode_FromFormat("while compiling resource %R", resource_name.ptr());
            });
            throw;
        }
        untracked.take_new_entries();
    });

    ResourceIndex index(resource_mapping);
    OutputPaths paths(location);
    for_each_item(document_library, [&](nb::handle doc_name, nb::handle doc_schema) {
        try {
            write_entry(cls, state, location, doc_name, doc_schema, index, folders, paths);
        } catch (const nb::python_error& error) {
            if (index.failed()) throw;
            note_compile_step(error, [&] {
                return PyUnicode_FromFormat("while writing the files of class %R", doc_name.ptr());
            });
            throw;
        }
    });
}

} // namespace kem
