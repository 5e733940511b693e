#include "picker_script.h"

namespace corvane::emulator {

std::string picker_script(const std::string& result_json) {
    // The result is JSON, which is also a valid JavaScript expression; "<" is
    // escaped by the caller's JSON writer only in names, so guard </script>.
    std::string safe;
    for (char c : result_json) {
        if (c == '<') {
            safe += "\\u003c";
        } else {
            safe.push_back(c);
        }
    }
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
  function Picker(callback) { this.callback = callback; this.visible = false; }
  Picker.prototype.setVisible = function (visible) {
    this.visible = !!visible;
    if (this.visible && this.callback) {
      var self = this;
      setTimeout(function () {
        self.visible = false;
        self.callback(JSON.parse(JSON.stringify(result)));
      }, 0);
    }
    return this;
  };
  Picker.prototype.isVisible = function () { return this.visible; };
  Picker.prototype.dispose = function () { this.visible = false; this.callback = null; };
  function PickerBuilder() { this.callback = null; }
  chain(PickerBuilder, ["setDeveloperKey", "setAppId", "setOAuthToken", "addView", "setOrigin",
                        "setTitle", "setMaxItems", "enableFeature", "disableFeature",
                        "setLocale", "setSize"]);
  PickerBuilder.prototype.setCallback = function (fn) { this.callback = fn; return this; };
  PickerBuilder.prototype.build = function () { return new Picker(this.callback); };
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
