#pragma once
// Module paths, program name, and the folders the program reads and writes.
#include <string>
#include <vector>

#include "platform/export.h"

namespace qx {

// Absolute path of the shared object or executable that holds address.
QX_PLATFORM_API std::string modulePathOf(const void* address);
// Absolute path of the running program (/proc/self/exe).
QX_PLATFORM_API std::string executablePath();
QX_PLATFORM_API std::string executableDir();
// The program's file name without folder and without extension.
QX_PLATFORM_API std::string programBaseName();

// Folder part of a path (no trailing slash; "." when there is none) and the
// last component.
QX_PLATFORM_API std::string dirName(const std::string& path);
QX_PLATFORM_API std::string baseName(const std::string& path);
// path with the extension of its last component replaced by ext (which
// includes its dot); a dot in a folder name is never taken for one.
QX_PLATFORM_API std::string replaceExtension(const std::string& path, const std::string& ext);

// Creates path and its missing parents with mode 0700. An existing final
// folder must be a real folder (not a link) owned by this user; its mode is
// tightened to 0700. False otherwise.
QX_PLATFORM_API bool ensurePrivateDir(const std::string& path);
// True when the folder exists and this process may create files in it.
QX_PLATFORM_API bool isDirWritable(const std::string& path);
// True for a regular file (links followed); false for folders.
QX_PLATFORM_API bool fileExists(const std::string& path);

// $XDG_RUNTIME_DIR/quorix, else (also when that one is unsafe or cannot be
// made) <tmp>/quorix-<uid> when that is a real folder of this user with mode
// 0700; <tmp> is $TMPDIR when absolute, else /tmp. When another local user
// made that name first, every process of this user falls back alike to the
// first of <tmp>/quorix-<uid>-1 .. -16 that is (or can be made) its own
// private folder, preferring one that exists. Empty when nothing safe can
// be had; the note then names every folder tried and why it was refused,
// one "  <folder>: <why>" line each.
QX_PLATFORM_API std::string runtimeDir();
// What the last runtimeDir call had to do instead of the usual folder, for
// the log (said once, at start); empty when it took the usual one.
QX_PLATFORM_API std::string runtimeDirNote();
// runtimeDir's rules with the runtime folder (empty: none) and the shared
// folder given; note says why the shared name was passed over.
inline constexpr int kRuntimeFallbacks = 16;
QX_PLATFORM_API std::string runtimeDirUnder(const std::string& xdg, const std::string& tmpRoot, std::string* note);
// What keeps the machine-wide names of a session apart (the engine's
// abstract socket name): $QUORIX_NAME_SCOPE with anything but letters,
// digits, '-' and '_' dropped, at most 64 characters; empty (the real
// names) when unset. Test runs set it so that they never meet a running
// phone or each other.
QX_PLATFORM_API std::string nameScope();
// Writable data (lists, recordings, logs): $QUORIX_HOME, else
// $XDG_DATA_HOME/quorix (~/.local/share/quorix). Created private.
QX_PLATFORM_API std::string dataDir();
// The settings file and per-user configuration: $QUORIX_HOME, else
// $XDG_CONFIG_HOME/quorix (~/.config/quorix). Created private.
QX_PLATFORM_API std::string configDir();
// Traces and other state: $QUORIX_HOME/state, else $XDG_STATE_HOME/quorix
// (~/.local/state/quorix). Created private.
// For these three, relative values of QUORIX_HOME and XDG_* are ignored, HOME
// falls back to the password database, and the result is empty when the
// folder cannot be made private (e.g. it is a link or someone else's).
QX_PLATFORM_API std::string stateDir();
// Where data files are looked for, in order; the last one holding a file wins:
// the program's folder, /etc/xdg/quorix, then configDir().
QX_PLATFORM_API std::vector<std::string> dataSearchFolders();
// The last folder of dataSearchFolders() that holds name; empty when none.
QX_PLATFORM_API std::string findDataFile(const std::string& name);

}  // namespace qx
