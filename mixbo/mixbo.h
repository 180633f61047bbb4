#pragma once
// Public C interface of libmixbo.so, the set-up wizard library.
//
// The host hands the wizard an INI text (UTF-8, CR LF lines) with the
// current media configuration, runs it modally and reads the changed text
// back. The INI's [Main] section carries the host's services as decimal
// addresses (0 when absent):
//   GetLangStrPtr         a MxbLangTextFn
//   GetSpecialLangStrPtr  a MxbSpecialLangTextFn (the wizard asks section "Mixboard")
//   GetVideoCapturerPtr   the host's video capturer object
// A returned text stays valid until the next call of the same callback.
// Every call, callbacks included, happens on the host's user-interface thread.
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MIXBO_API __attribute__((visibility("default")))

typedef const char* (*MxbLangTextFn)(int32_t number);
typedef const char* (*MxbSpecialLangTextFn)(const char* section, const char* ident);

// Keeps a copy of the len bytes of the host's INI text.
MIXBO_API void mxbSetConfig(const char* ini, uint32_t len);
// The whole INI text: the one set, with the wizard's changes. Copies up to
// size bytes into buffer (no NUL added; buffer may be null when size is 0)
// and returns the text's full length, so a caller may ask for the length
// first.
MIXBO_API uint32_t mxbGetConfig(char* buffer, uint32_t size);
// Keeps a copy of the test sound (Ogg Vorbis); kind is reserved (the host
// passes 2).
MIXBO_API void mxbSetAudioStream(const uint8_t* data, uint32_t len, int32_t kind);
// Runs the wizard modally; true exactly when the user finished it.
MIXBO_API bool mxbExecute(void);
// Whether this build of the library holds the wizard's pages. A host treats
// a library answering false like a missing one: there is nothing to run.
MIXBO_API bool mxbHasWizard(void);

#ifdef __cplusplus
}
#endif
