/*
 * Builds the JavaScript a page loads in place of Google's Picker loader, with one JSON result
 * written into it. The script puts gapi.load and google.picker on window; the page configures a
 * PickerBuilder, builds a Picker and calls setVisible(true), which schedules the answer with a
 * zero timeout. A "choose" result draws a chooser in the page, and the callback runs once the user
 * picks, creates or cancels. Other results reach the callback directly, as a fresh copy. Creating
 * a folder loads a second script from result.create, which calls a temporary global function with
 * the new document or an error.
 */
#include "picker_script.h"

namespace corvane::emulator {

std::string picker_script(const std::string& result_json) {
    // The result is JSON, which is also a valid JavaScript expression; "<" is
    // escaped by the caller's JSON writer only in names, so guard </script>.
    std::string safe;
    // Working byte by byte is enough, because no byte of a multi-byte UTF-8 character equals "<".
    // Text the caller has already escaped holds no "<" and passes through unchanged.
    for (char c : result_json) {
        if (c == '<') {
            safe += "\\u003c";
        } else {
            safe.push_back(c);
        }
    }
    // The JS delimiter is needed because the script itself contains a parenthesis followed by a
    // quote, which would end a plain raw string. Methods named in chain() only return this, so
    // those settings have no effect. The temporary callback must satisfy picker_new_folder's
    // identifier check: 21 letters plus a 13-digit time make 34 characters, within its limit of
    // 64. In the cancel handler, answer() shows the status line again, so hiding it has to come
    // afterwards. answer() also tests picker.callback, because dispose() may have cleared it while
    // the chooser was open.
    return R"JS((function () {
  "use strict";
  var result = )JS" +
           safe + R"JS(;
  function chain(target, names) {
    names.forEach(function (name) {
      target.prototype[name] = function () { return this; };
    });
  }
  function DocsView(viewId) { this.viewId = viewId || "all"; }
  chain(DocsView, ["setIncludeFolders", "setSelectFolderEnabled", "setMimeTypes", "setParent",
                   "setMode", "setOwnedByMe", "setEnableDrives", "setQuery", "setStarred"]);
  function Picker(callback, token) {
    this.callback = callback;
    this.token = token;
    this.visible = false;
  }
  function element(tag, text, style) {
    var node = document.createElement(tag);
    if (text) node.textContent = text;
    if (style) node.setAttribute("style", style);
    return node;
  }
  // The user's choice: My Drive's folders, a new folder, or cancel.
  function showChooser(picker) {
    var box = element("div", "", "border:1px solid #dadce0;border-radius:8px;padding:16px 20px;" +
                      "max-width:520px;margin-top:1rem;background:#fff");
    box.id = "emulatedPicker";
    // The page's own line ("Loading Google Drive...") hides behind the
    // chooser, as behind Google's dialog, and comes back with the answer.
    var status = document.getElementById("status");
    if (status) status.style.display = "none";
    function answer(data) {
      if (box.parentNode) box.parentNode.removeChild(box);
      if (status) status.style.display = "";
      picker.visible = false;
      if (picker.callback) picker.callback(data);
    }
    function pick(doc) { answer({ action: "picked", docs: [doc] }); }
    box.appendChild(element("h3", "My Drive (Google emulator)", "margin-top:0"));
    if (!result.folders.length) {
      box.appendChild(element("p", "My Drive has no folders yet. Create one below."));
    }
    var list = element("ul", "", "list-style:none;padding:0");
    result.folders.forEach(function (doc) {
      var item = element("li", "", "margin:4px 0");
      var button = element("button", doc.name, "min-width:240px;text-align:left");
      button.type = "button";
      button.onclick = function () { pick(doc); };
      item.appendChild(button);
      list.appendChild(item);
    });
    box.appendChild(list);
    var form = element("form", "", "display:flex;gap:8px;margin:12px 0");
    box.appendChild(element("p", "Or make a new folder in My Drive:", "margin-bottom:0"));
    var name = element("input", "", "flex:1");
    name.placeholder = "Folder name";
    if (!result.folders.length) name.value = "Backups";
    name.setAttribute("aria-label", "New folder name");
    var create = element("button", "Create folder and choose it");
    create.type = "submit";
    var note = element("p", "", "color:#c5221f");
    form.onsubmit = function (event) {
      event.preventDefault();
      var wanted = name.value.trim();
      if (!wanted) return;
      var callbackName = "emulatedPickerCreated" + Date.now();
      window[callbackName] = function (doc) {
        delete window[callbackName];
        if (doc && doc.id) pick(doc); else note.textContent = (doc && doc.error) || "Not created.";
      };
      var loader = document.createElement("script");
      loader.src = result.create + "?name=" + encodeURIComponent(wanted) + "&access_token=" +
                   encodeURIComponent(picker.token || "") + "&callback=" + callbackName;
      document.head.appendChild(loader);
    };
    form.appendChild(name);
    form.appendChild(create);
    box.appendChild(form);
    box.appendChild(note);
    var cancel = element("button", "Cancel");
    cancel.type = "button";
    // Google's dialog simply closes; the stand-in says what happened and
    // offers the folders again.
    cancel.onclick = function () {
      answer({ action: "cancel" });
      var again = element("div", "", "margin-top:1rem");
      again.id = "emulatedPickerCancelled";
      again.appendChild(element("p", "No folder was chosen. Close this tab to leave the " +
                                     "destination as it is, or choose again."));
      var reopen = element("button", "Choose again");
      reopen.type = "button";
      reopen.onclick = function () {
        if (again.parentNode) again.parentNode.removeChild(again);
        picker.visible = true;
        showChooser(picker);
      };
      again.appendChild(reopen);
      if (status) status.style.display = "none";
      document.body.appendChild(again);
    };
    box.appendChild(cancel);
    document.body.appendChild(box);
  }
  Picker.prototype.setVisible = function (visible) {
    this.visible = !!visible;
    if (this.visible && this.callback) {
      var self = this;
      setTimeout(function () {
        if (result.action === "choose") return showChooser(self);
        self.visible = false;
        self.callback(JSON.parse(JSON.stringify(result)));
      }, 0);
    }
    return this;
  };
  Picker.prototype.isVisible = function () { return this.visible; };
  Picker.prototype.dispose = function () { this.visible = false; this.callback = null; };
  function PickerBuilder() { this.callback = null; this.token = ""; }
  chain(PickerBuilder, ["setDeveloperKey", "setAppId", "addView", "setOrigin",
                        "setTitle", "setMaxItems", "enableFeature", "disableFeature",
                        "setLocale", "setSize"]);
  PickerBuilder.prototype.setCallback = function (fn) { this.callback = fn; return this; };
  PickerBuilder.prototype.setOAuthToken = function (token) { this.token = token; return this; };
  PickerBuilder.prototype.build = function () { return new Picker(this.callback, this.token); };
  var google = window.google = window.google || {};
  google.picker = {
    ViewId: { DOCS: "all", FOLDERS: "folders" },
    Action: { PICKED: "picked", CANCEL: "cancel", ERROR: "error", LOADED: "loaded" },
    Response: { ACTION: "action", DOCUMENTS: "docs", PARENTS: "parents", VIEW: "viewToken" },
    Document: { ID: "id", NAME: "name", MIME_TYPE: "mimeType", URL: "url",
                PARENT_ID: "parentId", ICON_URL: "iconUrl", LAST_EDITED_UTC: "lastEditedUtc" },
    Feature: { NAV_HIDDEN: "navHidden", MULTISELECT_ENABLED: "multiselectEnabled",
               SUPPORT_DRIVES: "supportDrives" },
    DocsView: DocsView,
    PickerBuilder: PickerBuilder
  };
  window.gapi = window.gapi || {};
  window.gapi.load = function (name, config) {
    var callback = typeof config === "function" ? config : (config && config.callback);
    if (callback) setTimeout(callback, 0);
  };
})();
)JS";
}

}  // namespace corvane::emulator
