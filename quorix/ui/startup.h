#pragma once
// The program's main block: the few settings read before anything else, the
// parent rule, one instance per user (or numbered instances), the log, the
// listener list, the hidden main form and the message loop, and the log
// written at exit under the instance's own name.
#include <memory>
#include <string>

namespace quorix::engine {
class TLibraryLoader;
}

namespace quorix::ui {

// The loader the program binds its libraries with: the one place that
// chooses it.
std::unique_ptr<engine::TLibraryLoader> MakeProgramLoader();
// A loader that loads nothing and says why (builds without the binding, and
// tests that never reach the libraries).
std::unique_ptr<engine::TLibraryLoader> MakeNoLibraryLoader(const std::string& reason);

// The exit code of a start refused for a fault it said (a bad /PHONEID=).
inline constexpr int kStartupFaultExit = 2;
// What a second start says when the running instance does not answer its
// knock (its activation socket could not be made, or it hangs).
std::string UnreachableInstanceText(const std::string& productName, const std::string& activationSocket);
// Whether a display server is named in the environment.
bool HasDisplay();

// Runs the program; returns the process's exit code.
int RunProgram(int argc, char** argv);

}  // namespace quorix::ui
