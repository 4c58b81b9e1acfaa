"use strict";
// Defaults for json-editor that the compiled forms rely on, for 1.3.2 and 2.x alike; load this
// script after json-editor's and before the first `new JSONEditor(...)`.
//
// json-editor 2.x checks the format of every date, time and datetime-local field, an empty one
// too, so an optional date left empty would block the form ("Date must be in the format
// YYYY-MM-DD"). An empty field is a field without a value, as in 1.3.2: its format is not
// checked. 2.x does not export its validator class, so the check is replaced on the class of
// the first validator an editor creates, before that validator's first use; 1.3.2 has no such
// check and is left alone.
(function () {
  if (typeof JSONEditor === "undefined") return;
  let patched = false;

  function allowEmptyDateTime(prototype) {
    const check = prototype._validateDateTimeSubSchema;
    if (typeof check !== "function") return;
    prototype._validateDateTimeSubSchema = function (schema, value, path) {
      return value === "" ? [] : check.call(this, schema, value, path);
    };
  }

  Object.defineProperty(JSONEditor.prototype, "validator", {
    configurable: true,
    get: function () {
      return undefined;
    },
    set: function (validator) {
      if (!patched && validator) {
        patched = true;
        allowEmptyDateTime(Object.getPrototypeOf(validator));
      }
      Object.defineProperty(this, "validator", {
        value: validator, writable: true, configurable: true, enumerable: true,
      });
    },
  });
})();
