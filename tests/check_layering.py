#!/usr/bin/env python3
"""The modules that must not depend on each other: a file may not reach a
header of the layer above it through any chain of project includes. Each
rule is "file must not reach header" or "file must reach header" (the latter
keeps the walk itself honest)."""
import functools
import os
import re
import sys

src = sys.argv[1] if len(sys.argv) > 1 else "."
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]*)"', re.M)
WIDGETS = re.compile(
    r"^\s*#\s*include\s*<(QtWidgets|QWidget|QDialog|QMainWindow|QApplication|QMenu|QMenuBar|QMessageBox|"
    r"QSystemTrayIcon|QLabel|QPushButton|QLineEdit|QTextBrowser|QTreeWidget|QTabWidget|QLayout|QBoxLayout|"
    r"QVBoxLayout|QHBoxLayout|QGridLayout|QProgressBar|QSlider|QComboBox|QCheckBox|QFrame|QScrollArea|"
    r"QToolButton)[/>]",
    re.M,
)
failures = []


def text(path):
    with open(os.path.join(src, path), encoding="utf-8", errors="replace") as f:
        return f.read()


@functools.lru_cache(maxsize=None)
def includes(path):
    return [inc for inc in INCLUDE.findall(text(path)) if os.path.isfile(os.path.join(src, inc))]


@functools.lru_cache(maxsize=None)
def reach(path):
    seen, queue = set(), list(includes(path))
    while queue:
        inc = queue.pop()
        if inc not in seen:
            seen.add(inc)
            queue.extend(includes(inc))
    return frozenset(seen)


def files_of(*folders):
    out = []
    for folder in folders:
        for name in sorted(os.listdir(os.path.join(src, folder))):
            if name.endswith((".h", ".cpp")):
                out.append(f"{folder}/{name}")
    return out


def exists(path):
    if not os.path.isfile(os.path.join(src, path)):
        failures.append(f"missing {path}")
        return False
    return True


def forbid(path, *headers):
    if exists(path):
        for header in headers:
            if header in reach(path):
                failures.append(f"{path} reaches {header}")


def require(path, header):
    if exists(path) and header not in reach(path):
        failures.append(f"{path} does not reach {header}")


# Request builders read a dialog value: no transaction, socket or lookup.
for path in ["halvek/sip_builders.h", "halvek/sip_builders.cpp", "halvek/sip_dialog.h", "halvek/sip_dialog.cpp"]:
    forbid(path, "halvek/sip_transaction.h", "halvek/sip_socket_thread.h", "halvek/dns_srv.h", "halvek/sip_lookup.h")
require("halvek/sip_transaction.cpp", "halvek/sip_builders.h")
require("halvek/sip_transaction.h", "halvek/sip_dialog.h")

# The codec table describes codecs; the states read the table, not back.
for path in ["tesmar/codec_table.h", "tesmar/codec_table.cpp"]:
    forbid(path, "tesmar/codec_state.h")
require("tesmar/codec_state.cpp", "tesmar/codec_table.h")

# Platform and the shared classes sit below the libraries and their
# bindings: no library header, no export table.
for path in files_of("platform", "shared"):
    forbid(path, "halvek/halvek.h", "tesmar/tesmar.h", "sondel/sondel.h", "mixbo/mixbo.h",
           "bindings/library_exports.h")

# The foundation has no engine; neither has widgets, in their own files or in
# any project header they reach.
for path in files_of("quorix/foundation"):
    bad = sorted(h for h in reach(path) if h.startswith(("quorix/engine/", "quorix/ui/")))
    failures.extend(f"{path} reaches {h}" for h in bad)
for path in files_of("quorix/engine", "quorix/foundation"):
    for reached in [path, *sorted(reach(path))]:
        if WIDGETS.search(text(reached)):
            failures.append(f"{path} reaches Qt Widgets (in {reached})")
    bad = sorted(h for h in reach(path) if h.startswith("quorix/ui/"))
    failures.extend(f"{path} reaches {h}" for h in bad)

# The windows see the engine through the snapshot and command headers only:
# every window reaches no engine part, the settings dialog only the account
# records. The program's side (the root, the form that owns the engine, the
# phone view's adapter, start-up and the library loader) reaches them all.
ENGINE_PARTS = ["quorix/engine/phone_engine.h", "quorix/engine/line_manager.h", "quorix/engine/my_call.h",
                "quorix/engine/sip_engine.h", "quorix/engine/sound_engine.h", "quorix/engine/engine_parts.h"]
PROGRAM_SIDE = {"quorix/ui/main.cpp", "quorix/ui/main_form.cpp", "quorix/ui/startup.cpp",
                "quorix/ui/program_loader.cpp", "quorix/ui/program_wiring.h", "quorix/ui/program_wiring.cpp",
                "quorix/ui/phone_view_adapter.h", "quorix/ui/phone_view_adapter.cpp"}
SETTINGS_DIALOG = {"quorix/ui/settings_dialog.h", "quorix/ui/settings_dialog.cpp",
                   "quorix/ui/settings_account_page.cpp", "quorix/ui/settings_codec_ranking.cpp",
                   "quorix/ui/settings_global_pages.cpp", "quorix/ui/settings_rules_providers.cpp",
                   "quorix/ui/settings_usb_page.cpp"}
# The update windows implement the window interface the update control
# declares beside itself (my_updater.h), which brings the engine's parts.
UPDATE_WINDOWS = {"quorix/ui/updater_windows.h", "quorix/ui/updater_windows.cpp"}
for path in files_of("quorix/ui"):
    if path in SETTINGS_DIALOG:
        forbid(path, *[h for h in ENGINE_PARTS if h != "quorix/engine/engine_parts.h"])
    elif path not in PROGRAM_SIDE | UPDATE_WINDOWS:
        forbid(path, *ENGINE_PARTS, "quorix/engine/accounts.h")
require("quorix/ui/phone_window.h", "quorix/engine/call_info.h")

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
