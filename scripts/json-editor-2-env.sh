# Sourced, from the checkout's root, by the scripts that install or run the browser tests: where
# json-editor 2.x is installed for them and where the tests and the preview look for it. Inside
# the checkout, so that the sid root, which sees the checkout at the same path, finds it too. A
# value set before is kept.
export KEM_JSON_EDITOR_2_JS=${KEM_JSON_EDITOR_2_JS:-$PWD/build/json-editor-2/jsoneditor.js}
