#pragma once
// The host keyboard behind HostKeyboard(): a reader thread blocks in poll on
// standard input, decodes what arrives and queues PC key bytes, waking the
// program's idle wait at once. ReadKey waits through the release-time-slice
// call, so the rest of the emulated PC keeps running while it waits.
#include "platform/key_decoder.h"

namespace talvern::platform {

// Stop reading standard input (a child program owns it for a while) and go
// back to it. Pause returns once the reader no longer touches the terminal.
void PauseHostKeyboard();
void ResumeHostKeyboard();

// The decoder's flavour for the host terminal named by TERM.
KeyDecoder::Options KeyDecoderOptionsForTerm(const char* term);

}  // namespace talvern::platform
