#pragma once
// Start-up and shut-down of the library's capture service (the capture
// exports, tesmar.h).
namespace tesmar {

// Makes the capture state exist (start-up, before the exit handler).
void touchCaptureState();
// Library shut-down: stops the capture and closes every camera left open.
void deleteAllCaptureWindows();

}  // namespace tesmar
