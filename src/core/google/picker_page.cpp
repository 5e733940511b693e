/*
 * Builds the HTML page that opens the Google Picker in a browser and posts the chosen folder back
 * to the server the page came from. picker_page() sets values into fixed text: the loader address
 * as an HTML attribute through html_escape(), the configuration and the nonce as script literals
 * through escape_json_for_script(). In the browser the loader calls showPicker, the picker calls
 * onPicked, and the first document's id and name go out by POST; only status 204 counts as
 * received.
 */
#include "core/google/picker_page.h"

#include <nlohmann/json.hpp>

#include "core/base/html_escape.h"

namespace corvane::picker {

std::string escape_json_for_script(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
                   (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
            // Line and paragraph separators end a line in older JavaScript.
            out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            // The separator takes three bytes; the loop's own step covers the first, so with i = 4
            // the next byte looked at is 7.
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The result holds the access token in readable form, so it must not end up in a log. The template
// adds no quotes or braces of its own, because dump() supplies the whole literal.
std::string config_script_literal(const PickerConfig& config) {
    nlohmann::ordered_json object;
    object["apiKey"] = config.api_key;
    object["projectNumber"] = config.project_number;
    object["accessToken"] = config.access_token;
    // Broken UTF-8 in a stored value must not stop the page from being built.
    return escape_json_for_script(
        object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string picker_page(const PickerConfig& config, std::string_view loader_url,
                        std::string_view nonce) {
    // The nonce goes through JSON too, which gives it its quotes and escapes any quote within it.
    // "selected" is a relative address: a page served at /a/b posts to /a/selected, so the serving
    // side must offer both under the same folder.
    return R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Choose Google Drive folder</title>
<style>
body { font-family: "Segoe UI", sans-serif; font-size: 16px; margin: 3rem; color: #202124; }
#status { color: #5f6368; }
</style>
<script src=")HTML" +
           html_escape(loader_url) + R"HTML("></script>
</head>
<body>
<h2>Choose a Google Drive destination folder</h2>
<p id="status">Loading Google Drive...</p>
<script>
(function () {
  "use strict";
  var config = )HTML" +
           config_script_literal(config) + R"HTML(;
  var nonce = )HTML" +
           escape_json_for_script(
               nlohmann::json(std::string(nonce))
                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) +
           R"HTML(;
  var statusLine = document.getElementById("status");

  function showResult(sent) {
    statusLine.textContent = sent
      ? "Folder selected. You can close this tab."
      : "The folder could not be sent to Corvane. Please choose again.";
  }

  function onPicked(data) {
    if (data[google.picker.Response.ACTION] !== google.picker.Action.PICKED) return;
    var body;
    try {
      var doc = data[google.picker.Response.DOCUMENTS][0];
      body = JSON.stringify({ id: doc[google.picker.Document.ID],
                              name: doc[google.picker.Document.NAME] });
    } catch (error) {
      showResult(false);
      return;
    }
    fetch("selected", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Picker-Nonce": nonce },
      body: body,
      cache: "no-store",
      credentials: "omit"
    }).then(function (response) { showResult(response.status === 204); },
            function () { showResult(false); });
  }

  function showPicker() {
    var view = new google.picker.DocsView(google.picker.ViewId.FOLDERS)
      .setIncludeFolders(true)
      .setSelectFolderEnabled(true);
    new google.picker.PickerBuilder()
      .setDeveloperKey(config.apiKey)
      .setAppId(config.projectNumber)
      .setOAuthToken(config.accessToken)
      .addView(view)
      .setCallback(onPicked)
      .build()
      .setVisible(true);
  }

  // Without the loader (Google unreachable) the page simply stays as it is.
  if (window.gapi && gapi.load) gapi.load("picker", { callback: showPicker });
})();
</script>
</body>
</html>
)HTML";
}

}  // namespace corvane::picker
