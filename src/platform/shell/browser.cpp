/*
 * Writes a small HTML page that redirects to a window's address, then has a background task hand
 * that file to the desktop's default opener. The caller gets no result: each failure ends as a
 * warning in the diagnostics.
 */
#include <sys/stat.h>

#include "infra/diagnostics.h"
#include "infra/files.h"
#include "infra/tasks.h"
#include "infra/text.h"
#include "platform/shell/app_core.h"
#include "platform/desktop.h"
#include "platform/shell/plugins.h"
#include "platform/shell/single_instance.h"

namespace halvet::shell {

// The browser is opened on a private launcher file that redirects to the page, so the
// window token never appears in a process's argument list.
void AppCore::open_browser(const WindowRecord& window) {
  const std::string address = page_address_for(port, window);
  auto dir = runtime_dir();
  if (!dir) {
    diag(DiagLevel::warn, "cannot open the browser: " + dir.error());
    return;
  }
  // The name depends only on the label, so opening the same window again replaces its earlier
  // launcher.
  const auto launcher = *dir / ("open-" + window.label + ".html");
  // The address lands inside two double-quoted attributes, so it must be escaped for HTML first.
  const std::string escaped = escape_html(address);
  const std::string html = "<!doctype html><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
                           "<meta http-equiv=\"refresh\" content=\"0;url=" + escaped + "\"><title>Halvet Desktop</title>"
                           "<a href=\"" + escaped + "\">Open Halvet Desktop</a>\n";
  // Mode 0600 because the page holds the window's token.
  if (Status st = write_file_atomic(launcher, html, 0600); !st) {
    diag(DiagLevel::warn, "cannot write the browser launcher: " + st.error());
    return;
  }
  // The task captures its own copy of the path, so it needs neither `window` nor this object.
  const std::string target = launcher.string();
  spawn([target](std::stop_token) {
    if (Status st = platform::open_with_default(target); !st) {
      diag(DiagLevel::warn, "cannot open the browser (" + st.error() + "); open the printed address instead");
    }
  });
}

}  // namespace halvet::shell
