// Module initialisation: builds the class KemCompilerJsoneditor with its six tables and its seven
// operations. The class is created by calling type() once, so that it is an ordinary Python class
// which derived compilers can subclass, override and call super() on.

#include "actions/input_dict.hpp"
#include "actions/signature_schema.hpp"
#include "core/call_state.hpp"
#include "core/compat.hpp"
#include "core/entry.hpp"
#include "core/names.hpp"
#include "core/operations.hpp"
#include "fields/field_property.hpp"
#include "fields/simple_field_property.hpp"
#include "framework/framework.hpp"
#include "model/document_model.hpp"
#include "output/baseline.hpp"
#include "output/compile_driver.hpp"
#include "output/directories.hpp"

#include <string>

namespace kem {
namespace {

// Serves as the class's __module__, as the module of each operation's function and as the name in
// the ImportError, so it has to stay the full dotted import path.
constexpr const char* module_name = "kem_compiler_jsoneditor.compiler";
constexpr const char* class_name = "KemCompilerJsoneditor";

// The documentation of each operation, member_doc for the member of its row in the operation
// table; the text signature line in front of it ("name($cls, ...)\n--\n\n", which gives
// CPython's own __text_signature__, so that inspect.signature works on every operation) is made
// from the table.
constexpr const char create_dir_if_not_exists_doc[] =
    "Create the directory, with its missing ancestors, unless something exists at the\n"
    "normalised path.";
constexpr const char get_properties_from_simple_field_doc[] =
    "Get the JSON Schema property of a scalar field.";
constexpr const char get_properties_from_field_doc[] =
    "Get Properties from a field\n\n"
    "        Args:\n"
    "            field: Field Object\n"
    "            document_library: Total document library\n"
    "            schema_type: Type of schema\n"
    "            location: reference document location\n"
    "            resource_mapping: full site resource mapping\n"
    "            editor_root: The root url of editor\n\n"
    "        Returns:\n"
    "            field properties dictionary. None means the item shouldn't be present\n"
    "        ";
constexpr const char get_input_dict_from_action_doc[] =
    "Get the input dictionary of an action: parameter name to the class it takes.";
constexpr const char get_schema_from_signature_doc[] =
    "Get json schema from input signature\n\n"
    "        Args:\n"
    "            document_class: Dict[class_name: class_definition]All document definition\n"
    "            method_name: method name\n"
    "            location: reference document location\n"
    "        ";
constexpr const char generate_document_model_doc[] = "Generate Open API specs";
constexpr const char compile_schema_doc[] =
    "Compile Open API Document\n\n"
    "        Args:\n"
    "            resource_mapping: URL map given by the application\n"
    "            document_library: All models will be saved here\n"
    "            location: file location to where all compiled files will be saved\n"
    "            editor_root: The root url of editor\n"
    "        ";

// The default of each operation's last parameter, in OperationId order, set at import from the
// Names member the table gives (null for an operation without one).
PyObject* operation_defaults[op_count] = {};

// Makes one row's signature at compile time. N is deduced from the braced parameter list, and the
// slots after the first N stay null, so readers must stop at count.
template <size_t N>
constexpr OperationSignature operation_signature(const char* name, PyObject* const* last_default,
                                                 const char* const (&parameters)[N]) {
    static_assert(N <= max_parameters, "raise max_parameters in core/entry.hpp");
    OperationSignature signature{name, {}, N, last_default};
    for (size_t i = 0; i < N; ++i)
        signature.parameters[i] = parameters[i];
    return signature;
}

// Keeps the address of the slot in operation_defaults, not its value: the slots are null until
// exec_module fills them, while the signatures are compile-time constants. A row whose
// last_default is null gets no slot address, which marks the last parameter as one without a
// default.
#define KEM_OPERATION_SIGNATURE(member, text, last_default, ...)                                   \
    constexpr OperationSignature member##_signature = operation_signature(                         \
        text, (last_default) ? &operation_defaults[op_##member] : nullptr, {__VA_ARGS__});
KEM_OPERATIONS(KEM_OPERATION_SIGNATURE)
#undef KEM_OPERATION_SIGNATURE

// The Python-level entry of each operation, member_entry for the member of its row in the
// operation table: the class and then one handle per parameter. Those of the operations that
// work with the state of a top-level call: a call of generate_document_model (or of an operation
// it leads to) from a derived compiler's operation joins the running call; any other call starts
// one. compile_schema always starts one.
void create_dir_if_not_exists_entry(nb::handle cls, nb::handle directory_name) {
    create_dir_if_not_exists(cls, directory_name);
}

nb::object get_properties_from_simple_field_entry(nb::handle cls, nb::handle field,
                                                  nb::handle variant_info) {
    // A state started here belongs to the scope, so the scope must live until the operation has
    // returned.
    CallScope scope(CallScope::join_or_start);
    return simple_field_property(cls, scope.state(), field, variant_info);
}

nb::object get_properties_from_field_entry(nb::handle cls, nb::handle field,
                                           nb::handle document_library, nb::handle variant,
                                           nb::handle location, nb::handle resource_mapping,
                                           nb::handle editor_root) {
    // Passing cls lets a newly started state read the once-per-class marker from that compiler
    // class. A joined state keeps the setting it was started with.
    CallScope scope(CallScope::join_or_start, cls);
    const Generation g{cls,         document_library, location, resource_mapping,
                       editor_root, scope.state()};
    return field_property(g, field, variant);
}

nb::object get_input_dict_from_action_entry(nb::handle cls, nb::handle document_class,
                                            nb::handle method_name) {
    CallScope scope(CallScope::join_or_start);
    return action_input_dict(cls, scope.state(), document_class, method_name);
}

// The last handle, the location, is unnamed because the result does not depend on it. It still has
// to be taken: the table row has three parameters, so the entry needs four handles with cls.
nb::object get_schema_from_signature_entry(nb::handle cls, nb::handle document_class,
                                           nb::handle method_name, nb::handle) {
    CallScope scope(CallScope::join_or_start);
    return signature_schema(cls, scope.state(), document_class, method_name);
}

// A derived generate_document_model that calls super() joins the running call here, so its
// request counts like one the compiler makes itself.
void generate_document_model_entry(nb::handle cls, nb::handle document_class,
                                   nb::handle document_library, nb::handle location,
                                   nb::handle resource_mapping, nb::handle editor_root) {
    CallScope scope(CallScope::join_or_start, cls);
    const Generation g{cls,         document_library, location, resource_mapping,
                       editor_root, scope.state()};
    const nb::handle arguments[4] = {document_library, location, resource_mapping, editor_root};
    // The lambda captures g and document_class by reference, so it may only run before this entry
    // returns.
    scope.state().generate_once(document_class, arguments,
                                [&] { generate_document_model(g, document_class); });
}

void compile_schema_entry(nb::handle cls, nb::handle resource_mapping, nb::handle document_library,
                          nb::handle location, nb::handle editor_root) {
    // In start mode the new state gets no origin, even inside a running call, so
    // origin_is_generating on it does not see what the surrounding call is generating. Any
    // published ticket is hidden behind None until the scope ends.
    CallScope scope(CallScope::start, cls);
    compile_schema(cls, scope.state(), resource_mapping, document_library, location, editor_root);
}

// An entry takes the class and one handle per parameter of its row.
#define KEM_OPERATION_ARITY(member, ...)                                                           \
    static_assert(arity<decltype(&member##_entry)>::value == member##_signature.count + 1,         \
                  #member "_entry does not take the class and the parameters of its table row");
// Stops the build when a table row and its entry drift apart. For example,
// create_dir_if_not_exists_entry takes two handles, so its row must list exactly one parameter.
KEM_OPERATIONS(KEM_OPERATION_ARITY)
#undef KEM_OPERATION_ARITY

// The method table, in OperationId order; each documentation is set at import.
PyMethodDef operation_defs[] = {
#define KEM_METHOD(member, ...)                                                                    \
    PyMethodDef{member##_signature.name,                                                           \
                reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(                    \
                    &operation_entry<member##_signature, &member##_entry>)),                       \
                METH_FASTCALL | METH_KEYWORDS, nullptr},
    KEM_OPERATIONS(KEM_METHOD)
#undef KEM_METHOD
};
// The loops below index this table up to op_count. It has no terminating null row because its rows
// are handed to PyCFunction_NewEx one by one, never as a whole table.
static_assert(std::size(operation_defs) == op_count);

// Expanded from the same table as operation_defs, operation_docs and operation_default_names, so
// one id picks the same operation in all four. A list written by hand could lose that order.
constexpr const OperationSignature* operation_signatures[] = {
#define KEM_OPERATION_SIGNATURE_ADDRESS(member, ...) &member##_signature,
    KEM_OPERATIONS(KEM_OPERATION_SIGNATURE_ADDRESS)
#undef KEM_OPERATION_SIGNATURE_ADDRESS
};

constexpr const char* operation_docs[] = {
#define KEM_OPERATION_DOC(member, ...) member##_doc,
    KEM_OPERATIONS(KEM_OPERATION_DOC)
#undef KEM_OPERATION_DOC
};

// Holds pointers to members of Names because the interned strings do not exist at compile time;
// exec_module resolves them once names is set. A null entry means the operation has no default.
constexpr PyObject* Names::* operation_default_names[] = {
#define KEM_OPERATION_DEFAULT(member, text, last_default, ...) last_default,
    KEM_OPERATIONS(KEM_OPERATION_DEFAULT)
#undef KEM_OPERATION_DEFAULT
};

// "name($cls, parameter, ..., last=default)\n--\n\n" and the documentation, made once and kept
// for the process: the method table points into them.
void set_operation_docs() {
    // Never freed, as the method table and the functions made from it point into these strings for
    // the rest of the process. A second execution of the module finds the pointer set and returns
    // at once.
    static std::string* texts = nullptr;
    if (texts) return;
    auto* made = new std::string[op_count];
    for (size_t id = 0; id < op_count; ++id) {
        const PyMethodDef& def = operation_defs[id];
        const OperationSignature& signature = *operation_signatures[id];
        // For parameters a and b with the default None on b, the finished line reads name($cls, a,
        // b=None). The dollar sign marks the bound first parameter, which inspect.signature leaves
        // out.
        std::string text = std::string(def.ml_name) + "($cls";
        for (size_t p = 0; p < signature.count; ++p) {
            text += ", ";
            text += signature.parameters[p];
        }
        if (signature.last_default) {
            // The repr gives the default as Python source, so a string appears in quotes and can
            // be parsed back. It reads the slot in operation_defaults, which therefore must be
            // filled before this function runs.
            nb::object shown = checked(PyObject_Repr(*signature.last_default));
            // The UTF-8 buffer belongs to shown, so it is copied into text while shown is still
            // alive.
            const char* utf8 = PyUnicode_AsUTF8(shown.ptr());
            if (!utf8) raise_pending();
            text += "=";
            text += utf8;
        }
        text += ")\n--\n\n";
        text += operation_docs[id];
        made[id] = std::move(text);
    }
    // Set only after every text is complete. If a repr raises halfway, texts stays null, no method
    // definition has been touched, and a later import attempt builds the texts again.
    texts = made;
    for (size_t id = 0; id < op_count; ++id)
        operation_defs[id].ml_doc = texts[id].c_str();
}

nb::object host_type(PyTypeObject& type) {
    return nb::borrow(reinterpret_cast<PyObject*>(&type));
}

// Maps annotations written as text to classes, by exact match. The text int gives the class int,
// which python_dict then maps to the integer type. A text such as list[int] is not a key, and
// since it is no class either, action_input_dict leaves that parameter out.
nb::object make_string_dict() {
    nb::object table = new_dict();
    set_item(table, nb::str("str"), host_type(PyUnicode_Type));
    set_item(table, nb::str("float"), host_type(PyFloat_Type));
    set_item(table, nb::str("int"), host_type(PyLong_Type));
    set_item(table, nb::str("bool"), host_type(PyBool_Type));
    set_item(table, nb::str("list"), host_type(PyList_Type));
    set_item(table, nb::str("dict"), host_type(PyDict_Type));
    return table;
}

// Maps Python classes to JSON type names. Classes are looked up by identity, not by inheritance,
// so bool finds its own row although it is a subclass of int, and a subclass of dict finds none.
nb::object make_python_dict() {
    nb::object table = new_dict();
    set_item(table, host_type(PyLong_Type), names->integer);
    set_item(table, host_type(PyFloat_Type), names->number);
    set_item(table, host_type(PyUnicode_Type), names->string);
    set_item(table, host_type(PyBool_Type), names->boolean);
    set_item(table, host_type(PyList_Type), names->array);
    set_item(table, host_type(PyDict_Type), names->object);
    return table;
}

// Returns a new dict on each call, so changing the fragment of one field class leaves the others
// alone. Without a format the key is absent, not None.
nb::object type_fragment(PyObject* type, PyObject* format = nullptr) {
    nb::object fragment = new_dict();
    set_item(fragment, names->type, type);
    if (format) set_item(fragment, names->format, format);
    return fragment;
}

// Maps the framework's field classes to property fragments, so init_framework must have run
// before. DateField gives a string type with the date format, whereas DateTimeField gives a string
// type without a format and TimestampField a number.
nb::object make_field_dict() {
    const Framework& f = *framework;
    const std::pair<PyObject*, nb::object> rows[] = {
        {f.DoubleField, type_fragment(names->number)},
        {f.FloatField, type_fragment(names->number)},
        {f.Int64Field, type_fragment(names->integer)},
        {f.DateField, type_fragment(names->string, names->date)},
        {f.TimestampField, type_fragment(names->number)},
        {f.UInt64Field, type_fragment(names->integer)},
        {f.Int32Field, type_fragment(names->integer)},
        {f.Fixed64Field, type_fragment(names->integer)},
        {f.Fixed32Field, type_fragment(names->integer)},
        {f.DateTimeField, type_fragment(names->string)},
        {f.TimeField, type_fragment(names->string, names->time)},
        {f.ByteField, type_fragment(names->string)},
        {f.CompressedStringField, type_fragment(names->string)},
        {f.UInt32Field, type_fragment(names->integer)},
        {f.SFixed32Field, type_fragment(names->integer)},
        {f.SFixed64Field, type_fragment(names->integer)},
        {f.IntField, type_fragment(names->integer)},
        {f.BooleanField, type_fragment(names->boolean)},
        {f.StringField, type_fragment(names->string)},
        {f.DecimalField, type_fragment(names->string)},
        {f.JsonField, type_fragment(names->string)},
    };
    nb::object table = new_dict();
    // The rows hold the field classes as plain pointers owned by the framework table; the dict
    // takes its own references to classes and fragments.
    for (const auto& [field_class, fragment] : rows)
        set_item(table, field_class, fragment);
    return table;
}

// Reads the message classes from the framework table, so it too depends on init_framework.
nb::object make_known_messages() {
    const Framework& f = *framework;
    nb::object list = new_list();
    for (PyObject* message :
         {f.KemCollectionDeleteMsg, f.KemDocumentDeleteMsg, f.KemErrorMessage, f.KemActionResult})
        append(list, message);
    return list;
}

nb::object make_schema_types() {
    struct VariantRow {
        const char* name;
        const char* title;
        bool show_hidden;
        bool list_member;
        bool key_read_only;
    };
    // The order matters: the dict keeps it, and signature_schema takes the first key as the
    // variant for its reference URLs. Putting another row in front of schema_action would change
    // the target of each reference in an action's schema.
    const VariantRow rows[] = {
        {"schema_action", "{}", false, false, false},
        {"schema_list", "{} List", true, true, false},
        {"schema_create", "Create {}", true, false, false},
        {"schema_modify", "Edit {}", false, false, true},
    };
    nb::object table = new_dict();
    for (const VariantRow& row : rows) {
        nb::object variant_info = new_dict();
        // The braces in the title are stored as they stand; no document name is filled in at
        // import.
        set_item(variant_info, names->title, nb::str(row.title));
        set_item(variant_info, names->show_hidden, nb::bool_(row.show_hidden));
        set_item(variant_info, names->external, Py_False);
        // These two keys exist only where they are true: list_member on schema_list and
        // key_read_only on schema_modify. Code reading them from another variant must cope with a
        // missing key, whereas show_hidden and external are present on each one.
        if (row.list_member) set_item(variant_info, names->list_member, Py_True);
        if (row.key_read_only) set_item(variant_info, names->key_read_only, Py_True);
        set_item(table, nb::str(row.name), variant_info);
    }
    return table;
}

nb::object make_id_field() {
    nb::object link = new_dict();
    set_item(link, names->rel, nb::str("Go to document"));
    // Both pairs of braces belong to the stored text. Passing it through str.format would reduce
    // them to a single pair.
    set_item(link, names->href, nb::str("./_id/{{self}}"));
    nb::object links = new_list();
    append(links, link);
    nb::object template_ = new_dict();
    set_item(template_, names->title, nb::str("Document ID"));
    set_item(template_, names->type, names->string);
    set_item(template_, names->links, links);
    return template_;
}

// Fills a namespace with the tables and the operations, then calls type() on it. It needs names,
// framework and operation_defaults to be set, and a failing step throws before the class exists.
nb::object make_compiler_class() {
    nb::object module_name_text = nb::str(module_name);
    nb::object ns = new_dict();
    // Set explicitly because type() would otherwise take __module__ from the globals of whatever
    // Python code is running the import.
    set_item(ns, nb::str("__module__"), module_name_text);
    set_item(ns, nb::str("__qualname__"), nb::str(class_name));
    set_item(ns, nb::str("__doc__"), nb::str("Generate Json Editor Schema from data model"));

    // Derived compilers inherit these very objects. Changing a table in place through a subclass
    // changes it for every compiler that has not defined its own, so a subclass that needs other
    // rows should assign a copy.
    set_item(ns, names->string_dict, make_string_dict());
    set_item(ns, names->python_dict, make_python_dict());
    set_item(ns, names->field_dict, make_field_dict());
    set_item(ns, names->known_messages, make_known_messages());
    set_item(ns, names->schema_types, make_schema_types());
    set_item(ns, names->id_field, make_id_field());

    set_operation_docs();
    for (size_t id = 0; id < op_count; ++id) {
        PyMethodDef& def = operation_defs[id];
        // The function object keeps a pointer to def instead of copying it, which is why the
        // method table has static storage. Its self is null: the classmethod around it passes the
        // class as the first positional argument, which becomes the cls of the entry.
        nb::object function = checked(PyCFunction_NewEx(&def, nullptr, module_name_text.ptr()));
        nb::object method = checked(PyClassMethod_New(function.ptr()));
        set_item(ns, nb::str(def.ml_name), method);
        // The namespace has its own reference to the classmethod. Releasing this one hands it to
        // installed_operations, so the object stays alive even if the attribute on the class is
        // later replaced or deleted.
        installed_operations[id] = method.release().ptr();
    }

    nb::object bases = checked(PyTuple_New(0));
    // With an empty tuple of bases the class derives directly from object. type() copies the
    // namespace, so entries added to ns afterwards would not reach the class.
    return call(reinterpret_cast<PyObject*>(&PyType_Type), {nb::str(class_name), bases, ns});
}

// The framework classes, the interned names and the installed operations are process-wide, made
// once for the interpreter that imports the module first; another interpreter would see objects
// of the main one (or, once that interpreter is gone, freed ones). So the module refuses every
// interpreter but the main one, declared where the host knows the declaration and checked here
// for every host.
int exec_module(PyObject* module) {
    // Checked before anything else, so that a sub-interpreter never touches the process-wide
    // pointers.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        nb::object message =
            nb::str("kem_compiler_jsoneditor.compiler supports only the main interpreter, not a "
                    "sub-interpreter");
        nb::object name = nb::str(module_name);
        PyErr_SetImportError(message.ptr(), name.ptr(), nullptr);
        return -1;
    }
    // A module can be executed again, for example after its removal from sys.modules. The guards
    // then keep the first names and framework, so objects made earlier still match them. Returning
    // -1 requires a pending Python exception, which each failing initialiser has to leave behind.
    if (!names && !init_names()) return -1;
    if (!framework && !init_framework()) return -1;
    if (!init_call_state() || !compat::init_dict_watching()) return -1;
    // This has to come after init_names, which provides the values, and before
    // make_compiler_class, whose documentation step reads the slots.
    for (size_t id = 0; id < op_count; ++id) {
        if (operation_default_names[id])
            operation_defaults[id] = names->*operation_default_names[id];
    }
    // The helpers report Python errors by throwing, but the caller is C code in the interpreter,
    // which a C++ exception must not cross. restore makes the error pending again, as the -1
    // result demands.
    try {
        nb::object compiler_class = make_compiler_class();
        // AddObjectRef takes a new reference of its own, so compiler_class can safely drop its
        // reference at the end of the block.
        checked_status(PyModule_AddObjectRef(module, class_name, compiler_class.ptr()));
    } catch (nb::python_error& error) {
        error.restore();
        return -1;
    }
    return 0;
}

// The host runs the exec slot after it has created the module object. The zero entry ends the
// list, and the interpreter slot is left out when the Python headers do not define it, leaving the
// check in exec_module to do the work.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
#ifdef Py_mod_multiple_interpreters
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

// The size of 0 says that the module keeps no state of its own, as everything lives in
// process-wide variables. Multi-phase initialisation does not accept a negative size here.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "compiler",
    "Compiles document framework models into JSON Schema files for a browser JSON editor.",
    0,
    baseline_functions,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace
} // namespace kem

// The import system finds this function by its name, PyInit_ plus the last part of the module
// path, so renaming the module means renaming it too. It returns the definition, not a finished
// module; the host then creates the module and calls exec_module through the slot.
extern "C" PyMODINIT_FUNC PyInit_compiler() {
    return PyModuleDef_Init(&kem::module_def);
}
