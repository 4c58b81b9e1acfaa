"use strict";
// The preview page: every resource's forms, or the one form that ?schema= names.
(function () {
  // Read by people through the page and by the browser tests through window.kemPreview.
  const state = {
    editors: {}, ready: [], failed: [], errors: [], refused: [], expected: null, theme: null,
    editor: null,
  };
  window.kemPreview = state;

  // The editor lines the server can name (meta kem-editor), by what the page calls them.
  const EDITOR_LABELS = { "1": "json-editor 1.3.2", "2": "json-editor 2.x" };

  // json-editor writes descriptions into the page as HTML; the model's descriptions are text,
  // so a theme derived from the chosen one writes them as text. 2.x's themes are classes,
  // 1.3.2's are made with extend().
  function textDescriptionTheme(base) {
    if (typeof base.extend !== "function") {
      return class extends base {
        getDescription(text) {
          const element = super.getDescription("");
          element.textContent = text;
          return element;
        }
        getFormInputDescription(text) {
          const element = super.getFormInputDescription("");
          element.textContent = text;
          return element;
        }
      };
    }
    return base.extend({
      getDescription: function (text) {
        const element = this._super("");
        element.textContent = text;
        return element;
      },
      getFormInputDescription: function (text) {
        const element = this._super("");
        element.textContent = text;
        return element;
      },
    });
  }

  function chooseTheme() {
    const meta = document.querySelector('meta[name="kem-editor-theme"]');
    const wanted = meta ? meta.content : "html";
    const themes = JSONEditor.defaults.themes;
    const base = themes[wanted] ? wanted : "html";
    const name = "kem_text_" + base;
    if (!themes[name]) themes[name] = textDescriptionTheme(themes[base]);
    state.theme = base;
    return name;
  }

  function make(tag, text, attributes) {
    const element = document.createElement(tag);
    if (text) element.textContent = text;
    for (const [name, value] of Object.entries(attributes || {})) element.setAttribute(name, value);
    return element;
  }

  function reportProblem(message) {
    const box = document.getElementById("problems");
    box.hidden = false;
    box.appendChild(make("p", message, { class: "problem" }));
  }

  window.addEventListener("error", function (event) {
    const message = String(event.error || event.message);
    state.errors.push(message);
    reportProblem(message);
  });
  // json-editor 2.x loads a form's schemas in promises: a failure there is a rejection.
  window.addEventListener("unhandledrejection", function (event) {
    const message = String(event.reason);
    state.errors.push(message);
    reportProblem(message);
  });

  // The path of a schema on this server under /static/, or null for any other URL (another
  // origin, javascript:, data:, //host, a path outside /static/).
  function staticSchemaPath(text) {
    let url;
    try {
      url = new URL(text, window.location.origin);
    } catch (error) {
      return null;
    }
    if (url.origin !== window.location.origin || !url.pathname.startsWith("/static/")) return null;
    return url.pathname + url.search;
  }

  function addForm(parent, heading, url, theme) {
    const article = make("article", null, { "data-url": url });
    const title = make("h3", heading);
    title.appendChild(make("a", "open alone", { href: "/?schema=" + encodeURIComponent(url) }));
    title.appendChild(make("a", "JSON", { href: url }));
    const holder = make("div", null, { class: "editor" });
    const details = make("details");
    details.appendChild(make("summary", "Value"));
    const value = make("pre");
    details.appendChild(value);
    article.append(title, holder, details);
    parent.appendChild(article);

    if (theme === null) {
      state.failed.push(url);
      article.appendChild(make("p", "The json-editor script did not load.", { class: "problem" }));
      return;
    }
    try {
      const editor = new JSONEditor(holder, { schema: { $ref: url }, ajax: true, theme: theme });
      state.editors[url] = editor;
      editor.on("ready", function () {
        article.dataset.ready = "true";
        state.ready.push(url);
      });
      editor.on("change", function () {
        if (editor.ready) value.textContent = JSON.stringify(editor.getValue(), null, 2);
      });
    } catch (error) {
      state.failed.push(url);
      console.error("form " + url + ": " + error);
      article.appendChild(make("p", String(error), { class: "problem" }));
    }
  }

  function showResources(listing, theme) {
    const main = document.getElementById("forms");
    let count = 0;
    for (const resource of listing.resources) {
      const section = make("section", null, { "data-resource": resource.name });
      section.appendChild(make("h2", resource.name));
      const forms = make("div", null, { class: "forms" });
      section.appendChild(forms);
      main.appendChild(section);
      for (const variant of resource.variants) {
        addForm(forms, variant.name, variant.url, theme);
        count += 1;
      }
      for (const action of resource.actions) {
        addForm(forms, "action " + action.name, action.url, theme);
        count += 1;
      }
    }
    const names = listing.resources.length === 1 ? "resource" : "resources";
    document.getElementById("summary").textContent =
      listing.resources.length + " " + names + ", " + count + " forms, from " + listing.outdir;
    state.expected = count;
  }

  function editorLabel() {
    const meta = document.querySelector('meta[name="kem-editor"]');
    return EDITOR_LABELS[meta ? meta.content : ""] || "json-editor";
  }

  function start() {
    const theme = typeof JSONEditor === "undefined" ? null : chooseTheme();
    state.editor = editorLabel();
    const running = make("p", "Forms in " + state.editor + ", theme " + (state.theme || "none"),
      { id: "editor" });
    document.querySelector("header").appendChild(running);
    const summary = document.getElementById("summary");
    const single = new URLSearchParams(window.location.search).get("schema");
    if (single) {
      const url = staticSchemaPath(single);
      if (url === null) {
        state.refused.push(single);
        state.expected = 0;
        summary.textContent = "No form shown ";
        summary.appendChild(make("a", "all forms", { href: "/" }));
        reportProblem(
          "Refused ?schema=" + single + ": only schema paths under /static/ of this server are shown."
        );
        return;
      }
      summary.textContent = "One form: " + url + " ";
      summary.appendChild(make("a", "all forms", { href: "/" }));
      addForm(document.getElementById("forms"), url, url, theme);
      state.expected = 1;
    } else {
      fetch("/resources.json")
        .then(function (response) {
          if (!response.ok) throw new Error("/resources.json: HTTP " + response.status);
          return response.json();
        })
        .then(function (listing) { showResources(listing, theme); })
        .catch(function (error) {
          console.error(String(error));
          reportProblem(String(error));
        });
    }
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
})();
