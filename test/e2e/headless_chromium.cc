/*
 * Runs a headless Chromium once per call through /bin/sh, with a fresh profile inside a temporary
 * directory, and waits for it to exit. DumpDom and Screenshot build the mode-specific flags and
 * pass them to RunChromium. RunChromium adds the shared flags, sends standard error to a file for
 * failure messages and stops Chromium after 90 seconds.
 */
#include "headless_chromium.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "child_process.h"

namespace e2e {

namespace {

// Wraps s in single quotes for the shell; each embedded quote becomes '\'' (close, escaped quote,
// reopen), so it's turns into 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs chromium with `extra` arguments; its standard output goes to `out`.
agentkit::Error RunChromium(const std::string& url, const std::string& extra,
                            const std::string& out, const TempDir& dir) {
  const std::string binary = ChromiumBinary();
  if (binary.empty()) return agentkit::Errorf("chromium is not installed");
  // exec replaces the shell, so the child process is Chromium itself and the kill below reaches
  // it. `extra` is inserted unquoted, so callers must quote any path inside it.
  const std::string command =
      "exec " + Quote(binary) +
      " --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking"
      " --disable-component-update --disable-sync --user-data-dir=" +
      Quote(dir.File("profile")) + " " + extra + " " + Quote(url) + " 2>" +
      Quote(dir.File("chromium.err"));
  ChildProcess p;
  if (agentkit::Error err = p.Start({"/bin/sh", "-c", command}, {}, out)) return err;
  if (!WaitUntil([&] { return !p.Running(); }, std::chrono::seconds(90))) {
    p.Stop(SIGKILL, std::chrono::seconds(5));
    return agentkit::Errorf("chromium did not finish within 90 s");
  }
  if (p.ExitCode() != 0) {
    return agentkit::Errorf("chromium failed:\n{}", ReadFile(dir.File("chromium.err")));
  }
  return {};
}

}  // namespace

std::string ChromiumBinary() {
  for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return "";
}

agentkit::Result<std::string> DumpDom(const std::string& url, int budget_ms) {
  TempDir dir;
  const std::string out = dir.File("dom.html");
  if (agentkit::Error err = RunChromium(
          url, "--virtual-time-budget=" + std::to_string(budget_ms) + " --dump-dom", out, dir)) {
    return err;
  }
  return ReadFile(out);
}

agentkit::Error Screenshot(const std::string& url, const std::string& path, int width, int height,
                           int budget_ms) {
  TempDir dir;
  std::error_code ec;
  // Removing an earlier file first means the existence check below only passes if this run wrote
  // the screenshot.
  std::filesystem::remove(path, ec);
  const std::string extra =
      "--hide-scrollbars --window-size=" + std::to_string(width) + "," + std::to_string(height) +
      " --virtual-time-budget=" + std::to_string(budget_ms) + " --screenshot=" + Quote(path);
  if (agentkit::Error err = RunChromium(url, extra, dir.File("out.txt"), dir)) return err;
  if (!std::filesystem::exists(path)) return agentkit::Errorf("chromium wrote no screenshot");
  return {};
}

}  // namespace e2e
